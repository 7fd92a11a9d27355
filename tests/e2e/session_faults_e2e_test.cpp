// A live session of the real binary under faults: a relay that stops reading the program's
// connection, frames the relay makes up, replays, reorders or turns around, and a child that
// floods its terminal with and without the app. The session must keep the child running and
// shown locally, keep its memory bounded, never let a forged frame reach the child, and bring
// the app's replica back to what a fresh snapshot shows.

#include <sys/types.h>

#include <condition_variable>
#include <fstream>
#include <sstream>

#include "crypto/crypto.hpp"
#include "e2e/live_session_support.hpp"

namespace velomink::e2e {
namespace {

namespace fs = std::filesystem;
using protocol::OuterFrame;
using Clock = std::chrono::steady_clock;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string session_log(const LiveApp& s) {
  return read_file(s.project.path() / ".velomink" / "cli.log");
}

// Whether the session log shows `line` after its first `from` bytes (within `limit`).
bool log_shows(const LiveApp& s, std::string_view line, std::chrono::milliseconds limit,
               std::size_t from = 0) {
  return eventually([&] { return session_log(s).find(line, from) != std::string::npos; }, limit);
}

// Whether a process runs under AddressSanitizer: its runtime is mapped.
bool under_asan(pid_t pid) {
  return read_file("/proc/" + std::to_string(pid) + "/maps").find("libasan") != std::string::npos;
}

// The resident memory of a process, sampled every 100 ms on a thread of its own.
class RssPeak {
 public:
  explicit RssPeak(pid_t pid)
      : asan_(under_asan(pid)),
        first_(status_kib(pid, "VmRSS")),
        peak_(first_),
        thread_([this, pid] {
          while (!stop_) {
            peak_ = std::max<std::size_t>(peak_, status_kib(pid, "VmRSS"));
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  ~RssPeak() { stop(); }
  RssPeak(const RssPeak&) = delete;
  RssPeak& operator=(const RssPeak&) = delete;

  // Ends the sampling and checks the bound: 64 MiB resident in all. Under ASan, whose runtime
  // holds some 200 MiB before the session does anything, the bound is on the growth instead.
  void stop_and_check(std::string_view what) {
    stop();
    const double first = static_cast<double>(first_) / 1024.0;
    const double peak = static_cast<double>(peak_.load()) / 1024.0;
    std::cout << "[ memory   ] " << what << ": RSS " << first << " MiB at the start, peak " << peak
              << " MiB" << (asan_ ? " (ASan build)" : "") << "\n";
    if (asan_) {
      EXPECT_LT(peak - first, 64.0) << what;
    } else {
      EXPECT_LT(peak, 64.0) << what;
    }
  }

 private:
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const bool asan_;
  const std::size_t first_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> peak_;
  std::thread thread_;
};

// The local terminal of a flood: what the program shows is read and thrown away (keeping the
// last 64 KiB), as a real terminal would scroll it off, so the test holds none of it.
class LocalScreen {
 public:
  explicit LocalScreen(LiveApp& s)
      : s_(s), thread_([this] {
          while (!stop_) {
            std::string chunk = s_.cli->take_output();
            {
              std::lock_guard lock(mutex_);
              bytes_ += chunk.size();
              tail_ += chunk;
              note_ticks();
              if (tail_.size() > kKeep) tail_.erase(0, tail_.size() - kKeep);
            }
            changed_.notify_all();
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  ~LocalScreen() {
    stop_ = true;
    thread_.join();
  }
  LocalScreen(const LocalScreen&) = delete;
  LocalScreen& operator=(const LocalScreen&) = delete;

  bool shows(std::string_view text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return tail_.find(text) != std::string::npos; });
  }
  // The highest "tick N" line shown so far (0 before the first).
  long latest_tick() {
    std::lock_guard lock(mutex_);
    return latest_tick_;
  }
  bool tick_passes(long n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return latest_tick_ > n; });
  }
  std::uint64_t bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  // The last `n` bytes shown, for a failure's message.
  std::string last(std::size_t n) {
    std::lock_guard lock(mutex_);
    return tail_.substr(tail_.size() - std::min(n, tail_.size()));
  }

 private:
  static constexpr std::size_t kKeep = 64 * 1024;
  void note_ticks() {
    for (auto at = tail_.find("tick "); at != std::string::npos; at = tail_.find("tick ", at + 5)) {
      long n = 0;
      std::size_t i = at + 5;
      while (i < tail_.size() && tail_[i] >= '0' && tail_[i] <= '9')
        n = n * 10 + (tail_[i++] - '0');
      if (i < tail_.size() && tail_[i] == '\n') latest_tick_ = std::max(latest_tick_, n);
    }
  }
  LiveApp& s_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string tail_;
  std::uint64_t bytes_ = 0;
  long latest_tick_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void hello(LiveApp& s) {
  protocol::HelloV2 h;
  h.protocol_versions = {2};
  h.capabilities = {protocol::Capability::TerminalState, protocol::Capability::SnapshotRecovery,
                    protocol::Capability::ExactlyOnceInput, protocol::Capability::CliMetadata};
  s.send(PlainMsg{h});
}

// Applies one message to the app's replica; its scrollback is cut, as an app's would be, so a
// flood does not grow the test.
void apply(LiveApp& s, const PlainMsg& m) {
  if (m.kind() == K::TerminalSnapshotV2 || m.kind() == K::TerminalPatchV2) s.replica.apply(m);
  while (s.replica.scrollback.size() > 4096) s.replica.scrollback.pop_front();
}

// The app resumes from what its replica holds and catches up: afterwards the replica follows
// the program's mirror again. What arrives before the answer was sent before the resume and is
// passed over, as the answer accounts for it.
void resume_from_replica(LiveApp& s) {
  hello(s);
  protocol::ResumeV2 resume;
  resume.terminal_run_id = s.replica.run_id;
  resume.last_applied_state_seq = s.replica.state_seq;
  resume.last_snapshot_id = s.replica.snapshot_id;
  resume.last_input_ack = s.input_seq;
  s.send(PlainMsg{resume});
  const auto deadline = Clock::now() + 60s;
  std::optional<protocol::ResumeAcceptedV2> accepted;
  while (!accepted && Clock::now() < deadline) {
    auto m = s.next();
    ASSERT_TRUE(m) << m.error().one_line();
    if (const auto* a = m->get_if<protocol::ResumeAcceptedV2>()) accepted = *a;
  }
  ASSERT_TRUE(accepted);
  while ((s.replica.state_seq < accepted->target_state_seq || s.replica.needs_snapshot) &&
         Clock::now() < deadline) {
    auto m = s.next();
    ASSERT_TRUE(m) << m.error().one_line();
    apply(s, *m);
  }
  EXPECT_GE(s.replica.state_seq, accepted->target_state_seq);
  EXPECT_FALSE(s.replica.needs_snapshot);
}

// Asks for a fresh snapshot and compares it with the replica, which applies every patch that
// comes before it.
void expect_replica_equals_fresh_snapshot(LiveApp& s) {
  protocol::RequestSnapshotV2 request;
  request.terminal_run_id = s.replica.run_id;
  s.send(PlainMsg{request});
  terminal_core::test::Replica fresh;
  const auto deadline = Clock::now() + 60s;
  while (!fresh.has_snapshot && Clock::now() < deadline) {
    auto m = s.next();
    ASSERT_TRUE(m) << m.error().one_line();
    if (m->kind() == K::TerminalSnapshotV2) {
      fresh.apply(*m);
    } else {
      apply(s, *m);
    }
  }
  ASSERT_TRUE(fresh.has_snapshot);
  EXPECT_FALSE(s.replica.needs_snapshot);
  std::string fresh_screen;
  for (const auto& row : fresh.screen) fresh_screen += terminal_core::test::row_text(row) + "\n";
  EXPECT_EQ(s.screen(), fresh_screen);
  EXPECT_EQ(s.replica.cursor, fresh.cursor);
}

// Sends a heartbeat at most once a second, so the program's silence watchdog keeps still while
// the test is busy elsewhere, as a real app's heartbeats keep it.
struct Heartbeats {
  Clock::time_point last = Clock::now();
  void tick(LiveApp& s) {
    if (Clock::now() - last < 1s) return;
    last = Clock::now();
    EXPECT_TRUE(s.app->send_plain(PlainMsg{PlainMsg::Heartbeat{}}));
  }
  // Waits for `done` (polled every 20 ms), beating meanwhile.
  bool wait(LiveApp& s, const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return eventually(
        [&] {
          tick(s);
          return done();
        },
        limit);
  }
};

// Follows the stream (patches only, as they come) until the replica shows `text`.
bool replica_shows(LiveApp& s, Heartbeats& beats, std::string_view text,
                   std::chrono::milliseconds limit = 30s) {
  const auto deadline = Clock::now() + limit;
  while (s.screen().find(text) == std::string::npos) {
    if (Clock::now() > deadline) return false;
    auto m = s.next();
    if (!m) return false;
    apply(s, *m);
    beats.tick(s);
  }
  return true;
}

// The session log's warnings, for a failure's message.
std::string warnings(const LiveApp& s) {
  std::istringstream log(session_log(s));
  std::string out;
  for (std::string line; std::getline(log, line);) {
    if (line.find("WARN") != std::string::npos || line.find("reconnect") != std::string::npos)
      out += line + "\n";
  }
  return out;
}

// Under ASan the program's own allocator keeps a quarantine of freed memory; these settings
// keep it small enough that what is measured is the program's.
const std::map<std::string, std::optional<std::string>> kMeasuredEnv{
    {"ASAN_OPTIONS", "quarantine_size_mb=8:malloc_context_size=5"}};

TEST(SessionFaultsE2e, LongARelayThatStopsReadingHoldsTheChildBackThenCostsTheAppNotTheChild) {
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start_with(kMeasuredEnv));
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
  LocalScreen local(s);
  RssPeak rss(s.cli->pid());
  Heartbeats beats;

  // Screenfuls of random text with a numbered line between them, until the file "stop" exists.
  s.type(
      "i=0; while [ ! -e stop ]; do i=$((i+1)); echo tick $i; head -c 30000 /dev/urandom | base64 "
      "-w 99; "
      "done; echo flood-''end\r");
  ASSERT_TRUE(local.tick_passes(3, 60s));
  // The app is following: patches of it reach the replica.
  const auto seq_before = s.replica.state_seq;
  ASSERT_TRUE(s.until([&](const PlainMsg&) { return s.replica.state_seq > seq_before; }));

  // A stall shorter than the send limit costs nothing: it holds the child back (its ticks stop
  // once every queue is full), and when the relay reads again all that was sealed arrives. The
  // stall ends once the ticks have stopped, and before the limit in any case: no send can have
  // waited longer than the stall. How soon the queues fill is up to the machine's speed; that
  // the child is held back is checked in the longer stall below, which outlasts the limit.
  s.relay.set_cli_read_paused(true);
  const auto short_stall_from = Clock::now();
  const auto short_stall_ends = short_stall_from + 7s;
  bool held_back_short = false;
  while (!held_back_short && Clock::now() < short_stall_ends)
    held_back_short = !local.tick_passes(local.latest_tick(), 500ms);
  const auto short_stall =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - short_stall_from);
  s.relay.set_cli_read_paused(false);
  std::cout << "[ stall    ] the short stall ended after " << short_stall.count() << " ms, "
            << (held_back_short ? "the child held back" : "its time up") << "\n";
  const auto seq_after_short_stall = s.replica.state_seq;
  ASSERT_TRUE(
      s.until([&](const PlainMsg&) { return s.replica.state_seq > seq_after_short_stall + 20; },
              20000, 120s));
  EXPECT_FALSE(s.replica.needs_snapshot);
  EXPECT_EQ(s.relay.cli_joins().size(), 1u);
  EXPECT_FALSE(log_shows(s, "relay send failed", 0ms)) << session_log(s);

  // A longer one: the app stays in touch (so the program's silence watchdog has no cause to
  // act); the program's sends back up until one waits out its time limit. Every queue behind that
  // send fills while it waits, so the child's ticks stop well before (for the limit less the
  // time the queues take to fill, far more than the half second taken as a stop).
  s.relay.set_cli_read_paused(true);
  const auto paused_at = Clock::now();
  bool held_back = false;
  long last_tick = local.latest_tick();
  auto last_tick_at = Clock::now();
  ASSERT_TRUE(beats.wait(
      s,
      [&] {
        if (const long t = local.latest_tick(); t != last_tick) {
          last_tick = t;
          last_tick_at = Clock::now();
        } else if (Clock::now() - last_tick_at >= 500ms) {
          held_back = true;
        }
        return log_shows(s, "relay send failed: WebSocket send timed out", 0ms);
      },
      90s))
      << warnings(s);
  EXPECT_TRUE(held_back) << "the stall never held the child back";
  const auto gave_up_after =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - paused_at);
  EXPECT_GE(gave_up_after, 10s);
  std::cout << "[ stall    ] the program gave the app up " << gave_up_after.count()
            << " ms after the relay stopped reading\n";

