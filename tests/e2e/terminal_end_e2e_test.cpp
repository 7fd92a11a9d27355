// The real binary as the user's own terminal, in the local-only mode and in a relay session:
// the child's terminal starts with the local terminal's modes and edits UTF-8 lines whole;
// SIGTERM and SIGHUP end the run the way the child's exit does (its process group killed, the
// app told, the terminal and title put back) and the program exits with 128 + the signal; a
// hang-up reaches the jobs of the session's shell as a closing terminal's does; a Ctrl-C typed
// once the end has begun does not decide the exit status; in GUI pipe mode the app gets the
// GUI's colours.

#include <signal.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "e2e/live_session_support.hpp"

namespace velomink::e2e {
namespace {

enum class Mode { LocalOnly, Relay };

std::string mode_name(Mode m) {
  return m == Mode::LocalOnly ? "LocalOnly" : "Relay";
}

bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag &&
         std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

// A user's terminal unlike the kernel's defaults: its erase character is ^H.
termios erase_is_ctrl_h() {
  termios t{};
  auto probe = pty::open_pty({});
  EXPECT_TRUE(probe);
  EXPECT_EQ(::tcgetattr(probe->slave.fd(), &t), 0);
  t.c_cc[VERASE] = 0x08;
  return t;
}

// Whether `stty -a` output shows `flag` set (not "-flag").
bool flag_set(const std::string& stty, std::string_view flag) {
  for (auto at = stty.find(flag); at != std::string::npos; at = stty.find(flag, at + 1)) {
    const bool starts = at == 0 || stty[at - 1] == ' ' || stty[at - 1] == '\n';
    const std::size_t end = at + flag.size();
    const bool ends =
        end == stty.size() || stty[end] == ' ' || stty[end] == '\n' || stty[end] == '\r';
    if (starts && ends) return true;
  }
  return false;
}

bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One program run as the user would start it, in either mode: typing and reading on its own
// terminal.
struct UserRun {
  explicit UserRun(Mode m) : mode(m) {}
  Mode mode;
  std::optional<VelominkInPty> local;  // the local-only mode
  LiveApp relay;                       // the relay session (and its terminal)

  void start(std::map<std::string, std::optional<std::string>> env, std::optional<termios> modes,
             const std::string& shell = "/bin/sh") {
    env.emplace("PS1", "vm$ ");
    if (mode == Mode::LocalOnly) {
      env.emplace("SHELL", shell);
      local.emplace(std::vector<std::string>{"shell"}, env, pty::WinSize{30, 100, 0, 0}, modes);
      before = local->initial_modes();
      ASSERT_TRUE(local->wait_for("vm$ ")) << local->output();
    } else {
      relay.modes = modes;
      ASSERT_NO_FATAL_FAILURE(relay.start_target({"shell", "--cmd", shell}, env));
      before = relay.before;
      ASSERT_NO_FATAL_FAILURE(relay.hello_and_resume());
      ASSERT_TRUE(relay.local_shows("vm$ ")) << relay.local_output();
    }
  }
  void type(std::string_view keys) {
    if (local)
      local->type(keys);
    else
      relay.type_locally(keys);
  }
  std::string output() { return local ? local->output() : relay.local_output(); }
  bool shows(std::string_view text) {
    if (local) return local->wait_for(text);
    return relay.local_shows(text, 10s);
  }
  pid_t pid() const { return local ? local->pid() : relay.cli->pid(); }
  termios modes() const { return local ? local->modes() : relay.cli->modes(); }
  std::optional<pty::ExitStatus> wait_exit() {
    return local ? local->wait_exit(20s) : relay.wait_exit();
  }

