#pragma once
// The project's .velomink directory holds the session log, the pairing session file (with
// the private key) and the QR images (with the pairing token): it is made private to the user.
//
// A project may be a repository cloned from anyone, so nothing that stands at .velomink,
// .velomink/pairing or .gitignore is trusted to be what its name says: a symbolic link there
// would carry our writes, renames and removals out of the project. Everything under .velomink
// is therefore reached through directory descriptors: the project root is opened (following
// links: the user chose that path), then each directory below it with O_DIRECTORY|O_NOFOLLOW,
// and every file operation is an *at() call on those descriptors. A name that is swapped for
// a link after it was opened changes nothing: the descriptor still names the real directory.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace velomink::relay {

inline constexpr const char* kVelominkDirName = ".velomink";
inline constexpr const char* kPairingDirName = "pairing";
inline constexpr unsigned kVelominkDirMode = 0700;

enum class IfMissing : std::uint8_t { Create, Leave };

// The project root as the user named it (symbolic links followed: that path is the user's
// choice). Error: the system's message.
base::Result<base::UniqueFd> open_project_root(const std::filesystem::path& project);

// "refusing to use <path>: it is not a directory of this project"
std::string not_a_project_directory(const std::filesystem::path& path);

// The directory `dir`, its last component opened without following a symbolic link (its
// parent, and the parent's missing ancestors when creating, as the path says). Created with
// mode 0700 when missing and `if_missing` is Create; nothing when missing and Leave.
// Errors: not_a_project_directory(dir) when anything but a directory stands there;
// "failed to create <dir>" or "failed to open <dir>" with the system's error.
base::Result<std::optional<base::UniqueFd>> open_private_dir(const std::filesystem::path& dir,
                                                             IfMissing if_missing);
// The entry `name` of the open directory `parent` (shown as `shown`), by the same rules.
base::Result<std::optional<base::UniqueFd>> open_private_dir_at(int parent, std::string_view name,
                                                                const std::filesystem::path& shown,
                                                                IfMissing if_missing);

// A directory found with group or other permission bits is tightened to 0700 before it is
// handed out (it will hold the key and the token); one that cannot be fails to open.
//
// <project>/.velomink and <project>/.velomink/pairing.
base::Result<std::optional<base::UniqueFd>> open_velomink_dir(const std::filesystem::path& project,
                                                              IfMissing if_missing);
base::Result<std::optional<base::UniqueFd>> open_pairing_dir(const std::filesystem::path& project,
                                                             IfMissing if_missing);

// Before a pairing run writes anything: fails with not_a_project_directory when .velomink or
// .velomink/pairing exists and is not a real directory. Creates nothing; any other trouble is
// left to the steps that write (they report it as they always have).
base::Status check_velomink_dirs(const std::filesystem::path& project);

// The regular file `name` of the open directory `dir`, opened with `flags` (plus
// O_NOFOLLOW, O_NONBLOCK, O_NOCTTY and O_CLOEXEC, so that a FIFO never blocks, and then made
// blocking again); `mode` for O_CREAT. Error: the system's message, or "it is not a regular
// file of this project" for a symbolic link, FIFO, socket, directory or device.
base::Result<base::UniqueFd> open_regular_file_at(int dir, std::string_view name, int flags,
                                                  mode_t mode = 0);
// The whole regular file `name` of `dir`; nothing when it does not exist.
base::Result<std::optional<std::string>> read_regular_file_at(int dir, std::string_view name);

// What scan_lines_at found in a file.
struct LineScan {
  bool found = false;        // a line equal to the one asked for, once trimmed
  bool ends_in_line = true;  // empty, or ending in a line break: an appended line stands alone
};
// Reads the regular file `name` of `dir` in pieces, never holding more than one of them, for a
// line that equals `line` (text without NUL) once ASCII white space is trimmed from both ends;
// the holes of a sparse file are stepped over, not read. Nothing when the
// file does not exist; errors as read_regular_file_at.
base::Result<std::optional<LineScan>> scan_lines_at(int dir, std::string_view name,
                                                    std::string_view line);

// Writes `bytes` to `path` (created or truncated, never through a symbolic link, `mode` for a
// new file). Error: the system's message.
base::Status write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                              unsigned mode);
// The same for the entry `name` of the open directory `dir`; only a regular file is written.
base::Status write_whole_file_at(int dir, std::string_view name, std::string_view bytes,
                                 unsigned mode);

}  // namespace velomink::relay