  // The child runs on and the local terminal keeps up with it.
  const long tick = local.latest_tick();
  EXPECT_TRUE(beats.wait(
      s, [&] { return local.latest_tick() > tick + 20; }, 20s))
      << "stuck at tick " << local.latest_tick();

  // The program joins the relay again; the dead connection is dropped without being read.
  EXPECT_TRUE(beats.wait(
      s, [&] { return s.relay.cli_joins().size() >= 2; }, 30s));
  s.relay.drop_paused_cli();
  std::ofstream(s.project / "stop").put('\n');
  ASSERT_TRUE(beats.wait(
      s, [&] { return local.shows("flood-end\n", 0ms); }, 60s));

  // Once the replica shows the prompt after the flood, the mirror holds nothing it has not sent.
  ASSERT_NO_FATAL_FAILURE(resume_from_replica(s));
  EXPECT_TRUE(replica_shows(s, beats, "flood-end\n$")) << s.screen();
  ASSERT_NO_FATAL_FAILURE(expect_replica_equals_fresh_snapshot(s));
  EXPECT_EQ(s.relay.cli_joins().size(), 2u) << "one reconnect";
  if (HasFailure()) std::cout << warnings(s);

  std::cout << "[ stall    ] " << local.bytes() / 1024 << " KiB shown locally\n";
  rss.stop_and_check("relay stall");
  s.type("exit\r");
  EXPECT_TRUE(s.wait_exit());
}

// The app types one line; the sealed frame, as the relay carried it.
base::Bytes type_line(LiveApp& s, std::uint64_t input_seq, std::string_view line) {
  protocol::InputEventV2 e;
  e.input_seq = input_seq;
  e.bytes = bytes_of(std::string(line) + "\r");
  auto frame = s.app->seal(PlainMsg{e});
  EXPECT_TRUE(frame);
  if (!frame) return {};
  EXPECT_TRUE(s.app->send_binary(*frame));
  return *frame;
}

// A data frame in the app's direction that no key sealed.
base::Bytes forged_frame(const LiveApp& s, std::uint64_t seq) {
  base::Bytes ciphertext = bytes_of("BAD forged\r");
  ciphertext.resize(ciphertext.size() + 16, 0x5a);
  return *protocol::encode_frame(OuterFrame{
      OuterFrame::Data{s.app->link().room_id, protocol::Direction::AppToCli, seq,
                       crypto::build_nonce(crypto::Direction::app_to_cli, seq), ciphertext}});
}

TEST(SessionFaultsE2e, FramesTheRelayMakesUpReplaysReordersOrTurnsAroundNeverReachTheChild) {
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
  s.type("cat > typed.txt\r");
  const fs::path typed = s.project / "typed.txt";
  ASSERT_TRUE(eventually([&] { return fs::exists(typed); }, 10s));

  std::string expected;  // what the child must have read, line by line
  base::Bytes last_good;
  auto good = [&](const std::string& line) {
    last_good = type_line(s, ++s.input_seq, line);
    expected += line + "\n";
  };
  good("first");
  ASSERT_TRUE(eventually([&] { return read_file(typed) == expected; }, 10s)) << read_file(typed);

  struct Case {
    const char* name;
    std::function<void()> inject;
    std::string logged;  // the line the program writes for it ("" for none)
    bool reconnects;
  };
  const Case cases[] = {
      {"bytes that are no frame",
       [&] {
         s.relay.send_to_cli(base::Bytes{0xc1, 'B', 'A', 'D', '\r'});
       },
       "skipping malformed relay frame: failed to decode relay frame", false},
      {"a text message", [&] { s.relay.send_to_cli(bytes_of("BAD text\r"), /*text=*/true); }, "",
       false},
      {"a binary message over 1 MiB", [&] { s.relay.send_to_cli(base::Bytes(1048577, 'B')); },
       "skipping malformed relay frame: relay binary frame exceeds 1048576 bytes: 1048577", false},
      {"a delivered frame replayed", [&] { s.relay.send_to_cli(last_good); },
       "skipping relay frame decode error (1): unexpected secure data sequence", false},
      // Dropped without a word: no frame of that direction has ever opened on this side.
      {"the program's own frame sent back",
       [&] { s.relay.send_to_cli(s.relay.cli_messages().back()); }, "", false},
      {"a forged data frame", [&] { s.relay.send_to_cli(forged_frame(s, 1u << 20)); },
       "skipping relay frame decode error (1): ", false},
      {"eight forged frames in a row",
       [&] {
         for (std::uint64_t i = 0; i < 8; ++i) s.relay.send_to_cli(forged_frame(s, (1u << 20) + i));
       },
       "secure input stream desynced; forcing transport reconnect", true},
      {"two inputs swapped",
       [&] {
         // Sealed in order, carried in the other: the later one opens but leaves a gap in the
         // input sequence, the earlier one is then behind the stream.
         const std::uint64_t a = ++s.input_seq;
         const std::uint64_t b = ++s.input_seq;
         protocol::InputEventV2 ea{protocol::default_input_stream_id(), a, bytes_of("swapped-a\r")};
         protocol::InputEventV2 eb{protocol::default_input_stream_id(), b, bytes_of("swapped-b\r")};
         auto fa = s.app->seal(PlainMsg{ea});
         auto fb = s.app->seal(PlainMsg{eb});
         ASSERT_TRUE(fa && fb);
         s.relay.send_to_cli(*fb);
         s.relay.send_to_cli(*fa);
         // The program joins again; the app sends again what was not acknowledged, in order.
         ASSERT_TRUE(s.relay.wait_for_cli_joins(s.relay.cli_joins().size() + 1, 10s));
         type_line(s, a, "swapped-a");
         type_line(s, b, "swapped-b");
         expected += "swapped-a\nswapped-b\n";
       },
       "terminal input sequence gap", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t log_from = session_log(s).size();
    const std::size_t joins = s.relay.cli_joins().size();
    c.inject();
    if (c.reconnects) {
      EXPECT_TRUE(s.relay.wait_for_cli_joins(joins + 1, 10s));
    }
    good(std::string("after ") + c.name);
    EXPECT_TRUE(eventually([&] { return read_file(typed) == expected; }, 10s)) << read_file(typed);
    if (!c.logged.empty()) {
      EXPECT_TRUE(log_shows(s, c.logged, 5s, log_from)) << session_log(s).substr(log_from);
    }
    EXPECT_EQ(s.relay.cli_joins().size(), joins + (c.reconnects ? 1 : 0));
  }

  s.type("\x04");  // end of cat's input
  s.type("exit\r");
  EXPECT_TRUE(s.wait_exit());
  EXPECT_EQ(read_file(typed), expected);
}

// Floods the child's terminal with `bytes` of `yes` lines that fill the width, then a marker.
void flood(LiveApp& s, std::size_t bytes, std::string_view marker) {
  s.type(
      "yes "
      "0123456789abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghij"
      "klm "
      "| head -c " +
      std::to_string(bytes) + "; echo " + std::string(marker.substr(0, 3)) + "''" +
      std::string(marker.substr(3)) + "\r");
}

// With the app the session sends at the pacer's 2 MiB/s, and full-width lines cost some 12
// times their size on the wire: 4 MiB of output keep it at that rate for about 20 s, with every
// queue between the child and the socket full. Without the app nothing is paced: 32 MiB produce
// many times the patch history's 16 MiB bound.
constexpr std::size_t kFloodWithApp = 4u << 20;
constexpr std::size_t kFloodWithoutApp = 32u << 20;

TEST(SessionFaultsE2e, LongAFloodingChildStaysWithinItsMemoryWithAndWithoutTheApp) {
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start_with(kMeasuredEnv));
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
  LocalScreen local(s);
  Heartbeats beats;

  // With the app: it reads everything as it comes.
  {
    RssPeak rss(s.cli->pid());
    const auto started = Clock::now();
    flood(s, kFloodWithApp, "flood-one-done\n");
    while (!local.shows("flood-one-done\n", 0ms)) {
      auto m = s.next();
      ASSERT_TRUE(m) << m.error().one_line();
      apply(s, *m);
      beats.tick(s);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    EXPECT_TRUE(replica_shows(s, beats, "flood-one-done\n$")) << s.screen();
    ASSERT_NO_FATAL_FAILURE(expect_replica_equals_fresh_snapshot(s));
    std::size_t wire = 0;
    for (const auto& m : s.relay.cli_messages()) wire += m.size();
    std::cout << "[ flood    ] with the app: " << kFloodWithApp / 1024 << " KiB of output in "
              << took.count() << " ms, " << wire / 1024 << " KiB sent on the WebSocket\n";
    rss.stop_and_check("flood with the app");
  }

  // Without the app: the relay tells the program it left; the mirror's history alone holds
  // what it produces.
  {
    RssPeak rss(s.cli->pid());
    const auto started = Clock::now();
    s.relay.send_frame_to_cli(OuterFrame{OuterFrame::PeerLeft{protocol::Role::App}});
    flood(s, kFloodWithoutApp, "flood-two-done\n");
    // Some 7 s unloaded; the ceiling only turns a stall into a failure that says where it stood,
    // ahead of the test runner's own time-out.
    const bool done = beats.wait(
        s, [&] { return local.shows("flood-two-done\n", 0ms); }, 150s);
    ASSERT_TRUE(done) << "the second flood's marker was not shown after " << local.bytes()
                      << " bytes on the local terminal; its last ones: " << local.last(300) << "\n"
                      << warnings(s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);

    // The app comes back (the relay passes its join on) and resumes from what it holds.
    const auto join = *s.app->join_frame().get_if<OuterFrame::Join>();
    s.relay.send_frame_to_cli(OuterFrame{OuterFrame::PeerJoined{
        join.role, join.device_pubkey, join.pairing_token_proof, join.connection_salt}});
    ASSERT_NO_FATAL_FAILURE(resume_from_replica(s));
    EXPECT_TRUE(replica_shows(s, beats, "flood-two-done\n$")) << s.screen();
    ASSERT_NO_FATAL_FAILURE(expect_replica_equals_fresh_snapshot(s));
    std::cout << "[ flood    ] without the app: " << kFloodWithoutApp / 1024 << " KiB of output in "
              << took.count() << " ms\n";
    rss.stop_and_check("flood without the app");
  }
  if (HasFailure()) std::cout << warnings(s);
  s.type("exit\r");
  EXPECT_TRUE(s.wait_exit());
}

}  // namespace
}  // namespace velomink::e2e
