// A live session of the real binary whose child or local terminal stops keeping up: app input to
// a child that reads nothing, a child that floods its terminal and is killed with app input still
// waiting, a burst of render acknowledgements beside snapshot requests, and a local terminal that
// stops reading. Whatever waits, the app's other traffic (status samples, workspace answers,
// heartbeats, snapshots) keeps being served.

#include <signal.h>

#include <fstream>
#include <sstream>

#include "e2e/live_session_support.hpp"

namespace velomink::e2e {
namespace {

using Clock = std::chrono::steady_clock;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// hello with workspace requests, a resume from nothing; the project id from cli_metadata.
std::string hello_resume_and_project_id(LiveApp& s) {
  protocol::HelloV2 hello;
  hello.protocol_versions = {2};
  hello.capabilities = {protocol::Capability::TerminalState, protocol::Capability::SnapshotRecovery,
                        protocol::Capability::ExactlyOnceInput, protocol::Capability::CliMetadata,
                        protocol::Capability::WorkspaceRpc};
  s.send(PlainMsg{hello});
  s.send(PlainMsg{protocol::ResumeV2{}});
  std::string project_id;
  EXPECT_TRUE(s.until([&](const PlainMsg& m) {
    if (const auto* meta = m.get_if<protocol::CliMetadata>(); meta && meta->project_id)
      project_id = *meta->project_id;
    return m.kind() == K::TerminalSnapshotV2;
  }));
  EXPECT_FALSE(project_id.empty());
  return project_id;
}

PlainMsg list_directory(const std::string& project_id, std::string id) {
  protocol::WorkspaceRequestEnvelope request;
  request.request_id = std::move(id);
  request.project_id = project_id;
  request.deadline_unix_ms = now_unix_ms() + 120'000;
  request.operation.value =
      protocol::WorkspaceRequest::ListDirectory{.path = "", .offset = 0, .limit = 50};
  return PlainMsg{request};
}

// Every process below `pid` (children first found through /proc).
std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> out;
  std::vector<pid_t> todo{pid};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/task", ec)) {
      std::istringstream children(file_text(task.path() / "children"));
      pid_t child = 0;
      while (children >> child) {
        out.push_back(child);
        todo.push_back(child);
      }
    }
  }
  return out;
}

// The app's view while it waits: when status samples came, when each awaited answer came.
struct Watch {
  explicit Watch(LiveApp& app) : s(app) {}
  LiveApp& s;
  std::vector<Clock::time_point> statuses;
  std::map<std::string, Clock::time_point> responses;  // workspace request id -> answer time
  std::vector<Clock::time_point> heartbeats;
  std::vector<std::pair<Clock::time_point, std::uint64_t>> acks;

  void note(const PlainMsg& m) {
    const auto now = Clock::now();
    if (m.kind() == K::CliStatus) statuses.push_back(now);
    if (m.kind() == K::Heartbeat) heartbeats.push_back(now);
    if (const auto* r = m.get_if<protocol::WorkspaceResponseEnvelope>())
      responses.emplace(r->request_id, now);
    if (const auto* a = m.get_if<protocol::InputAckV2>())
      acks.emplace_back(now, a->highest_contiguous_input_seq);
  }
  // Reads until `done`, or until `limit` has passed; false on a receive error or time-out.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      auto m = s.next();
      if (!m) return false;
      if (m->kind() == K::TerminalSnapshotV2 || m->kind() == K::TerminalPatchV2)
        s.replica.apply(*m);
      note(*m);
    }
    return true;
  }
};

TEST(SessionStrandE2e, LongAChildThatReadsNothingHoldsUpOnlyTheAppsInput) {
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  const std::string project_id = hello_resume_and_project_id(s);
  Watch w{s};

  // The child stops reading for 10 s, then reads exactly what the app sent.
  constexpr std::size_t kEvents = 25;
  constexpr std::size_t kEventBytes = 4000;
  s.type("stty raw -echo; sleep 10; head -c " + std::to_string(kEvents * kEventBytes) +
         " > in.bin; stty sane; echo rea''d-back\r");
  std::this_thread::sleep_for(1500ms);
  s.send(list_directory(project_id, "before-input"));
  std::string sent;
  for (std::size_t i = 0; i < kEvents; ++i) {
    std::string chunk(kEventBytes, static_cast<char>('a' + i % 26));
    chunk[0] = static_cast<char>('A' + i % 26);
    sent += chunk;
    s.type(chunk);
  }
  s.send(PlainMsg{PlainMsg::Heartbeat{}});

  // While the child reads nothing: the request read before the input is answered, so is the
  // heartbeat sent after it (only the input waits for the child), and status samples keep
  // coming.
  ASSERT_TRUE(w.until([&] { return w.responses.contains("before-input"); }, 30s))
      << "no answer to a request read before the input while the child did not read";
  const auto samples_from = w.statuses.size();
  ASSERT_TRUE(w.until([&] { return w.statuses.size() >= samples_from + 2; }, 30s))
      << "status samples stopped while the child did not read";
  EXPECT_FALSE(s.local_shows("read-back", 0ms)) << "the samples are to come while it does not";
  EXPECT_FALSE(w.heartbeats.empty()) << "the heartbeat waited behind the input";
  EXPECT_TRUE(w.acks.empty() || w.acks.back().second < s.input_seq)
      << "acknowledged before the child read it";

  // Once the child reads again: every event acknowledged.
  ASSERT_TRUE(w.until([&] { return !w.acks.empty() && w.acks.back().second == s.input_seq; }, 20s))
      << "acks " << w.acks.size();
  ASSERT_TRUE(s.local_shows("read-back", 10s)) << s.local_output();
  EXPECT_EQ(file_text(s.project / "in.bin"), sent) << "every byte once, in order";

  s.type("exit\r");
  EXPECT_TRUE(s.wait_exit());
}

