#include "workspace/git/run_git.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/encoding.hpp"
#include "base/fd.hpp"
#include "base/program_path.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "crypto/crypto.hpp"

extern char** environ;

namespace velomink::workspace::git {

namespace {

using Fd = base::UniqueFd;

bool make_pipe(Fd& r, Fd& w) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  r.reset(fds[0]);
  w.reset(fds[1]);
  return true;
}

// "KEY=VALUE" entries of this process, with the three git variables replaced.
std::vector<std::string> child_environment() {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kSet{{
      {"GIT_TERMINAL_PROMPT", "0"},
      {"GCM_INTERACTIVE", "Never"},
      {"LC_ALL", "C"},
  }};
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view key = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : kSet) replaced = replaced || key == k;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [k, v] : kSet) env.push_back(std::string(k) + "=" + std::string(v));
  return env;
}

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Starts git; the child's stdin is `stdin_fd` (or /dev/null when -1).
std::expected<pid_t, int> spawn(const std::filesystem::path& root,
                                const std::vector<std::string>& args, int stdin_fd, int out_fd,
                                int err_fd) {
  const char* path_env = std::getenv("PATH");
  auto program = base::resolve_program("git", path_env != nullptr ? path_env : "");
  if (!program) return std::unexpected(ENOENT);

  std::vector<std::string> argv_s;
  argv_s.reserve(args.size() + 1);
  argv_s.emplace_back("git");
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_s = child_environment();
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (stdin_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  posix_spawn_file_actions_addchdir_np(&fa, root.c_str());
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // we ignore it; git must not inherit that
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

WsResult<GitRun> run_impl(const std::filesystem::path& root, const std::vector<std::string>& args,
                          const std::string_view* input) {
  ignore_sigpipe_once();
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w) ||
      (input != nullptr && !make_pipe(in_r, in_w)))
    return ws_fail(spawn_error(errno));
  auto pid = spawn(root, args, input != nullptr ? in_r.get() : -1, out_w.get(), err_w.get());
  if (!pid) return ws_fail(spawn_error(pid.error()));
  in_r.reset();
  out_w.reset();
  err_w.reset();
  if (in_w.get() >= 0) ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);

  GitRun run;
  std::size_t written = 0;
  int write_error = 0;
  if (input != nullptr && input->empty()) in_w.reset();
  std::array<char, 65536> buf{};
  while (out_r.get() >= 0 || err_r.get() >= 0 || in_w.get() >= 0) {
    std::array<pollfd, 3> pfds{};
    nfds_t n = 0;
    int slot_out = -1, slot_err = -1, slot_in = -1;
    if (out_r.get() >= 0) slot_out = static_cast<int>(n), pfds[n++] = {out_r.get(), POLLIN, 0};
    if (err_r.get() >= 0) slot_err = static_cast<int>(n), pfds[n++] = {err_r.get(), POLLIN, 0};
    if (in_w.get() >= 0) slot_in = static_cast<int>(n), pfds[n++] = {in_w.get(), POLLOUT, 0};
    if (::poll(pfds.data(), n, -1) < 0) {
      if (errno == EINTR) continue;
      write_error = errno;
      break;
    }
    auto drain = [&](int slot, Fd& fd, std::string& sink) {
      if (slot < 0 || pfds[slot].revents == 0) return;
      ssize_t r = ::read(fd.get(), buf.data(), buf.size());
      if (r > 0) {
        sink.append(buf.data(), static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(slot_out, out_r, run.out);
    drain(slot_err, err_r, run.err);
    if (slot_in >= 0 && pfds[slot_in].revents != 0) {
      ssize_t w = ::write(in_w.get(), input->data() + written, input->size() - written);
      if (w > 0) {
        written += static_cast<std::size_t>(w);
        if (written == input->size()) in_w.reset();
      } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
        write_error = errno;  // EPIPE: git stopped reading; SIGPIPE is ignored
        in_w.reset();
      }
    }
  }
  in_w.reset();
  out_r.reset();
  err_r.reset();
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return ws_fail(WorkspaceServiceError::io(errno));
  }
  if (write_error != 0) return ws_fail(WorkspaceServiceError::io(write_error));
  run.wait_status = status;
  return run;
}

