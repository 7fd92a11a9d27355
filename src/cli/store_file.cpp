/*
 * Reads, locks and replaces store files and checks the JSON in them. For a change, a caller holds
 * a `StoreLock` from load to save: `read_text_file` gives the text, `parse_strict_json` turns it
 * into a value, and `ObjectReader` takes typed fields from it with errors that name the place.
 * `to_pretty_json` and one of the write functions then put the new text back. Writing fills a
 * temporary file and renames it over the old one, so a reader finds either the old contents or the
 * new, never a part.
 */
#include "cli/store_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/fd.hpp"
#include "base/os_error.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"

namespace velomink::cli::store_file {

namespace fs = std::filesystem;
using base::last_os_error;
using base::os_error;
using base::UniqueFd;

// Paths are raw bytes and may not be UTF-8, so the result is for messages, not for opening the
// file again.
std::string display(const fs::path& path) {
  return base::utf8_lossy(path.native());
}

base::Result<std::optional<std::string>> read_text_file(const fs::path& path,
                                                        std::size_t max_bytes) {
  // Opened without waiting: a FIFO would otherwise block the open until a writer comes.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    // A missing file is no failure: it gives an empty optional, while an existing empty file gives
    // an empty string.
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(last_os_error());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error());
  if (!S_ISREG(st.st_mode)) return base::fail("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return base::fail(fmt::format("file is larger than {} bytes", max_bytes));
  // The file may have grown since its size was taken, so the read has the limit too and reports
  // EFBIG beyond it.
  auto read = base::read_to_end(fd.get(), max_bytes);
  if (!read && read.error() == EFBIG)
    return base::fail(fmt::format("file is larger than {} bytes", max_bytes));
  if (!read) return std::unexpected(os_error(read.error()));
  std::string out = std::move(*read);
  if (!base::is_valid_utf8(out)) return base::fail("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(out));
}

// The suffix joins the file name: `recent.json` is locked through `recent.json.lock`. The store
// itself would not do, because each save renames a new file over it and a lock would stay with the
// old one.
fs::path StoreLock::lock_path(const fs::path& store) {
  fs::path lock = store;
  lock += ".lock";
  return lock;
}

// Waits as long as another holder has the lock, which lasts while the returned object keeps its
// descriptor open. Each call opens the file anew, so a thread that acquires a store it already
// holds waits for itself forever.
base::Result<StoreLock> StoreLock::acquire(const fs::path& store) {
  if (store.has_parent_path()) {
    if (auto ok = store_file::create_directories(store.parent_path()); !ok)
      return std::unexpected(
          std::move(ok).error().context("failed to create " + display(store.parent_path())));
  }
  const fs::path path = lock_path(store);
  auto failed = [&](base::Error cause) {
    return std::unexpected(std::move(cause).context("failed to lock " + display(path)));
  };
  // Never through a link, never waiting on something that is not a plain file.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return failed(last_os_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(last_os_error());
  if (!S_ISREG(st.st_mode)) return failed(base::Error("not a regular file"));
  // A signal can interrupt the wait, which is then started again.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return failed(last_os_error());
  }
  return StoreLock(std::move(fd));
}

namespace {

// Objects and arrays count alike: 128 open at once pass, the 129th is refused.
constexpr std::size_t kMaxDepth = 128;

// A first pass over the text that only checks what the reader itself lets through: no key twice
// in one object, no nesting deeper than kMaxDepth. It keeps one set of keys per open object and
// builds no value, so the pass is linear in the text (the reader's own callback form rescans a
// container's members at every nested object's end, which made a store of many records slow).
class StrictChecker {
 public:
  std::optional<std::string> fault;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
  bool string(Json::string_t&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    if (!open()) return false;
    // Pushed only after `open` agreed, so the last set belongs to the innermost open object. Thus
    // `{"a":{"a":1}}` passes and `{"a":1,"a":2}` fails.
    keys_.emplace_back();
    return true;
  }
  bool key(Json::string_t& key) {
    if (keys_.back().insert(key).second) return true;
    fault = fmt::format("duplicate field `{}`", key);
    return false;
  }
  bool end_object() {
    keys_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) { return open(); }
  bool end_array() {
    --depth_;
    return true;
  }
  // Returning false stops the reader; the text kept in `fault` becomes the caller's error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    fault = e.what();
    return false;
  }

