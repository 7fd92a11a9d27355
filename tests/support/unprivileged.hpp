#pragma once
// A step that must be refused for lack of permission runs as an unprivileged user: root reads
// and writes whatever it likes, so where the tests run as root (as in CI) the step runs in a
// child process that has given up root for the user `nobody` before it acts.

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velomink::test_support {

struct UnprivilegedIds {
  uid_t uid;
  gid_t gid;
};

// The user the step runs as: `nobody` when this process is root, else this process's own.
inline UnprivilegedIds unprivileged_ids() {
  if (::geteuid() != 0) return {::geteuid(), ::getegid()};
  if (const passwd* pw = ::getpwnam("nobody")) return {pw->pw_uid, pw->pw_gid};
  return {65534, 65534};
}

// Gives `path` and everything under it to that user, so that only the permission bits the
// test sets decide what the step may do there (a temporary directory is root's own, 0700).
inline void give_to_unprivileged(const std::filesystem::path& path) {
  const UnprivilegedIds ids = unprivileged_ids();
  if (::geteuid() != 0) return;
  [[maybe_unused]] int rc = ::lchown(path.c_str(), ids.uid, ids.gid);
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
  for (const auto& e : std::filesystem::recursive_directory_iterator(path))
    rc = ::lchown(e.path().c_str(), ids.uid, ids.gid);
}

// Runs `step` in a child process as the unprivileged user and hands back what it returned;
// nothing when the child could not give up root or did not end normally.
inline std::optional<std::string> run_unprivileged(const std::function<std::string()>& step) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    const UnprivilegedIds ids = unprivileged_ids();
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(ids.gid) != 0 || ::setuid(ids.uid) != 0))
      ::_exit(2);
    if (::geteuid() == 0 || ::getuid() == 0) ::_exit(2);  // root must be gone for good
    std::string out;
    try {
      out = step();
    } catch (const std::exception& e) {
      out = std::string("exception: ") + e.what();
    }
    for (std::size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) ::_exit(3);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);  // none of this process's exit handlers run twice
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace velomink::test_support
