// A system that gives no randomness, met while the local terminal is raw: whichever value was
// being made (the pairing material, a key pair, the output task's run id), the program stops
// with the error's report and status 1, and the terminal's modes are put back first. Each case
// runs in a forked process whose getrandom calls a seccomp filter makes fail.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "crypto/crypto.hpp"
#include "pty/pty.hpp"
#include "relay/local/term_mode.hpp"
#include "relay/pairing/control.hpp"
#include "relay/pairing/material.hpp"
#include "relay/session/output_task.hpp"

namespace velomink::relay {
namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

constexpr int kNoFilter = 30;

// From here on getrandom fails with EIO in this process (getentropy is built on it).
bool deny_randomness() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

enum class Holder { Session, PairingKeys };

TEST(RandomnessFailure, StopsWithTheReportAndPutsTheTerminalBack) {
  const cli::TargetCommand target{
      .program = "sh", .args = {}, .kind = "shell", .project = "/", .relay = "ws://r"};
  struct Case {
    const char* name;
    Holder holder;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"pairing material", Holder::PairingKeys,
       [&] { (void)pairing::generate_pairing_material_for_run_attempt("ws://r", target); }},
      {"key pair", Holder::Session, [] { (void)crypto::KeyPair::generate(); }},
      {"run id", Holder::Session, [] { (void)session::random_terminal_run_id(); }},
  };
  const std::string expected_start = "Error: failed to read system randomness";
  const std::string os_text = std::strerror(EIO);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = pty::open_pty({});
    ASSERT_TRUE(pair);
    termios found{};
    ASSERT_EQ(::tcgetattr(pair->slave.fd(), &found), 0);
    int err[2];
    ASSERT_EQ(::pipe(err), 0);

    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(pair->slave.fd(), STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);  // focus-reporting switches
      ::dup2(err[1], STDERR_FILENO);
      std::optional<local::term_mode::LocalTerminalModeGuard> session;
      std::optional<pairing::PairingControlModeGuard> keys;
      bool raw = false;
      if (c.holder == Holder::Session)
        raw = session.emplace().raw();
      else
        raw = keys.emplace().active();
      if (!raw) ::_exit(21);
      if (!deny_randomness()) ::_exit(kNoFilter);
      c.make();
      ::_exit(22);  // went on without randomness
    }
    ::close(err[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::string printed;
    char buf[512];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;)
      printed.append(buf, static_cast<std::size_t>(n));
    ::close(err[0]);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoFilter)
      GTEST_SKIP() << "no seccomp filter here";

    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
    EXPECT_TRUE(printed.starts_with(expected_start)) << printed;
    EXPECT_NE(printed.find(os_text), std::string::npos) << printed;
    termios after{};
    ASSERT_EQ(::tcgetattr(pair->slave.fd(), &after), 0);
    EXPECT_TRUE(same_modes(after, found)) << "the terminal was left raw";
  }
}

}  // namespace
}  // namespace velomink::relay
