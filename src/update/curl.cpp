#include "update/curl.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "cli/text.hpp"
#include "update/manifest.hpp"

extern char** environ;

namespace velomink::update {

namespace {

base::Error os_error(int err) { return base::Error(std::strerror(err)); }

using Fd = base::UniqueFd;

base::Status make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return {};
}

// The standard streams of the child: -1 leaves a stream inherited.
struct ChildStreams {
  int in = -1;
  int out = -1;
  int err = -1;
};

base::Result<pid_t> spawn(const ProcessCommand& command, const ChildStreams& streams) {
  posix_spawn_file_actions_t actions;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0)
    return std::unexpected(os_error(rc));
  int rc = 0;
  if (streams.in >= 0 && rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, streams.in, 0);
  if (streams.out >= 0 && rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, streams.out, 1);
  if (streams.err >= 0 && rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, streams.err, 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The child starts with default signal handling and nothing blocked, whatever this process
  // ignores (SIGPIPE) or blocks on its threads.
  posix_spawnattr_t attr;
  if (rc == 0) rc = ::posix_spawnattr_init(&attr);
  if (rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(os_error(rc));
  }
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  rc = ::posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(os_error(rc));
  return pid;
}

base::Result<ProcessExit> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  ProcessExit exit;
  if (WIFEXITED(status)) {
    exit.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
  }
  return exit;
}

// Reads both pipes until both are closed, or until `out` holds more than `out_cap` bytes.
base::Status pump(Fd& out_fd, std::string& out, Fd& err_fd, std::string& err, std::size_t out_cap) {
  char buf[65536];
  while (out_fd.get() >= 0 || err_fd.get() >= 0) {
    pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    Fd* ends[2] = {&out_fd, &err_fd};
    std::string* sinks[2] = {&out, &err};
    for (int i = 0; i < 2; ++i) {
      if (ends[i]->get() < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(ends[i]->get(), buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
        if (i == 0 && out.size() > out_cap) {
          out_fd.reset();
          err_fd.reset();
          return {};
        }
      } else if (n == 0 || errno != EINTR) {
        ends[i]->reset();
      }
    }
  }
  return {};
}

}  // namespace

ProcessCommand curl_command(std::string_view url, unsigned seconds) {
  ProcessCommand c{"curl", {"--fail", "--location", "--silent", "--show-error", "--max-time",
                            std::to_string(seconds)}};
  if (url.starts_with('-')) c.arg("--url");
  c.arg(std::string(url));
  return c;
}

base::Result<CapturedOutput> run_captured(const ProcessCommand& command, std::size_t max_out) {
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.get() < 0) return std::unexpected(os_error(errno));
  Fd out_r, out_w, err_r, err_w;
  VM_TRY_VOID(make_pipe(out_r, out_w));
  VM_TRY_VOID(make_pipe(err_r, err_w));
  const pid_t pid = VM_TRY(spawn(command, {null_in.get(), out_w.get(), err_w.get()}));
  out_w.reset();
  err_w.reset();
  CapturedOutput result;
  auto pumped = pump(out_r, result.out, err_r, result.err, max_out);
  out_r.reset();
  err_r.reset();
  if (result.out.size() > max_out) {
    result.out_cut = true;
    ::kill(pid, SIGKILL);
  }
  result.exit = VM_TRY(wait_for(pid));
  VM_TRY_VOID(pumped);
  return result;
}

base::Result<ProcessExit> run_inherited(const ProcessCommand& command) {
  const pid_t pid = VM_TRY(spawn(command, {}));
  return wait_for(pid);
}

base::Result<std::string> fetch_url_to_string_with_timeout(std::string_view url, unsigned seconds) {
  ProcessCommand command = curl_command(url, seconds);
  // The manifest names the downloads and their digests: it must not be redirected to a
  // transport anyone on the path can rewrite.
  command.arg("--proto-redir").arg("=https").arg("--output").arg("-");
  auto run = run_captured(command, kMostManifestBytes);
  if (!run)
    return std::unexpected(std::move(run).error().context(fmt::format("failed to run curl for {}", url)));
  if (run->out_cut) return base::fail("update manifest is too large");
  if (!run->exit.success()) {
    const std::string message = cli::text::lossy_utf8(run->err);
    return base::fail(fmt::format("curl failed for {}: {}", url,
                                  cli::text::trim_unicode_whitespace(message)));
  }
  if (!cli::text::is_valid_utf8(run->out))
    return std::unexpected(base::Error("stream did not contain valid UTF-8")
                               .context("manifest is not valid UTF-8"));
  return std::move(run->out);
}

}  // namespace velomink::update