 private:
  bool open() {
    if (depth_ >= kMaxDepth) {
      fault = "recursion limit exceeded";
      return false;
    }
    ++depth_;
    return true;
  }
  std::size_t depth_ = 0;
  std::vector<std::set<std::string>> keys_;
};

}  // namespace

// Reads the text twice, first to check it and then to build the value, since the plain parse would
// accept a repeated key silently.
base::Result<Json> parse_strict_json(std::string_view text) {
  try {
    StrictChecker checker;
    const bool ok = Json::sax_parse(text.begin(), text.end(), &checker);
    if (!ok) return base::fail(checker.fault.value_or("invalid JSON"));
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return base::fail(e.what());
  }
}

std::string json_fault_description(std::string_view message) {
  // The reader's exceptions read "[json.exception.<kind>.<id>] " and then, for a syntax
  // fault, "parse error at line L, column C: <what>".
  constexpr std::string_view kTag = "[json.exception.";
  constexpr std::string_view kAt = "parse error at ";
  if (!message.starts_with(kTag)) return std::string(message);
  const std::size_t tag_end = message.find("] ");
  if (tag_end == std::string_view::npos) return std::string(message);
  std::string_view rest = message.substr(tag_end + 2);
  if (rest.starts_with(kAt) && rest.substr(kAt.size()).starts_with("line "))
    rest.remove_prefix(kAt.size());
  return std::string(rest);
}

// A directory that already exists counts as success.
base::Status create_directories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(os_error(ec.value()));
  return {};
}

base::Status write_file_atomically_at(int dir_fd, const std::string& name,
                                      std::string_view contents, mode_t mode, ModeRule rule) {
  std::uint8_t nonce[8];
  VM_TRY_VOID(base::fill_random(nonce));
  // The temporary file lies in the target's directory because a rename is atomic only within one
  // file system. For `recent.json` it is `.recent.json.tmp-` and 16 hex digits; O_EXCL makes a
  // name already taken an error.
  const std::string tmp = "." + name + ".tmp-" + base::hex_encode(nonce);
  // The umask takes bits from `mode` here: 0660 under a umask of 077 creates 0600, and only
  // `ModeRule::Exact` restores 0660 below.
  UniqueFd fd(
      ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(last_os_error());
  // The error is made before this is called, so the close and the unlink cannot change the errno
  // it reports.
  auto fail_cleanup = [&](base::Error e) -> base::Status {
    fd.reset();
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return std::unexpected(std::move(e));
  };
  // Set before any byte is written, so the contents are never more exposed than `mode` says.
  if (rule == ModeRule::Exact && ::fchmod(fd.get(), mode) != 0)
    return fail_cleanup(last_os_error());
  if (auto w = base::write_all(fd.get(), contents); !w) return fail_cleanup(w.error());
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return fail_cleanup(last_os_error());
  // Closing can still report a failed write. `release` gives up ownership first, so the descriptor
  // is not closed a second time.
  if (::close(fd.release()) != 0) {
    base::Error e = last_os_error();
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return std::unexpected(std::move(e));
  }
  // Replaces whatever file has the name; a symbolic link there is itself replaced and its target
  // left alone.
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) {
    base::Error e = last_os_error();
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return std::unexpected(std::move(e));
  }
  // Make the rename itself durable; the new contents are in place whatever this reports.
  ::fsync(dir_fd);
  return {};
}

base::Status write_file_atomically(const fs::path& path, std::string_view contents, mode_t mode,
                                   ModeRule rule) {
  const fs::path dir = path.parent_path();
  // Both names are resolved against this one open directory, even if its path changes meanwhile. A
  // bare file name has an empty parent, hence ".".
  UniqueFd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return std::unexpected(last_os_error());
  return write_file_atomically_at(dfd.get(), path.filename().native(), contents, mode, rule);
}

base::Status rewrite_file_keeping_mode(const fs::path& path, std::string_view contents) {
  struct stat st {};
  // `lstat` does not follow links, so a link, like a missing file, gets 0600 and not its target's
  // mode. The mask keeps the permission bits only, without set-user-ID, set-group-ID or sticky.
  const bool regular = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  const mode_t mode = regular ? static_cast<mode_t>(st.st_mode & 0777) : 0600;
  return write_file_atomically(path, contents, mode, ModeRule::Exact);
}