// Escape sequences and control characters out, CR turned into line breaks.
std::string clean_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = base::decode_utf8_next(text, i);
    if (c == 0x1B) {
      if (i >= text.size()) break;
      char32_t next = base::decode_utf8_next(text, i);
      if (next == '[') {
        while (i < text.size()) {
          char32_t f = base::decode_utf8_next(text, i);
          if (f >= 0x40 && f <= 0x7E) break;
        }
      }
    } else if (c == '\t' || c == '\n') {
      out.push_back(static_cast<char>(c));
    } else if (c == '\r') {
      if (i < text.size() && text[i] == '\n') ++i;
      if (out.empty() || out.back() != '\n') out.push_back('\n');
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
      // dropped
    } else {
      base::append_utf8(out, c);
    }
  }
  return out;
}

bool authority_end(char32_t c) {
  return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || base::is_unicode_white_space(c);
}

}  // namespace

bool GitRun::success() const {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

std::optional<int> GitRun::exit_code() const {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return std::nullopt;
}

WsResult<GitRun> run_git(const std::filesystem::path& root, const std::vector<std::string>& args) {
  return run_impl(root, args, nullptr);
}

WsResult<GitRun> run_git_with_input(const std::filesystem::path& root,
                                    const std::vector<std::string>& args, std::string_view input) {
  return run_impl(root, args, &input);
}

WorkspaceServiceError spawn_error(int err) {
  using protocol::WorkspaceErrorCode;
  if (err == ENOENT) return {WorkspaceErrorCode::GitNotInstalled, "git is not installed", false};
  if (err == EACCES || err == EPERM)
    return {WorkspaceErrorCode::PermissionDenied, "permission denied", false};
  return {WorkspaceErrorCode::Internal, "workspace I/O failed", true};
}

std::optional<WorkspaceServiceError> git_failure_error(const GitRun& run) {
  if (run.success()) return std::nullopt;
  return WorkspaceServiceError{protocol::WorkspaceErrorCode::Conflict, failure_message(run.err),
                               false};
}

std::string redact_url_credentials(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (true) {
    auto at = text.find("://", i);
    if (at == std::string_view::npos) {
      out.append(text.substr(i));
      return out;
    }
    std::size_t auth_start = at + 3;
    out.append(text.substr(i, auth_start - i));
    std::size_t j = auth_start;
    std::size_t last_at = std::string_view::npos;
    while (j < text.size()) {
      std::size_t k = j;
      char32_t c = base::decode_utf8_next(text, k);
      if (authority_end(c)) break;
      if (c == '@') last_at = j;
      j = k;
    }
    if (last_at != std::string_view::npos) {
      out.append("[redacted]@");
      out.append(text.substr(last_at + 1, j - last_at - 1));
    } else {
      out.append(text.substr(auth_start, j - auth_start));
    }
    i = j;
  }
}

std::string failure_message(std::string_view stderr_bytes) {
  std::string cleaned = clean_controls(base::utf8_lossy(stderr_bytes));
  // Lines without their trailing white space, joined again.
  std::string joined;
  std::size_t pos = 0;
  bool first = true;
  while (pos < cleaned.size()) {
    auto nl = cleaned.find('\n', pos);
    std::string_view line = std::string_view(cleaned).substr(
        pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!first) joined.push_back('\n');
    first = false;
    joined.append(base::trim_unicode_whitespace_end(line));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  std::string msg = redact_url_credentials(base::trim_unicode_whitespace(joined));
  if (msg.empty()) return "Git command failed";
  if (msg.size() > 4096) {
    std::size_t cut = 4093;
    while (cut > 0 && (static_cast<unsigned char>(msg[cut]) & 0xC0) == 0x80) --cut;
    msg.resize(base::trim_unicode_whitespace_end(std::string_view(msg).substr(0, cut)).size());
    msg.append("\xE2\x80\xA6");
  }
  return msg;
}

std::string sha256_hex(std::string_view data) {
  return base::hex_encode(crypto::sha256(base::as_bytes(data)));
}

}  // namespace velomink::workspace::git
