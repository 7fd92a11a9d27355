// A live session of the real binary whose child prints and reads nothing while the app's input
// waits for it: the session still repairs a relay drop, answers a re-join, and delivers the
// child's exit, however it ends. And a run of erase characters that the child's line discipline
// swallows does not stall the app's input.

#include <signal.h>

#include <fmt/format.h>

#include <regex>

#include "e2e/live_session_support.hpp"

namespace velomink::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Prints a numbered tick every 0.5 s and reads nothing until the file "go" appears in its
// directory (the project). Then, by its argument: "read" reads `want` bytes raw into got.txt and
// exits 0; "exit" prints LAST-OUTPUT and exits 7; "close" prints LAST-OUTPUT, closes its
// terminal, lives 12 s more and exits 3; "ticks" never stops ticking.
constexpr std::string_view kChild = R"(use strict;
my ($end, $want) = @ARGV;
system("stty raw -echo");
$| = 1;
my $i = 0;
sub tick { $i++; print "tick-$i\r\n"; select(undef, undef, undef, 0.5); }
tick() while ($end eq "ticks" || ! -e "go");
if ($end eq "exit") { print "LAST-OUTPUT\r\n"; exit 7; }
if ($end eq "close") {
  print "LAST-OUTPUT\r\n";
  close(STDIN); close(STDOUT); close(STDERR);
  sleep 12;
  exit 3;
}
my $all = "";
while (length($all) < $want) {
  my $n = sysread(STDIN, my $buf, 65536);
  last unless $n;
  $all .= $buf;
}
open(my $out, ">", "got.txt") or die;
binmode $out;
print $out $all;
close $out;
print "READ-DONE\r\n";
system("stty sane");
)";

constexpr int kPastes = 100;
constexpr std::size_t kPasteBytes = 1000;

// Starts the session with the ticking child, ending as `end` says.
void start_child(LiveApp& s, std::string_view end) {
  std::ofstream(s.project / "child.pl") << kChild;
  const auto child = s.project / "child";
  std::ofstream(child) << "#!/bin/sh\nexec perl " << (s.project / "child.pl").string() << " " << end
                       << " " << kPastes * kPasteBytes << "\n";
  std::filesystem::permissions(child, std::filesystem::perms::owner_all);
  ASSERT_NO_FATAL_FAILURE(s.start_target({"shell", "--cmd", child.string()}));
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
}

// One paste, each event its own numbered kilobyte; returns the bytes in order.
std::string paste(LiveApp& s) {
  std::string all;
  for (int i = 1; i <= kPastes; ++i) {
    std::string piece = fmt::format("<{:03}>", i);
    piece.append(kPasteBytes - piece.size(), static_cast<char>('a' + i % 26));
    all += piece;
    s.type(piece);
  }
  return all;
}

// What the app has seen so far of the things these tests look at.
struct Seen {
  std::uint64_t highest_ack = 0;
  int cli_status = 0;
  std::optional<PlainMsg::ProcessExit> exit;
  void note(const PlainMsg& m) {
    if (const auto* a = m.get_if<protocol::InputAckV2>())
      highest_ack = std::max(highest_ack, a->highest_contiguous_input_seq);
    if (m.kind() == K::CliStatus) ++cli_status;
    if (const auto* e = m.get_if<PlainMsg::ProcessExit>()) exit = *e;
  }
};

// Follows the program's messages for `time` or until `done` holds.
bool follow(
    LiveApp& s, Seen& seen, std::chrono::milliseconds time,
    const std::function<bool()>& done = [] { return false; }) {
  return s.until(
      [&](const PlainMsg& m) {
        seen.note(m);
        return done();
      },
      100'000, time);
}

// The highest tick number in `text`, 0 when there is none.
int last_tick(const std::string& text) {
  static const std::regex tick("tick-([0-9]+)");
  int highest = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), tick); it != std::sregex_iterator();
       ++it)
    highest = std::max(highest, std::stoi((*it)[1]));
  return highest;
}

// Pastes and waits until the program has written what the child's terminal takes: the rest waits.
std::string paste_until_pending(LiveApp& s, Seen& seen) {
  const std::string pasted = paste(s);
  follow(s, seen, 2s);
  EXPECT_LT(seen.highest_ack, static_cast<std::uint64_t>(kPastes)) << "nothing waits for the child";
  return pasted;
}