  termios before{};
};

class ChildTerminalE2e : public ::testing::TestWithParam<Mode> {};

// "aé", the erase key, "b", Enter into `cat > f`: the whole "é" goes, and the erase key is the
// local terminal's own (^H here), so both the copied modes and IUTF8 are needed for "ab\n".
TEST_P(ChildTerminalE2e, StartsWithTheLocalModesAndErasesWholeUtf8Characters) {
  UserRun run(GetParam());
  ASSERT_NO_FATAL_FAILURE(run.start({{"LANG", "C.UTF-8"}}, erase_is_ctrl_h()));
  TempDir dir;
  const auto typed = dir / "f";

  std::size_t mark = run.output().size();
  run.type("stty -a; echo stty-$((1+1))\r");
  ASSERT_TRUE(run.shows("stty-2")) << run.output();
  const std::string stty = run.output().substr(mark);
  EXPECT_TRUE(flag_set(stty, "iutf8")) << stty;
  EXPECT_NE(stty.find("erase = ^H"), std::string::npos) << stty;

  run.type("cat > " + typed.string() + "\r");
  run.type(
      "a\xc3\xa9\x08"
      "b\r\x04");
  EXPECT_TRUE(poll_until([&] { return read_file(typed).ends_with("\n"); })) << run.output();
  EXPECT_EQ(read_file(typed), "ab\n");

  run.type("exit\r");
  auto st = run.wait_exit();
  ASSERT_TRUE(st) << run.output();
  EXPECT_EQ(st->code, 0);
}

// The app's workspace shell runs in a UTF-8 locale of its own (whatever the program's), so its
// terminal erases whole characters too.
TEST(WorkspaceShellE2e, HasUtf8LineEditing) {
  LiveApp s;
  TempDir bin;
  const auto shell = bin / "workspace-shell";
  std::ofstream(shell)
      << "#!/bin/sh\nstty -a > \"$0.part\"; mv \"$0.part\" \"$0.stty\"; exec sleep 300\n";
  std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
  ASSERT_NO_FATAL_FAILURE(
      s.start_target({"shell", "--cmd", "/bin/sh"}, {{"SHELL", shell.string()}}));
  protocol::HelloV2 hello;
  hello.protocol_versions = {2};
  hello.capabilities = {protocol::Capability::TerminalState, protocol::Capability::SnapshotRecovery,
                        protocol::Capability::CliMetadata, protocol::Capability::WorkspaceRpc};
  s.send(PlainMsg{hello});
  s.send(PlainMsg{protocol::ResumeV2{}});
  ASSERT_NO_FATAL_FAILURE(s.wait_for_project_id());
  protocol::WorkspaceRequestEnvelope envelope;
  envelope.request_id = "shell-1";
  envelope.project_id = s.project_id;
  envelope.deadline_unix_ms = now_unix_ms() + 60'000;
  envelope.operation.value = protocol::WorkspaceRequest::ShellCreate{.cols = 80, .rows = 24};
  s.send(PlainMsg{envelope});
  const auto stty_file = bin / "workspace-shell.stty";
  ASSERT_TRUE(poll_until([&] { return std::filesystem::exists(stty_file); }, 15s))
      << s.session_log();
  const std::string stty = read_file(stty_file);
  EXPECT_TRUE(flag_set(stty, "iutf8")) << stty;

  s.type("exit\r");
  ASSERT_TRUE(s.wait_exit()) << s.local_output();
}

INSTANTIATE_TEST_SUITE_P(Mode, ChildTerminalE2e, ::testing::Values(Mode::LocalOnly, Mode::Relay),
                         [](const auto& c) { return mode_name(c.param); });

struct SignalCase {
  Mode mode;
  int signal;
};

class TerminationSignalE2e : public ::testing::TestWithParam<SignalCase> {};

TEST_P(TerminationSignalE2e, EndsTheRunAsTheChildsExitAndExitsWith128PlusTheSignal) {
  const SignalCase c = GetParam();
  UserRun run(c.mode);
  ASSERT_NO_FATAL_FAILURE(run.start({}, std::nullopt));

  // A background job in the child's process group that ignores the hang-up: only the group's
  // kill ends it. The shell ignores it too.
  const std::size_t mark = run.output().size();
  run.type("set +m; trap '' HUP; sleep 300 & echo BG=$! SH=$$ E$((1+1))\r");
  ASSERT_TRUE(run.shows(" E2\n")) << run.output();
  const std::string line = run.output().substr(run.output().find("\nBG=", mark) + 1);
  const pid_t bg = std::stoi(line.substr(3));
  const pid_t sh = std::stoi(line.substr(line.find("SH=") + 3));

  const std::size_t before_signal = run.output().size();
  ASSERT_EQ(::kill(run.pid(), c.signal), 0);
  if (c.mode == Mode::Relay) {
    EXPECT_TRUE(
        run.relay.until([](const PlainMsg& m) { return m.kind() == K::ProcessExit; }, 400, 15s))
        << "the app was not told of the end";
  }
  auto st = run.wait_exit();
  ASSERT_TRUE(st) << run.output();
  EXPECT_EQ(st->signal, std::nullopt);
  EXPECT_EQ(st->code, 128 + c.signal);
  EXPECT_TRUE(same_modes(run.modes(), run.before)) << "the terminal's modes were not put back";
  EXPECT_TRUE(process_gone(sh));
  EXPECT_TRUE(process_gone(bg));
  if (!process_gone(bg)) ::kill(bg, SIGKILL);
  if (c.mode == Mode::Relay) {
    const std::string after = run.output().substr(before_signal);
    EXPECT_NE(after.find("\x1b]2;velomink\x07"), std::string::npos) << "the title was not put back";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Signal, TerminationSignalE2e,
    ::testing::Values(SignalCase{Mode::LocalOnly, SIGTERM}, SignalCase{Mode::LocalOnly, SIGHUP},
                      SignalCase{Mode::Relay, SIGTERM}, SignalCase{Mode::Relay, SIGHUP}),
    [](const auto& c) {
      return mode_name(c.param.mode) + (c.param.signal == SIGTERM ? "Sigterm" : "Sighup");
    });

// However the child ends in the local-only mode (its own exit, a kill from outside, a crash),
// the window's title is given back, as on the program's own termination signals: the title the
// child set must not outlive it.
class LocalOnlyChildEndE2e : public ::testing::TestWithParam<int> {};

TEST_P(LocalOnlyChildEndE2e, GivesTheTitleBack) {
  const int signal = GetParam();
  UserRun run(Mode::LocalOnly);
  ASSERT_NO_FATAL_FAILURE(run.start({}, std::nullopt));
  run.type("printf '\\033]0;Agent\\007'; echo SH=$$ E$((1+1))\r");
  ASSERT_TRUE(run.shows(" E2\n")) << run.output();
  const std::string out = run.output();
  ASSERT_NE(out.find("\x1b]0;Agent\x07"), std::string::npos) << out;
  const pid_t sh = std::stoi(out.substr(out.rfind("SH=") + 3));

  const std::size_t before_end = run.output().size();
  if (signal == 0)
    run.type("exit\r");
  else
    ASSERT_EQ(::kill(sh, signal), 0);
  auto st = run.wait_exit();
  ASSERT_TRUE(st) << run.output();
  EXPECT_EQ(st->code, 0);
  EXPECT_NE(run.output().find("\x1b]2;velomink\x07", before_end), std::string::npos)
      << "the child's title was left: " << run.output().substr(before_end);
}

INSTANTIATE_TEST_SUITE_P(End, LocalOnlyChildEndE2e, ::testing::Values(0, SIGKILL, SIGSEGV),
                         [](const auto& c) {
                           return c.param == 0         ? std::string("OwnExit")
                                  : c.param == SIGKILL ? std::string("KilledFromOutside")
                                                       : std::string("Crash");
                         });

class HangUpE2e : public ::testing::TestWithParam<Mode> {};

// The window closes (two hang-ups at once, the user's shell passing its own on first): an
// interactive bash in the session ends the job it started in a process group of its own, as it
// does in a plain terminal, and the session ends in order.
TEST_P(HangUpE2e, TheShellsJobsEndWithAClosedWindow) {
  // bash without the system's start-up files, which would set a prompt of their own.
  TempDir bin;
  const auto bash = bin / "bash-plain";
  std::ofstream(bash) << "#!/bin/sh\nexec /bin/bash --norc --noprofile -i\n";
  std::filesystem::permissions(bash, std::filesystem::perms::owner_all);
  UserRun run(GetParam());
  ASSERT_NO_FATAL_FAILURE(run.start({{"HISTFILE", "/dev/null"}}, std::nullopt, bash.string()));
  const std::size_t mark = run.output().size();
  run.type("set -m; sleep 1000 & echo JOB=$! E$((1+1))\r");
  ASSERT_TRUE(run.shows(" E2\n")) << run.output();
  const std::string line = run.output().substr(run.output().find("\nJOB=", mark) + 1);
  const pid_t job = std::stoi(line.substr(4));
  // The shell prints the job's number once it has forked it, maybe before the job runs `sleep`:
  // until then the job is a copy of the shell that takes a hang-up as the shell does (it notes
  // it and runs on), and the hang-up would be lost across the exec.
  const auto runs_sleep = [&] {
    std::ifstream comm("/proc/" + std::to_string(job) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name == "sleep";
  };
  const auto exec_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!runs_sleep() && std::chrono::steady_clock::now() < exec_deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(runs_sleep()) << "the job never ran sleep";

  // Milliseconds apart, so that the second is not merged into the first while it is pending.
  ASSERT_EQ(::kill(run.pid(), SIGHUP), 0);
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(::kill(run.pid(), SIGHUP), 0);
  if (run.mode == Mode::Relay) {
    EXPECT_TRUE(
        run.relay.until([](const PlainMsg& m) { return m.kind() == K::ProcessExit; }, 400, 15s))
        << "the app was not told of the end";
  }
  auto st = run.wait_exit();
  ASSERT_TRUE(st) << run.output();
  EXPECT_EQ(st->code, 128 + SIGHUP);
  // The shell passes the hang-up on as it exits; a loaded machine may take a moment for that.
  EXPECT_TRUE(process_gone(job) || process_gone(job) || process_gone(job))
      << "the shell's job outlived the hang-up";
  if (!process_gone(job)) ::kill(job, SIGKILL);
  EXPECT_TRUE(same_modes(run.modes(), run.before)) << "the terminal's modes were not put back";
}

INSTANTIATE_TEST_SUITE_P(Mode, HangUpE2e, ::testing::Values(Mode::LocalOnly, Mode::Relay),
                         [](const auto& c) { return mode_name(c.param); });

// A stand-in for claude (one Ctrl-C ends the session): its user presses Ctrl-C again, as claude
// run on its own needs two. Those later presses reach a terminal that is cooked again; the
// session's end still decides how the program exits.
TEST_P(ChildTerminalE2e, CtrlCPressedAfterTheEndDoesNotDecideTheExitStatus) {
  TempDir bin;
  const auto agent = bin / "claude";
  std::ofstream(agent) << "#!/bin/sh\ntrap '' INT\necho AGENT-$((6*7))\nsleep 600\n";
  std::filesystem::permissions(agent, std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  const std::map<std::string, std::optional<std::string>> env{
      {"PATH", bin.path().string() + ":" + (path ? path : "/usr/bin:/bin")}};
  std::optional<VelominkInPty> local;
  LiveApp relay;
  const auto type = [&](std::string_view keys) {
    if (local)
      local->type(keys);
    else
      relay.type_locally(keys);
  };
  if (GetParam() == Mode::LocalOnly) {
    local.emplace(std::vector<std::string>{"claude"}, env, pty::WinSize{30, 100, 0, 0});
    ASSERT_TRUE(local->wait_for("AGENT-42")) << local->output();
  } else {
    ASSERT_NO_FATAL_FAILURE(relay.start_target({"claude"}, env));
    ASSERT_TRUE(relay.local_shows("AGENT-42", 10s)) << relay.local_output();
  }
  const pid_t program = local ? local->pid() : relay.cli->pid();
  // Alive and not yet a zombie: the program still reads its terminal.
  const auto running = [&] {
    std::ifstream stat("/proc/" + std::to_string(program) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
  };
  type("\x03");
  // The second press 0.3 s after the first, then more while the program is still there.
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 20 && running(); ++i) {
    type("\x03");
    std::this_thread::sleep_for(100ms);
  }
  const auto st = local ? local->wait_exit(20s) : relay.wait_exit();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, std::nullopt) << "a later Ctrl-C killed the program";
  EXPECT_EQ(st->code, 0);
}

// A GUI host shows the session in its own theme: the app's snapshot carries the GUI pipe
// mode's colours and the built-in table, whatever the terminal in front of the program.
TEST(GuiPipePaletteE2e, TheAppsSnapshotHasTheGuiColours) {
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start_with({{"VELOMINK_GUI_BRIDGE", "pipe"}}));
  protocol::HelloV2 hello;
  hello.protocol_versions = {2};
  hello.capabilities = {protocol::Capability::TerminalState, protocol::Capability::SnapshotRecovery,
                        protocol::Capability::ExactlyOnceInput};
  s.send(PlainMsg{hello});
  s.send(PlainMsg{protocol::ResumeV2{}});
  std::optional<protocol::TerminalSnapshotV2> snapshot;
  ASSERT_TRUE(s.until([&](const PlainMsg& m) {
    if (const auto* snap = m.get_if<protocol::TerminalSnapshotV2>()) snapshot = *snap;
    return snapshot.has_value();
  }));
  using protocol::TerminalColor;
  EXPECT_EQ(snapshot->palette.default_fg, TerminalColor::rgb(251, 244, 236));
  EXPECT_EQ(snapshot->palette.default_bg, TerminalColor::rgb(15, 11, 9));
  EXPECT_EQ(snapshot->palette.cursor, TerminalColor::rgb(242, 120, 63));
  ASSERT_EQ(snapshot->palette.ansi.size(), 16u);
  EXPECT_EQ(snapshot->palette.ansi[1], TerminalColor::rgb(197, 15, 31));
  EXPECT_EQ(snapshot->palette.ansi[15], TerminalColor::rgb(242, 242, 242));
  s.type("exit\r");
  ASSERT_TRUE(s.wait_exit()) << s.local_output();
}

}  // namespace
}  // namespace velomink::e2e
