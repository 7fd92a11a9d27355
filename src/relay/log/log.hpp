#pragma once
// The session log: <project>/.velomink/cli.log, opened by a pairing run at most once per
// process; before that every line is dropped. Each line is
//   "[" YYYY-MM-DD HH:MM:SS "] " LEVEL " velomink: " message
// DEBUG lines only when VELOMINK_DEBUG is 1/true/yes/on. Rotated at VELOMINK_LOG_MAX_BYTES
// (default 5 MiB) into gzip archives beside it (see rotation.hpp). The log, its archives and
// the .velomink directory are private to the user (0600 / 0700). Logging never fails towards
// the caller. Never log the pairing link, the token or any key.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/fd.hpp"
#include "pty/thread.hpp"
#include "relay/log/rotation.hpp"

namespace velomink::relay::logging {

inline constexpr std::uint64_t kDefaultLogMaxBytes = 5'242'880;

// One log file with its rotation; the process has one (below), tests make their own. The
// compressions it starts are its own: destroying it waits for them (each is one archive's
// gzip and a pruning, never a wait on anything else).
class SessionLog {
 public:
  explicit SessionLog(RotationHooks hooks = {});
  ~SessionLog();
  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;

  // Opens <project>/.velomink/cli.log for appending (rotating a leftover at or over the
  // limit first); nothing when already open or on any failure, also when .velomink is not a
  // real directory of the project. The directory stays open: every reopen and rotation goes
  // through it.
  std::optional<std::filesystem::path> init(const std::filesystem::path& project);
  void line(std::string_view level, std::string_view message);
  [[nodiscard]] std::optional<std::filesystem::path> path() const;

 private:
  void start_compression(std::function<void()> job);

  RotationHooks hooks_;
  std::mutex jobs_mutex_;
  std::vector<pty::StoppableThread> jobs_;
  mutable std::mutex mutex_;
  bool open_ = false;
  std::filesystem::path path_;
  base::UniqueFd dir_;
  std::uint64_t bytes_ = 0;
  int fd_ = -1;
};

// The process-wide log.
SessionLog& process_log();
std::optional<std::filesystem::path> init_log_file(const std::filesystem::path& project);
void log_line(std::string_view level, std::string_view message);
inline void log_info(std::string_view m) {
  log_line("INFO", m);
}
inline void log_warn(std::string_view m) {
  log_line("WARN", m);
}
inline void log_error(std::string_view m) {
  log_line("ERROR", m);
}
inline void log_debug(std::string_view m) {
  log_line("DEBUG", m);
}

// The whole line text for `level` and `message` at `timestamp` (no newline). The message is
// escaped (escape_log_text), so that it stays one line whatever it quotes.
std::string format_log_line(std::string_view timestamp, std::string_view level,
                            std::string_view message);
// `text` with every control character written out: line feed, carriage return and tab as \n,
// \r and \t, the other C0 controls and DEL as \x1b-style escapes, the C1 controls as \u0085-style
// escapes (and bytes 0x80 to 0x9F that are not UTF-8 as \x9b-style ones). A log line quotes
// what peers and projects supply (an app's stream id, a relay's text, a path): none of it may
// add a line of its own or reach the terminal of whoever reads the log as a control.
std::string escape_log_text(std::string_view text);
// Local time "%Y-%m-%d %H:%M:%S"; the decimal seconds since 1970 when that fails.
std::string local_timestamp();
// First 32 bytes as upper-case hex pairs joined by blanks, then " ..." when longer.
std::string format_byte_preview(base::ByteView bytes);
// VELOMINK_DEBUG trimmed, ASCII-lower-cased, is 1, on, yes or true. Read on every call.
bool velomink_debug_enabled();
// The variable trimmed, as an optional "+" then decimal digits fitting in 64 bits.
std::optional<std::uint64_t> env_u64(const char* name);
std::optional<std::uint64_t> parse_u64(std::string_view text);

}  // namespace velomink::relay::logging
