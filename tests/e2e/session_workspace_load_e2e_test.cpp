// A live session of the real binary under slow workspace work: git requests held by their hooks
// do not hold up other requests, the CLI status or the program's end; a workspace
// shell that stops reading its input does not hold up the main terminal.

#include <fmt/format.h>

#include <fstream>

#include "e2e/live_session_support.hpp"
#include "protocol/workspace/request.hpp"
#include "protocol/workspace/response.hpp"

namespace velomink::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using protocol::WorkspaceRequest;

void write_script(const std::filesystem::path& path, const std::string& text) {
  { std::ofstream(path) << text; }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

bool run(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A repository whose commits wait in their pre-commit hook and whose status waits in the clean
// filter of a.txt (once per `git status`) until the test puts .git/release in place (or a minute
// has passed); each leaves a marker file when it starts waiting. The filter is the user's own, from
// the global configuration the program is started with: a status runs no program that the
// repository's configuration names.
void make_slow_repository(const std::filesystem::path& dir) {
  const std::string q = "'" + dir.string() + "'";
  ASSERT_TRUE(
      run(fmt::format("cd {0} && git init -q && git config user.email t@example.com && "
                      "git config user.name t && echo a > a.txt && git add a.txt && "
                      "git commit -qm init && echo b > b.txt && git add b.txt && "
                      "echo c > a.txt",
                      q)));
  const auto git = dir / ".git";
  const std::string held = fmt::format(
      "i=0; while [ ! -e '{}/release' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done",
      git.string());
  write_script(git / "hooks/pre-commit",
               fmt::format("#!/bin/sh\ntouch '{}'\n{}\n", (git / "commit-started").string(), held));
  // a.txt is changed but keeps its size: no refresh of the index can spare a status from
  // reading it again, through the filter.
  write_script(
      git / "slow-filter",
      fmt::format("#!/bin/sh\n"
                  "case \"$(tr '\\0' ' ' < /proc/$PPID/cmdline)\" in\n"
                  "  *' status '*) if mkdir '{0}/slept-'$PPID 2>/dev/null; then\n"
                  "      touch '{0}/status-started-'$PPID; touch '{0}/status-started'; {1}; fi ;;\n"
                  "esac\n"
                  "exec cat\n",
                  git.string(), held));
  { std::ofstream(git / "info/attributes") << "a.txt filter=slow\n"; }
  {
    std::ofstream(git / "user-config")
        << "[filter \"slow\"]\n\tclean = " << (git / "slow-filter").string() << "\n";
  }
}

struct WorkspaceSession : LiveApp {
  std::vector<Clock::time_point> status_arrivals;
  std::vector<std::uint64_t> status_collected;
  std::map<std::string, std::pair<Clock::time_point, protocol::WorkspaceResponseEnvelope>> answered;

  // LiveApp's, with the messages on the way watched.
  void hello_with_workspace() {
    send_workspace_hello();
    std::optional<protocol::CliMetadata> metadata;
    ASSERT_TRUE(watch([&](const PlainMsg& m) {
      if (const auto* x = m.get_if<protocol::CliMetadata>()) metadata = *x;
      return metadata.has_value();
    }));
    ASSERT_TRUE(metadata && metadata->project_id);
    project_id = *metadata->project_id;
  }

  void request(std::string id, WorkspaceRequest::Variant op) {
    protocol::WorkspaceRequestEnvelope r;
    r.request_id = std::move(id);
    r.project_id = project_id;
    r.deadline_unix_ms = now_unix_ms() + 120'000;
    r.operation.value = std::move(op);
    send(PlainMsg{std::move(r)});
  }

  // Reads messages as until() does, noting every cli_status and workspace response on the way.
  bool watch(const std::function<bool(const PlainMsg&)>& done,
             std::chrono::milliseconds limit = 30s) {
    return until(
        [&](const PlainMsg& m) {
          if (const auto* st = m.get_if<protocol::CliStatus>()) {
            status_arrivals.push_back(Clock::now());
            status_collected.push_back(st->collected_at_unix_ms);
          }
          if (const auto* r = m.get_if<protocol::WorkspaceResponseEnvelope>())
            answered.insert_or_assign(r->request_id, std::pair{Clock::now(), *r});
          return done(m);
        },
        100000, limit);
  }
  bool wait_answer(const std::string& id, std::chrono::milliseconds limit = 30s) {
    return answered.contains(id) ||
           watch([&](const PlainMsg&) { return answered.contains(id); }, limit);
  }
};

// Two git requests held by their hooks: a listing sent after them is answered while they are
// held, the CLI status goes on coming meanwhile, and once the child has exited the program ends
// although a request is still held.
TEST(SessionWorkspaceLoadE2e, LongSlowGitRequestsHoldUpNeitherOtherRequestsNorStatusNorTheEnd) {
  WorkspaceSession s;
  ASSERT_NO_FATAL_FAILURE(make_slow_repository(s.project.path()));
  ASSERT_NO_FATAL_FAILURE(
      s.start_with({{"GIT_CONFIG_GLOBAL", (s.project.path() / ".git/user-config").string()}}));
  ASSERT_NO_FATAL_FAILURE(s.hello_with_workspace());
  ASSERT_TRUE(s.watch([&](const PlainMsg& m) { return m.kind() == K::CliStatus; }));
  const auto git = s.project.path() / ".git";
  const auto release = [&] { std::ofstream(git / "release") << ""; };

  s.request("commit", WorkspaceRequest::GitCommit{"slow commit", false, false});
  s.request("status", WorkspaceRequest::GitStatus{});
  ASSERT_TRUE(wait_for_file(git / "commit-started", 30s)) << s.session_log();
  ASSERT_TRUE(wait_for_file(git / "status-started", 30s)) << s.session_log();
  s.request("list", WorkspaceRequest::ListDirectory{"", 0, 50});
  ASSERT_TRUE(s.wait_answer("list"));
  EXPECT_TRUE(s.answered.at("list").second.result.ok());
  EXPECT_FALSE(s.answered.contains("commit")) << "the hook holds it";
  EXPECT_FALSE(s.answered.contains("status")) << "the filter holds it";
  // Two more samples while both are held: the status is not waiting for them.
  const std::size_t held_from = s.status_arrivals.size();
  ASSERT_TRUE(s.watch([&](const PlainMsg&) { return s.status_arrivals.size() >= held_from + 2; }))
      << s.session_log();
  EXPECT_FALSE(s.answered.contains("commit") || s.answered.contains("status"));
  for (std::size_t i = held_from; i < s.status_arrivals.size(); ++i)
    EXPECT_GT(s.status_collected[i], s.status_collected[i - 1]) << "a fresh sample, " << i;

  release();
  ASSERT_TRUE(s.wait_answer("commit"));
  ASSERT_TRUE(s.wait_answer("status"));
  EXPECT_TRUE(s.answered.at("commit").second.result.ok());
  EXPECT_TRUE(s.answered.at("status").second.result.ok());

  // A status held by its filter while the child exits: the program ends without it.
  std::filesystem::remove(git / "release");
  std::filesystem::remove(git / "status-started");
  s.request("status-at-exit", WorkspaceRequest::GitStatus{});
  ASSERT_TRUE(wait_for_file(git / "status-started", 30s));
  s.type("exit 0\r");
  ASSERT_TRUE(s.watch([](const PlainMsg& m) { return m.kind() == K::ProcessExit; }));
  auto st = s.wait_exit();
  release();  // a filter the program left behind ends too
  ASSERT_TRUE(st) << s.cli->output();
  EXPECT_EQ(st->code, 0) << s.cli->output();
  EXPECT_FALSE(s.answered.contains("status-at-exit"));
}

PlainMsg shell_stream(protocol::TerminalStreamMessageV2::Variant message) {
  return PlainMsg{protocol::TerminalStreamV2{
      "workspace_shell", protocol::TerminalStreamMessageV2{std::move(message)}}};
}

// The last "tick-N" the app's replica of the main terminal shows (-1: none yet).
int last_tick(const std::string& screen) {
  int last = -1;
  for (std::size_t at = screen.find("tick-"); at != std::string::npos;
       at = screen.find("tick-", at + 1))
    last = std::max(last, std::atoi(screen.c_str() + at + 5));
  return last;
}

// The app floods the workspace shell, which has stopped reading its input, with 2.5 MiB of
// keystrokes: the main terminal goes on being mirrored, the input beyond the bound is dropped
// with a warning, and closing the shell is not held up by the input still waiting for it.
TEST(SessionWorkspaceLoadE2e, LongAWorkspaceShellThatStopsReadingDoesNotStopTheMainTerminal) {
  WorkspaceSession s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_NO_FATAL_FAILURE(s.hello_with_workspace());
  s.request("shell", WorkspaceRequest::ShellCreate{80, 24});
  ASSERT_TRUE(s.wait_answer("shell"));
  ASSERT_TRUE(s.answered.at("shell").second.result.ok());

  using Stream = protocol::TerminalStreamMessageV2;
  std::uint64_t seq = 0;
  s.send(
      shell_stream(Stream::Input{"app-ws", ++seq, bytes_of("stty raw -echo; exec sleep 1000\n")}));
  std::this_thread::sleep_for(1s);  // the shell execs its sleep and reads no more
  s.type("i=0; while [ ! -e stop-ticks ]; do echo tick-$i; i=$((i+1)); sleep 0.1; done\r");
  ASSERT_TRUE(s.until([&](const PlainMsg&) { return last_tick(s.screen()) >= 3; })) << s.screen();

  const base::Bytes chunk(64 * 1024, 'x');
  for (int i = 0; i < 40; ++i) s.send(shell_stream(Stream::Input{"app-ws", ++seq, chunk}));
  const int before = last_tick(s.screen());
  ASSERT_TRUE(
      s.until([&](const PlainMsg&) { return last_tick(s.screen()) >= before + 20; }, 100000, 20s))
      << "the main terminal stopped at tick " << last_tick(s.screen());
  EXPECT_TRUE(s.log_shows("further input is dropped")) << s.session_log();

  // The close goes ahead of the input still waiting; its exit comes back on the stream.
  s.send(shell_stream(Stream::Exit{}));
  EXPECT_TRUE(s.until([](const PlainMsg& m) {
    const auto* stream = m.get_if<protocol::TerminalStreamV2>();
    return stream && std::holds_alternative<Stream::Exit>(stream->message.value);
  })) << s.session_log();
  const int after_close = last_tick(s.screen());
  EXPECT_TRUE(s.until([&](const PlainMsg&) { return last_tick(s.screen()) >= after_close + 5; }))
      << s.screen();

  { std::ofstream(s.project / "stop-ticks") << ""; }
  s.type("exit 0\r");
  ASSERT_TRUE(s.watch([](const PlainMsg& m) { return m.kind() == K::ProcessExit; }));
  auto st = s.wait_exit();
  ASSERT_TRUE(st) << s.cli->output();
  EXPECT_EQ(st->code, 0) << s.cli->output();
}

}  // namespace
}  // namespace velomink::e2e