void make_go(LiveApp& s) {
  std::ofstream(s.project / "go") << "go";
}

std::string got_file(LiveApp& s) {
  std::ifstream in(s.project / "got.txt", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The app as it comes back after the program's re-join: hello, then a resume at what it has.
void resume_at_replica(LiveApp& s, const Seen& seen) {
  protocol::HelloV2 hello;
  hello.protocol_versions = {2};
  hello.capabilities = {protocol::Capability::TerminalState, protocol::Capability::SnapshotRecovery,
                        protocol::Capability::ExactlyOnceInput};
  s.send(PlainMsg{hello});
  protocol::ResumeV2 resume;
  resume.terminal_run_id = s.replica.run_id;
  resume.last_applied_state_seq = s.replica.state_seq;
  resume.last_snapshot_id = s.replica.snapshot_id;
  resume.last_input_ack = seen.highest_ack;
  s.send(PlainMsg{resume});
}

TEST(SessionPendingInputE2e,
     ARelayDropWhilePastedInputWaitsIsRepairedAndTheInputArrivesOnceInOrderLong) {
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(start_child(s, "read"));
  ASSERT_TRUE(s.screen_shows("tick-2")) << s.screen();
  Seen seen;
  const std::string pasted = paste_until_pending(s, seen);

  const int at_drop = last_tick(s.local_output());
  s.relay.close_cli();
  // The first attempt of the back-off comes at once; 10 s leave room for two more.
  ASSERT_TRUE(s.relay.wait_for_cli_joins(2, 10s)) << s.session_log();
  resume_at_replica(s, seen);
  // The app resends what was not acknowledged: copies of what still waits.
  for (std::uint64_t seq = seen.highest_ack + 1; seq <= static_cast<std::uint64_t>(kPastes);
       ++seq) {
    protocol::InputEventV2 e;
    e.input_seq = seq;
    e.bytes = bytes_of(pasted.substr((seq - 1) * kPasteBytes, kPasteBytes));
    s.send(PlainMsg{e});
  }
  const int status_before = seen.cli_status;
  EXPECT_TRUE(follow(s, seen, 20s, [&] { return last_tick(s.screen()) >= at_drop + 4; }))
      << "no output after the drop on the app: " << s.screen();
  EXPECT_TRUE(follow(s, seen, 10s, [&] { return seen.cli_status >= status_before + 2; }))
      << "cli_status stopped";

  make_go(s);
  EXPECT_TRUE(follow(s, seen, 30s, [&] { return seen.exit.has_value(); }));
  EXPECT_EQ(seen.highest_ack, static_cast<std::uint64_t>(kPastes));
  const std::string got = got_file(s);
  EXPECT_EQ(got.size(), pasted.size());
  EXPECT_TRUE(got == pasted)
      << "first difference at byte "
      << std::mismatch(got.begin(), got.end(), pasted.begin(), pasted.end()).first - got.begin();
  const auto status = s.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

// How the session ends while app input waits, and what the app must receive then.
struct EndCase {
  std::string name;
  std::string child_end;  // the child's argument
  // What makes the session end, once the paste waits; it may follow the messages meanwhile.
  std::function<void(LiveApp&, Seen&)> end;
  std::optional<std::int32_t> code;  // in process_exit
  std::string last_output;           // the main terminal's last output, on the app's replica
  std::optional<int> velomink_status;
};

TEST(SessionPendingInputE2e, TheChildsEndReachesTheAppWhileInputWaitsLong) {
  const std::vector<EndCase> cases{
      {"the child exits", "exit", [](LiveApp& s, Seen&) { make_go(s); }, 7, "LAST-OUTPUT", 0},
      {"the child closes its terminal and exits 12 s later", "close",
       [](LiveApp& s, Seen& seen) {
         make_go(s);
         ASSERT_TRUE(s.local_shows("LAST-OUTPUT", 10s)) << s.local_output();
         // Meanwhile the session lives on: its status keeps coming, and a relay drop is repaired.
         const int before = seen.cli_status;
         EXPECT_TRUE(follow(s, seen, 8s, [&] { return seen.cli_status >= before + 2; }))
             << "cli_status stopped";
         s.relay.close_cli();
         EXPECT_TRUE(s.relay.wait_for_cli_joins(2, 5s)) << "no re-join after the drop";
         resume_at_replica(s, seen);
       },
       3, "LAST-OUTPUT", 0},
      {"velomink gets SIGTERM", "ticks",
       [](LiveApp& s, Seen&) { ASSERT_EQ(::kill(s.cli->pid(), SIGTERM), 0); }, std::nullopt, "",
       128 + SIGTERM},
  };
  // Each row to its end, whatever an earlier one did.
  const auto run = [](const EndCase& c) {
    LiveApp s;
    ASSERT_NO_FATAL_FAILURE(start_child(s, c.child_end));
    ASSERT_TRUE(s.screen_shows("tick-2")) << s.screen();
    Seen seen;
    paste_until_pending(s, seen);
    ASSERT_NO_FATAL_FAILURE(c.end(s, seen));
    EXPECT_TRUE(follow(s, seen, 30s, [&] { return seen.exit.has_value(); })) << s.session_log();
    ASSERT_TRUE(seen.exit) << "no process_exit";
    EXPECT_EQ(seen.exit->code, c.code);
    const auto status = s.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, c.velomink_status);
    // The last output the child wrote before its end is on the app too.
    const std::string last =
        c.last_output.empty() ? fmt::format("tick-{}", last_tick(s.local_output())) : c.last_output;
    EXPECT_NE(s.screen().find(last), std::string::npos) << last << " not on the app:\n"
                                                        << s.screen();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

TEST(SessionPendingInputE2e, ARejoinWithNewKeysIsAnsweredWhileAWriteWaits) {
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(start_child(s, "read"));
  ASSERT_TRUE(s.screen_shows("tick-2")) << s.screen();
  Seen seen;
  const std::string pasted = paste_until_pending(s, seen);

  ASSERT_NO_FATAL_FAILURE(s.app_leaves());
  s.app.emplace(*s.link);  // another device: a key pair of its own
  ASSERT_TRUE(s.app->connect(s.app_url()));
  ASSERT_TRUE(s.app->wait_for_cli());
  protocol::HelloV2 hello;
  hello.protocol_versions = {2};
  hello.capabilities = {protocol::Capability::TerminalState, protocol::Capability::SnapshotRecovery,
                        protocol::Capability::ExactlyOnceInput};
  s.send(PlainMsg{hello});
  EXPECT_TRUE(s.until([](const PlainMsg& m) { return m.kind() == K::HelloAckV2; }, 1000, 10s))
      << "no hello_ack_v2";
  protocol::ResumeV2 resume;
  resume.input_stream_id = "second-device";
  s.send(PlainMsg{resume});
  s.replica = {};
  EXPECT_TRUE(s.until([](const PlainMsg& m) { return m.kind() == K::ResumeAcceptedV2; }, 1000, 10s))
      << "no resume_accepted_v2";

  // What the first device pasted still reaches the child, once and in order.
  make_go(s);
  EXPECT_TRUE(follow(s, seen, 30s, [&] { return seen.exit.has_value(); }));
  EXPECT_TRUE(got_file(s) == pasted) << got_file(s).size() << " bytes read";
  EXPECT_TRUE(s.wait_exit());
}

// A shell at its prompt reads in canonical mode with DEL as its erase character: the line
// discipline swallows the whole run without waking the writer that waited for room.
TEST(SessionPendingInputE2e,
     SixtyFourKilobytesOfEraseCharactersAreAcknowledgedAndTheNextInputRuns) {
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
  ASSERT_TRUE(s.screen_shows("$")) << s.screen();  // the prompt
  s.type(std::string(65'535, '\x7f'));
  Seen seen;
  EXPECT_TRUE(follow(s, seen, 20s, [&] { return seen.highest_ack >= 1; })) << "never acknowledged";
  s.type("echo af''ter\r");
  EXPECT_TRUE(follow(s, seen, 20s, [&] {
    return seen.highest_ack >= 2 && s.screen().find("\nafter\n") != std::string::npos;
  })) << s.screen();
  s.type("exit\r");
  EXPECT_TRUE(s.wait_exit());
}

}  // namespace
}  // namespace velomink::e2e
