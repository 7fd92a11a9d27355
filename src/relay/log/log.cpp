/*
 * Keeps the session log: init opens the file and its directory, then each line is stamped, escaped
 * and appended, with a rotation first when the size limit is reached. Lines that come before a
 * successful init are dropped. One mutex guards the open state, descriptor and byte count, another
 * the compression threads; a rotation started while writing a line takes the second while holding
 * the first, so code holding the second must not wait for the first. Logging through the free
 * functions goes to one process-wide instance.
 */
#include "relay/log/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "relay/log/velomink_dir.hpp"

namespace velomink::relay::logging {
namespace fs = std::filesystem;

namespace {

constexpr int kLogOpenFlags = O_WRONLY | O_APPEND | O_CREAT;
// The log names files, relay addresses and errors of the user's project: private to the user.
constexpr mode_t kLogMode = 0600;

// A variable's value, nothing when missing or not UTF-8.
std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // The view points into the environment itself, so it must be used before the variable is
  // changed.
  std::string_view s(v);
  if (!base::is_valid_utf8(s)) return std::nullopt;
  return s;
}

// Read again at each check, so a changed variable takes effect while the log is open. An unset or
// unparsable value gives the default.
std::uint64_t log_limit() {
  return env_u64("VELOMINK_LOG_MAX_BYTES").value_or(kDefaultLogMaxBytes);
}

constexpr const char* kLogName = "cli.log";

std::uint64_t size_or_zero(int dir) {
  struct stat st {};
  // A missing file counts as empty, so init has nothing to rotate on a first run.
  return ::fstatat(dir, kLogName, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_size > 0
             ? static_cast<std::uint64_t>(st.st_size)
             : 0;
}

void write_all(int fd, std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Any failure but an interrupted call drops the rest of the text without a report, since
    // logging must not fail towards its caller.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Only a regular file is written: a FIFO (or device) that a project brings along at the log's
// name would make the open or the writes wait for ever; its lines are lost instead.
int open_log(int dir) {
  auto fd = open_regular_file_at(dir, kLogName, kLogOpenFlags, kLogMode);
  if (!fd) return -1;
  ::fchmod(fd->get(), kLogMode);  // a leftover from an earlier, laxer run
  // Ownership passes to the caller as a plain descriptor, which it has to close.
  return fd->release();
}

}  // namespace

SessionLog::SessionLog(RotationHooks hooks) : hooks_(std::move(hooks)) {
  // The default hook captures this object, which stays valid because the class can be neither
  // copied nor moved.
  if (!hooks_.spawn)
    hooks_.spawn = [this](std::function<void()> job) { start_compression(std::move(job)); };
}

SessionLog::~SessionLog() {
  if (fd_ >= 0) ::close(fd_);
  std::lock_guard lock(jobs_mutex_);
  jobs_.clear();  // joins each
}

void SessionLog::start_compression(std::function<void()> job) {
  std::lock_guard lock(jobs_mutex_);
  // Finished threads are cleared out at each new start, so the list does not grow with every
  // rotation.
  std::erase_if(jobs_, [](const pty::StoppableThread& t) { return t.finished(); });
  // No thread: the plain archive stays and the next rotation's pruning counts it.
  auto started = pty::StoppableThread::start(
      "vm-log-gzip", [job = std::move(job)](const base::StopPipe&) { job(); });
  if (started) jobs_.push_back(std::move(*started));
}

std::optional<fs::path> SessionLog::init(const fs::path& project) {
  {
    std::lock_guard lock(mutex_);
    // A cheap early exit; the lock is let go during the file work below, so the flag is checked
    // again before anything is stored.
    if (open_) return std::nullopt;
  }
  auto opened = open_velomink_dir(project, IfMissing::Create);
  if (!opened || !*opened) return std::nullopt;
  base::UniqueFd dir = std::move(**opened);
  const fs::path path = project / kVelominkDirName / kLogName;
  // Rotation has to come before the open: a descriptor opened earlier would follow the renamed
  // file into the archive.
  if (size_or_zero(dir.get()) >= log_limit()) rotate_log_file_at(dir.get(), path, hooks_);
  const int fd = open_log(dir.get());
  if (fd < 0) return std::nullopt;
  struct stat st {};
  const std::uint64_t bytes =
      ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  std::lock_guard lock(mutex_);
  // Another thread may have finished its own init meanwhile. Its log stays, and this call gives
  // back the descriptor it opened.
  if (open_) {
    ::close(fd);
    return std::nullopt;
  }
  open_ = true;
  path_ = path;
  dir_ = std::move(dir);
  bytes_ = bytes;
  fd_ = fd;
  return path;
}

void SessionLog::line(std::string_view level, std::string_view message) {
  // Checked before any formatting, so a suppressed debug line costs no timestamp or escaping.
  if (level == "DEBUG" && !velomink_debug_enabled()) return;
  std::string text = format_log_line(local_timestamp(), level, message);
  text += '\n';
  // The text is built before the lock is taken, so lines of two threads may land slightly out of
  // timestamp order.
  std::lock_guard lock(mutex_);
  if (!open_) return;
  // Tested before the write, so the file may pass the limit by its last line: with a limit of 100
  // and 99 bytes held, a 60-byte line still goes in, and the next one rotates.
  if (bytes_ >= log_limit()) {
    rotate_log_file_at(dir_.get(), path_, hooks_);
    const int fd = open_log(dir_.get());
    // The old descriptor is closed only once a new one is open, so fd_ stays usable when the
    // reopen fails.
    if (fd >= 0) {
      ::close(fd_);
      fd_ = fd;
      bytes_ = 0;
    }
  }
  write_all(fd_, text);
  bytes_ += text.size();
}

std::optional<fs::path> SessionLog::path() const {
  std::lock_guard lock(mutex_);
  if (!open_) return std::nullopt;
  return path_;
}

SessionLog& process_log() {
  // Built on first use, which C++ makes thread-safe, and destroyed at normal exit, where running
  // compressions are waited for.
  static SessionLog log;
  return log;
}

std::optional<fs::path> init_log_file(const fs::path& project) {
  return process_log().init(project);
}
void log_line(std::string_view level, std::string_view message) {
  process_log().line(level, message);
}

std::string format_log_line(std::string_view timestamp, std::string_view level,
                            std::string_view message) {
  std::string s;
  // The 14 covers the fixed text: 1 for "[", 2 for "] " and 11 for " velomink: ". Escapes can make
  // the line longer, and the string then grows.
  s.reserve(timestamp.size() + level.size() + message.size() + 14);
  s += '[';
  s += timestamp;
  s += "] ";
  s += level;
  s += " velomink: ";
  s += escape_log_text(message);
  return s;
}

std::string escape_log_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto hex_escape = [](std::string& out, unsigned value, int digits) {
    out += digits == 2 ? "\\x" : "\\u";
    // Highest digit first: with two digits the shifts are 4 and 0, so 0x1B gives "1b"; with four,
    // 0x85 gives "0085".
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    bool valid = true;
    // The decoder moves i past what it read, so start to i is the source of this one character.
    const char32_t c = base::decode_utf8_next(text, i, &valid);
    if (!valid) {
      // Bytes that are not UTF-8 stay, except those a terminal in 8-bit mode would take for C1
      // controls.
      for (std::size_t k = start; k < i; ++k) {
        // Made unsigned first, as a plain char may be negative and would then miss the range test.
        const auto byte = static_cast<unsigned char>(text[k]);
        if (byte >= 0x80 && byte <= 0x9F)
          hex_escape(out, byte, 2);
        else
          out.push_back(text[k]);
      }
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F)
      hex_escape(out, static_cast<unsigned>(c), 2);
    else if (c >= 0x80 && c <= 0x9F)
      hex_escape(out, static_cast<unsigned>(c), 4);
    else
      out.append(text, start, i - start);
  }
  return out;
}

std::string local_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  char buf[64];
  if (::localtime_r(&now, &tm) != nullptr) {
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    // strftime returns 0 when the result does not fit, leaving the buffer's content undefined, so
    // the seconds are used instead.
    if (n > 0) return std::string(buf, n);
  }
  return std::to_string(static_cast<long long>(now));
}

std::string format_byte_preview(base::ByteView bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  const std::size_t n = std::min<std::size_t>(bytes.size(), 32);
  for (std::size_t i = 0; i < n; ++i) {
    // The blank goes before every pair but the first, so none trails: bytes 10 and 255 give "0A
    // FF".
    if (i > 0) out += ' ';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  if (bytes.size() > 32) out += " ...";
  return out;
}

bool velomink_debug_enabled() {
  // A copy, because the letters are lowered in place. An unset variable becomes empty text and so
  // counts as off.
  std::string v(base::trim_ascii_whitespace(env_text("VELOMINK_DEBUG").value_or("")));
  for (char& c : v)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  return base::parse_u64(base::trim_ascii_whitespace(text));
}

std::optional<std::uint64_t> env_u64(const char* name) {
  auto v = env_text(name);
  if (!v) return std::nullopt;
  return parse_u64(*v);
}

}  // namespace velomink::relay::logging
