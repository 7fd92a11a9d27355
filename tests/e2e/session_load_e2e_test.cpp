// A live session of the real binary under load and at the edges of its transport: the app's
// requests while the child floods its terminal, a relay that keeps an idle link alive with
// WebSocket pings only, an app message whose answer cannot be sealed into one frame, and a relay
// that drops the connection in the middle of a flood.

#include <condition_variable>
#include <fstream>
#include <sstream>

#include "e2e/live_session_support.hpp"

namespace velomink::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using protocol::OuterFrame;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string cli_log(const LiveApp& s) {
  return file_text(s.project.path() / ".velomink" / "cli.log");
}

std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What the program shows on its own terminal, read all the time and cut to its last 64 KiB, as
// a real terminal scrolls a flood off.
class LocalTail {
 public:
  explicit LocalTail(LiveApp& s)
      : s_(s), thread_([this] {
          while (!stop_) {
            std::string chunk = s_.cli->take_output();
            {
              std::lock_guard lock(mutex_);
              tail_ += chunk;
              // Looked for before the tail is cut, so a flood never scrolls it off unseen.
              if (!watched_.empty() && tail_.find(watched_) != std::string::npos) seen_ = true;
              if (tail_.size() > kKeep) tail_.erase(0, tail_.size() - kKeep);
            }
            changed_.notify_all();
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  ~LocalTail() {
    stop_ = true;
    thread_.join();
  }
  LocalTail(const LocalTail&) = delete;
  LocalTail& operator=(const LocalTail&) = delete;

  // Latches once `text` has been shown (from now on).
  void watch(std::string text) {
    std::lock_guard lock(mutex_);
    watched_ = std::move(text);
    seen_ = false;
  }
  bool seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::string tail() {
    std::lock_guard lock(mutex_);
    return tail_;
  }
  bool shows(std::string_view text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return tail_.find(text) != std::string::npos; });
  }

 private:
  static constexpr std::size_t kKeep = 64 * 1024;
  LiveApp& s_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string tail_;
  std::string watched_;
  bool seen_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void send_hello(LiveApp& s) {
  protocol::HelloV2 h;
  h.protocol_versions = {2};
  h.capabilities = {protocol::Capability::TerminalState, protocol::Capability::SnapshotRecovery,
                    protocol::Capability::ExactlyOnceInput, protocol::Capability::CliMetadata};
  s.send(PlainMsg{h});
}

// The app's side of a busy stream: every message is applied to the replica (its scrollback cut
// as an app's would be), and a heartbeat goes out at most once a second, as a real app's keep
// the program's silence watchdog still.
struct Follow {
  LiveApp& s;
  Clock::time_point last_beat = Clock::now();

  void beat() {
    if (Clock::now() - last_beat < 1s) return;
    last_beat = Clock::now();
    EXPECT_TRUE(s.app->send_plain(PlainMsg{PlainMsg::Heartbeat{}}));
  }
  // Reads until a message satisfies `done`; how long that took, or nothing within `limit`.
  std::optional<std::chrono::milliseconds> until(const std::function<bool(const PlainMsg&)>& done,
                                                 std::chrono::milliseconds limit) {
    const auto started = Clock::now();
    while (Clock::now() - started < limit) {
      auto m = s.next();
      if (!m) return std::nullopt;
      if (m->kind() == K::TerminalSnapshotV2 || m->kind() == K::TerminalPatchV2)
        s.replica.apply(*m);
      while (s.replica.scrollback.size() > 4096) s.replica.scrollback.pop_front();
      beat();
      if (done(*m))
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    }
    return std::nullopt;
  }
  // Reads (and beats) for `span`.
  void for_a_while(std::chrono::milliseconds span) {
    const auto end = Clock::now() + span;
    (void)until([&](const PlainMsg&) { return Clock::now() >= end; }, span + 5s);
  }
};

std::string ms(const std::optional<std::chrono::milliseconds>& t) {
  return t ? std::to_string(t->count()) + " ms" : std::string("never");
}

// Writes the flood's screenfuls into the project: rows of random letters, each letter in a colour
// of its own, so each row is new and costs the mirror several times its size on the wire (the
// pacer, not the child, sets the pace, and every queue before it fills).
void write_flood_file(const LiveApp& s) {
  std::ofstream out(s.project / "flood.txt", std::ios::binary);
  std::uint32_t x = 12345;
  for (int line = 0; line < 1000; ++line) {
    out << "rnd:";
    for (int col = 0; col < 90; ++col) {
      x = x * 1664525u + 1013904223u;
      out << "\x1b[3" << static_cast<char>('1' + (x >> 8) % 7) << 'm'
          << static_cast<char>('a' + (x >> 16) % 26);
    }
    out << "\x1b[0m\n";
  }
}

// The flood for `seconds` of the child's time, each round headed by the size the child sees;
// then a marker.
std::string flood_command(int seconds, std::string_view marker) {
  return "e=$(($(date +%s)+" + std::to_string(seconds) +
         ")); while [ $(date +%s) -lt $e ]; do echo sz=$(stty size); cat flood.txt; done; echo " +
         std::string(marker.substr(0, 3)) + "''" + std::string(marker.substr(3)) + "\r";
}

TEST(SessionLoadE2e, LongTheAppsRequestsAreAnsweredWhileTheChildFloodsItsTerminal) {
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
  LocalTail local(s);
  Follow follow{s};

  write_flood_file(s);
  s.type(flood_command(24, "flood-done"));
  ASSERT_TRUE(local.shows("\nrnd:", 10s)) << "the flood never started: " << local.tail();
  follow.for_a_while(3s);

  // The session's first app size: acknowledged at once, applied to the child's terminal.
  protocol::ResizeEventV2 resize;
  resize.resize_seq = 1;
  resize.cols = 80;
  resize.rows = 24;
  local.watch("sz=24 80");
  s.send(PlainMsg{resize});
  // Each answer comes while the flood still runs (its end marker not yet shown): the requests
  // do not wait for the terminal to go quiet.
  const auto in_flood = [&] { return !local.shows("flood-done", 0ms); };
  const auto resized =
      follow.until([](const PlainMsg& m) { return m.kind() == K::ResizeAckV2; }, 20s);
  EXPECT_TRUE(resized && in_flood()) << "resize_ack_v2 after " << ms(resized);

  protocol::RequestSnapshotV2 request;
  request.terminal_run_id = s.replica.run_id;
  s.send(PlainMsg{request});
  const auto snapshot =
      follow.until([](const PlainMsg& m) { return m.kind() == K::TerminalSnapshotV2; }, 20s);
  EXPECT_TRUE(snapshot && in_flood()) << "terminal_snapshot_v2 after " << ms(snapshot);

  send_hello(s);
  protocol::ResumeV2 resume;
  resume.terminal_run_id = s.replica.run_id;
  resume.last_applied_state_seq = s.replica.state_seq;
  resume.last_snapshot_id = s.replica.snapshot_id;
  resume.last_input_ack = s.input_seq;
  s.send(PlainMsg{resume});
  const auto resumed =
      follow.until([](const PlainMsg& m) { return m.kind() == K::ResumeAcceptedV2; }, 20s);
  EXPECT_TRUE(resumed && in_flood()) << "resume_accepted_v2 after " << ms(resumed);
  std::cout << "[ flood    ] resize answered after " << ms(resized) << ", snapshot after "
            << ms(snapshot) << ", resume after " << ms(resumed) << "\n";

  // The child sees the effective size in its next round, while it still floods.
  bool child_saw_size = local.seen();
  const auto size_deadline = Clock::now() + 15s;
  while (!child_saw_size && Clock::now() < size_deadline) {
    follow.for_a_while(500ms);
    child_saw_size = local.seen();
  }
  EXPECT_TRUE(child_saw_size) << "stty size never showed the app's size";
  EXPECT_TRUE(in_flood()) << "the checks must fall inside the flood";

  ASSERT_TRUE(follow.until([&](const PlainMsg&) { return local.shows("flood-done", 0ms); }, 120s))
      << "the flood never ended";
  EXPECT_EQ(s.relay.cli_joins().size(), 1u) << "no reconnect";
  s.type("exit\r");
  EXPECT_TRUE(s.wait_exit());
}

TEST(SessionLoadE2e, LongARelayDropInTheMiddleOfAFloodCostsExactlyOneReconnect) {
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
  LocalTail local(s);
  Follow follow{s};

  write_flood_file(s);
  s.type(flood_command(14, "flood-done"));
  ASSERT_TRUE(local.shows("\nrnd:", 10s)) << "the flood never started: " << local.tail();
  // The program sends at the pacer's rate now, with frames waiting for their turn.
  follow.for_a_while(3s);
  s.relay.close_cli();
  ASSERT_TRUE(s.relay.wait_for_cli_joins(2, 20s));
  // The relay announces the rejoined program to the app and the app to it (same keys): the
  // stream goes on. Whatever was in flight on the dropped connection must not cost a second
  // reconnect.
  follow.for_a_while(8s);
  ASSERT_TRUE(follow.until([&](const PlainMsg&) { return local.shows("flood-done", 0ms); }, 120s))
      << "the flood never ended";
  follow.for_a_while(2s);
  const std::string log = cli_log(s);
  EXPECT_EQ(s.relay.cli_joins().size(), 2u) << log;
  EXPECT_EQ(count_of(log, "reconnected to relay"), 1u) << log;
  s.type("exit\r");
  EXPECT_TRUE(s.wait_exit());
}

TEST(SessionLoadE2e, LongARelayThatSendsOnlyPingsKeepsTheLinkAlive) {
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
  // From now on the app is silent: only the relay's pings reach the program, every 5 s.
  // Nine pings span at least 40 s, longer than the program waits for traffic before it takes
  // the link for dead; the ceiling only bounds a relay whose pings stopped.
  s.relay.start_cli_pings(5s);
  const auto deadline = Clock::now() + 180s;
  while (s.relay.cli_pings() < 9 && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
  const std::string log = cli_log(s);
  EXPECT_GE(s.relay.cli_pings(), 9u);
  EXPECT_EQ(s.relay.cli_joins().size(), 1u) << log;
  EXPECT_EQ(log.find("no relay traffic"), std::string::npos) << log;
  s.type("exit\r");
  EXPECT_TRUE(s.wait_exit());
}

TEST(SessionLoadE2e, AnAppInputWhoseAckCannotBeSealedIsDroppedAndMirroringGoesOn) {
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
  // A stream id of 1 MiB: compressed, the input fits a frame; its acknowledgement, sealed as the
  // program seals (the app offered no compression), does not.
  protocol::InputEventV2 e;
  e.input_stream_id = std::string(1u << 20, 's');
  e.input_seq = 1;
  e.bytes = bytes_of("echo big''-stream-typed\r");
  s.app->set_compress(true);
  s.send(PlainMsg{e});
  EXPECT_TRUE(s.log_shows(
      "dropping outbound input_ack_v2 message: encoded relay frame exceeds 1048576 bytes", 10s))
      << cli_log(s);
  EXPECT_TRUE(s.screen_shows("big-stream-typed")) << s.screen();
  // The session goes on: more output reaches the app, and the child's end is a clean one.
  protocol::InputEventV2 next = e;
  next.input_seq = 2;
  next.bytes = bytes_of("echo still''-mirrored\r");
  s.send(PlainMsg{next});
  EXPECT_TRUE(s.screen_shows("still-mirrored")) << s.screen();
  next.input_seq = 3;
  next.bytes = bytes_of("exit\r");
  s.send(PlainMsg{next});
  const auto status = s.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << s.cli->output();
}

}  // namespace
}  // namespace velomink::e2e
