#pragma once
// Reading and writing the program's JSON files (settings, recent sessions, pairing sessions).
//
// Reading is strict: the bytes must be UTF-8, the text one JSON value with nothing after it,
// no key twice in one object, and every member of the expected type. Writing is atomic: a
// temporary file beside the target (created exclusively, never through a symbolic link, with
// the final mode from the start) is written, flushed to disk and renamed over the target, so
// a failure at any point leaves the old file as it was.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace velomink::cli::store_file {

using Json = nlohmann::ordered_json;

// The most a store file may hold: anything larger is refused unread.
inline constexpr std::size_t kMaxStoreFileBytes = std::size_t{16} << 20;

// The whole file as text; nothing when it does not exist. Only a regular file of at most
// `max_bytes` is read: a FIFO, a device or a larger file is an error before anything is read,
// so no store can block the program or grow without end. Other failures, including bytes that
// are not UTF-8, are errors of their own (callers add "failed to read <path>").
base::Result<std::optional<std::string>> read_text_file(const std::filesystem::path& path,
                                                        std::size_t max_bytes = kMaxStoreFileBytes);

// An exclusive advisory lock (flock) on the file "<store>.lock" beside a store, held from the
// load of a change to its save so that two processes never undo each other's changes. Only
// changes take it; plain reads do not.
class StoreLock {
 public:
  // Creates the store's directory (and its ancestors) and the lock file when missing, then
  // waits for the lock. Errors: "failed to create <dir>", "failed to lock <lock file>".
  static base::Result<StoreLock> acquire(const std::filesystem::path& store);
  [[nodiscard]] static std::filesystem::path lock_path(const std::filesystem::path& store);

 private:
  explicit StoreLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;  // closing it releases the lock
};

// One JSON value; duplicate keys, nesting deeper than 128 levels and trailing text are
// refused. The error names the fault (and, for syntax errors, where it is).
base::Result<Json> parse_strict_json(std::string_view text);

// A message of parse_strict_json as the settings and recent-sessions files report it: the
// JSON reader's description of a syntax fault as "line L, column C: <what>", without the
// reader library's own tag; every other message (a repeated, missing or wrongly typed field)
// unchanged.
std::string json_fault_description(std::string_view message);

// Creates the directory and its missing ancestors.
base::Status create_directories(const std::filesystem::path& dir);

// How the permission bits of a file written atomically are chosen.
enum class ModeRule : std::uint8_t {
  BeforeUmask,  // `mode` is the new file's mode before the process's umask
  Exact,        // the file gets exactly `mode`, whatever the umask
};

// Replaces `path` with `contents` atomically (the directory is the one `path` names).
base::Status write_file_atomically(const std::filesystem::path& path, std::string_view contents,
                                   mode_t mode = 0666, ModeRule rule = ModeRule::BeforeUmask);
// The same for the entry `name` (one component) of the directory open at `dir_fd`: the
// temporary file, the rename and the clean-up all go through that descriptor.
base::Status write_file_atomically_at(int dir_fd, const std::string& name,
                                      std::string_view contents, mode_t mode,
                                      ModeRule rule = ModeRule::BeforeUmask);
// Replaces `path` atomically, keeping the permission bits of the regular file that stands
// there (a user who made the file private keeps it private); a new file gets 0600.
base::Status rewrite_file_keeping_mode(const std::filesystem::path& path,
                                       std::string_view contents);

// Pretty JSON (two-space indentation, UTF-8 kept as it is); fails when a string is not UTF-8.
base::Result<std::string> to_pretty_json(const Json& value);

// A path as text for messages: invalid UTF-8 replaced.
std::string display(const std::filesystem::path& path);

// Typed members of one JSON object. Unknown members are ignored; errors name the member and
// where the object lies ("tools[1]").
class ObjectReader {
 public:
  static base::Result<ObjectReader> of(const Json& value, std::string where);

  [[nodiscard]] bool has(std::string_view key) const;
  base::Result<std::string> required_string(std::string_view key) const;
  // null counts as absent.
  base::Result<std::optional<std::string>> optional_string(std::string_view key) const;
  base::Result<std::vector<std::string>> string_list(std::string_view key) const;  // absent: empty
  base::Result<bool> boolean(std::string_view key, bool absent) const;
  base::Result<std::uint64_t> required_u64(std::string_view key) const;
  // The elements of an array member (absent: none).
  base::Result<std::vector<const Json*>> array(std::string_view key, bool required) const;
  [[nodiscard]] std::string where(std::string_view key) const;

 private:
  ObjectReader(const Json* obj, std::string where) : obj_(obj), where_(std::move(where)) {}
  [[nodiscard]] const Json* find(std::string_view key) const;
  base::Error missing(std::string_view key) const;
  base::Error wrong_type(std::string_view key, const Json& v, std::string_view expected) const;
  const Json* obj_;
  std::string where_;
};

}  // namespace velomink::cli::store_file