// Dumping throws on a string that is not valid UTF-8, which is turned into an ordinary failure
// here.
base::Result<std::string> to_pretty_json(const Json& value) {
  try {
    return value.dump(2);
  } catch (const Json::exception& e) {
    return base::fail(e.what());
  }
}

// --- ObjectReader ---

namespace {

std::string describe_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::string:
      return fmt::format("string {}", v.dump());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace

// The reader keeps a pointer to `value`, which must outlive it. An empty `where` stands for the
// top level and is left out of messages.
base::Result<ObjectReader> ObjectReader::of(const Json& value, std::string where) {
  if (!value.is_object())
    return base::fail(fmt::format("invalid type: {}, expected a map{}", describe_value(value),
                                  where.empty() ? "" : " at " + where));
  return ObjectReader(&value, std::move(where));
}

// With `where_` as `records[0]`, the key `id` gives `records[0].id`; at the top level it is just
// `id`.
std::string ObjectReader::where(std::string_view key) const {
  return where_.empty() ? std::string(key) : where_ + "." + std::string(key);
}

const Json* ObjectReader::find(std::string_view key) const {
  auto it = obj_->find(std::string(key));
  return it == obj_->end() ? nullptr : &*it;
}

// A key whose value is null counts as present.
bool ObjectReader::has(std::string_view key) const {
  return find(key) != nullptr;
}

base::Error ObjectReader::missing(std::string_view key) const {
  return base::Error(where_.empty() ? fmt::format("missing field `{}`", key)
                                    : fmt::format("missing field `{}` at {}", key, where_));
}

base::Error ObjectReader::wrong_type(std::string_view key, const Json& v,
                                     std::string_view expected) const {
  return base::Error(
      fmt::format("invalid type: {}, expected {} at {}", describe_value(v), expected, where(key)));
}

base::Result<std::string> ObjectReader::required_string(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::unexpected(missing(key));
  if (!v->is_string()) return std::unexpected(wrong_type(key, *v, "a string"));
  return v->get<std::string>();
}

base::Result<std::optional<std::string>> ObjectReader::optional_string(std::string_view key) const {
  const Json* v = find(key);
  // Null and a missing key mean the same here, unlike in the other getters, where null is a wrong
  // type.
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(wrong_type(key, *v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

base::Result<std::vector<std::string>> ObjectReader::string_list(std::string_view key) const {
  std::vector<std::string> out;
  const Json* v = find(key);
  if (!v) return out;
  if (!v->is_array()) return std::unexpected(wrong_type(key, *v, "a sequence of strings"));
  for (std::size_t i = 0; i < v->size(); ++i) {
    const Json& e = (*v)[i];
    // One element of another type fails the whole list, and its index is named, as in `args[2]`.
    if (!e.is_string())
      return std::unexpected(wrong_type(fmt::format("{}[{}]", key, i), e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

base::Result<bool> ObjectReader::boolean(std::string_view key, bool absent) const {
  const Json* v = find(key);
  // The default stands in for a missing key only; a null or a number is an error.
  if (!v) return absent;
  if (!v->is_boolean()) return std::unexpected(wrong_type(key, *v, "a boolean"));
  return v->get<bool>();
}

base::Result<std::uint64_t> ObjectReader::required_u64(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::unexpected(missing(key));
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // The parser stores non-negative integers as unsigned, so this serves values set from signed
  // integers in code. Both -1 and 3.0 are refused, the latter for being floating point.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::unexpected(wrong_type(key, *v, "a non-negative integer (u64)"));
}

base::Result<std::vector<const Json*>> ObjectReader::array(std::string_view key,
                                                           bool required) const {
  std::vector<const Json*> out;
  const Json* v = find(key);
  if (!v) {
    if (required) return std::unexpected(missing(key));
    return out;
  }
  if (!v->is_array()) return std::unexpected(wrong_type(key, *v, "a sequence"));
  // Pointers into the document, not copies: they hold only while it lives unchanged. The elements'
  // types are left for the caller to check.
  for (const auto& e : *v) out.push_back(&e);
  return out;
}

}  // namespace velomink::cli::store_file