TEST(SessionStrandE2e, LongAFloodingRawChildKilledWithAppInputWaitingEndsTheSessionRestored) {
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
  s.type("stty raw -echo; head -c 400000000 /dev/zero | tr '\\0' '\\r'\r");
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < 50; ++i) s.type(std::string(4000, 'x'));
  std::this_thread::sleep_for(2s);

  // Every process of the child goes; the program must notice and end, not spin.
  const auto pids = descendants(static_cast<pid_t>(s.cli->pid()));
  ASSERT_FALSE(pids.empty());
  for (pid_t p : pids) ::kill(p, SIGKILL);
  std::thread reader([&] {
    // The app keeps reading, as a real one would, until the program has gone.
    for (int i = 0; i < 1000000; ++i) {
      if (!s.next()) break;
    }
  });
  // The ceiling only bounds a program that spins instead of ending.
  auto exited = s.cli->wait_exit(60s);
  s.relay.stop();
  reader.join();
  ASSERT_TRUE(exited) << "the program did not end after its child was killed";
  const termios after = s.cli->modes();
  EXPECT_EQ(after.c_lflag, s.before.c_lflag) << "the terminal's modes were not restored";
  EXPECT_EQ(after.c_iflag, s.before.c_iflag);
  EXPECT_EQ(after.c_oflag, s.before.c_oflag);
}

// A flood that runs until Ctrl-C. Redrawing the screen from its home position, velomink parses
// every byte while the app keeps up, so any wait is velomink's own. Scrolling `yes` lines, the
// mirror sends rows faster than this app applies them: the answer also waits for the output
// already in the sockets ahead of it. Either way each snapshot request is answered while the
// flood goes on; held behind queued output, the request was not answered in 20 s. The ceiling
// only bounds such a hang: how long an answer takes otherwise is the machine's.
struct AckFlood {
  const char* name;
  const char* command;
};

class SessionStrandAcks : public ::testing::TestWithParam<AckFlood> {};

TEST_P(SessionStrandAcks, LongRenderAcknowledgementsNeverHoldUpSnapshotRequestsInAFlood) {
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());  // no compression offered
  s.type(GetParam().command);
  std::this_thread::sleep_for(1500ms);
  std::vector<std::chrono::milliseconds> waits;
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 60; ++i) {
      s.send(PlainMsg{
          protocol::RenderAckV2{s.replica.run_id, s.replica.snapshot_id, s.replica.state_seq}});
    }
    protocol::RequestSnapshotV2 request;
    request.terminal_run_id = s.replica.run_id;
    const auto asked = Clock::now();
    s.send(PlainMsg{request});
    const auto got = [&] {
      const auto deadline = Clock::now() + 60s;
      while (Clock::now() < deadline) {
        auto m = s.next();
        if (!m) return false;
        if (m->kind() == K::TerminalSnapshotV2 || m->kind() == K::TerminalPatchV2)
          s.replica.apply(*m);
        while (s.replica.scrollback.size() > 4096) s.replica.scrollback.pop_front();
        if (m->kind() == K::TerminalSnapshotV2) return true;
      }
      return false;
    }();
    ASSERT_TRUE(got) << "round " << round << ": no snapshot";
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked));
  }
  std::string all;
  for (auto t : waits) all += std::to_string(t.count()) + " ms ";
  std::cout << "[ acks     ] " << GetParam().name << ": snapshot answers after " << all << "\n";
  // Ctrl-C ends the flood; the shell then exits.
  s.type("\x03");
  s.type("exit\r");
  EXPECT_TRUE(s.wait_exit());
}

INSTANTIATE_TEST_SUITE_P(
    Floods, SessionStrandAcks,
    ::testing::Values(
        AckFlood{
            "redraw",
            "perl -e '$s=\"\\e[H\".(\"0123456789abcdefghijklmnopqrstuvwxyz\" x 2 . \"\\r\\n\") x "
            "23; print $s while 1'\r"},
        AckFlood{"yes", "yes 0123456789abcdefghijklmnopqrstuvwxyz\r"}),
    [](const ::testing::TestParamInfo<AckFlood>& flood) { return std::string(flood.param.name); });

TEST(SessionStrandE2e, LongALocalTerminalThatStopsReadingHoldsUpOnlyTheLocalDisplay) {
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  const std::string project_id = hello_resume_and_project_id(s);
  Watch w{s};
  // A burst the terminal never reads, so the program's writes to it wait.
  s.stop_draining();
  s.type("head -c 400000 /dev/zero | tr '\\0' 'z'; echo\r");
  std::this_thread::sleep_for(1s);
  const auto stalled_from = Clock::now();
  ASSERT_TRUE(w.until([&] { return Clock::now() - stalled_from >= 4s; }, 8s));
  s.send(list_directory(project_id, "while-stalled"));
  s.send(PlainMsg{PlainMsg::Heartbeat{}});
  // The terminal stays unread until the test drains it again, so everything below comes while
  // it is stalled; the ceilings only bound a hang.
  ASSERT_TRUE(
      w.until([&] { return w.responses.contains("while-stalled") && !w.heartbeats.empty(); }, 30s))
      << "no answer while the local terminal did not read";
  const auto samples_from = w.statuses.size();
  ASSERT_TRUE(w.until([&] { return w.statuses.size() >= samples_from + 2; }, 30s))
      << "status samples stopped while the local terminal did not read";
  s.start_draining();
  s.type("exit\r");
  EXPECT_TRUE(s.wait_exit());
}

}  // namespace
}  // namespace velomink::e2e
