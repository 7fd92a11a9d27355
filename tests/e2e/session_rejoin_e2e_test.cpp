// The app comes back during a live session of the real binary: with the same keys the session
// simply goes on (no hello or resume, input numbering and the mirror continue), a join without a
// valid proof changes nothing; with a new key pair both sealed directions start again at 1.
// And a flood of numbered input from the app is applied exactly once, in order.

#include <fmt/format.h>

#include "e2e/live_session_support.hpp"

namespace velomink::e2e {
namespace {

std::optional<PlainMsg> wait_kind(LiveApp& s, K kind, int limit = 400) {
  std::optional<PlainMsg> got;
  s.until(
      [&](const PlainMsg& m) {
        if (m.kind() == kind) got = m;
        return got.has_value();
      },
      limit);
  return got;
}

// Until the program has acknowledged input up to `seq` on `stream` (an acknowledgement comes as
// soon as the keys are written, so it may come before or after their echo).
bool acked(LiveApp& s, std::string_view stream, std::uint64_t seq, int limit = 400,
           std::chrono::milliseconds time_limit = 30s) {
  return s.until(
      [&](const PlainMsg& m) {
        const auto* ack = m.get_if<protocol::InputAckV2>();
        return ack != nullptr && ack->input_stream_id == stream &&
               ack->highest_contiguous_input_seq >= seq;
      },
      limit, time_limit);
}

// Until both that acknowledgement and `text` on the replica's screen have come.
bool applied(LiveApp& s, std::string_view stream, std::uint64_t seq, std::string_view text) {
  bool ack = false;
  return s.until([&](const PlainMsg& m) {
    const auto* a = m.get_if<protocol::InputAckV2>();
    if (a != nullptr && a->input_stream_id == stream && a->highest_contiguous_input_seq >= seq)
      ack = true;
    return ack && s.screen().find(text) != std::string::npos;
  });
}

TEST(SessionRejoinE2e, TheAppRejoiningWithTheSameKeysContinuesTheSession) {
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
  s.type("echo fi''rst\r");
  // Up to the next prompt: output the program sends while the app is away is lost to it.
  ASSERT_TRUE(applied(s, "legacy", 1, "\nfirst\n$")) << s.screen();
  const std::uint64_t opened_before = s.app->last_opened_seq();

  ASSERT_NO_FATAL_FAILURE(s.app_leaves());
  ASSERT_TRUE(s.app->rejoin(s.app_url()));

  // Neither hello nor resume: the next input is number 2 and is applied, the program's output
  // goes on in the same sealed sequence and the patches follow the replica's state.
  s.type("echo sec''ond\r");
  EXPECT_TRUE(applied(s, "legacy", 2, "\nsecond\n")) << s.screen();
  EXPECT_FALSE(s.replica.needs_snapshot);
  EXPECT_GT(s.app->last_opened_seq(), opened_before);

  // A join the relay announces with a proof that does not hold (someone without the pairing
  // token) is refused: the keys stay, and so does the session.
  test_support::TestAppOptions wrong_proof;
  wrong_proof.proof = test_support::AppProof::Wrong;
  test_support::TestApp impostor(*s.link, wrong_proof);
  const auto join = *impostor.join_frame().get_if<protocol::OuterFrame::Join>();
  ASSERT_TRUE(s.app->send_frame(protocol::OuterFrame{protocol::OuterFrame::PeerJoined{
      join.role, join.device_pubkey, join.pairing_token_proof, join.connection_salt}}));
  EXPECT_TRUE(s.log_shows("skipping relay frame decode error (1): ")) << s.session_log();
  s.type("echo th''ird\r");
  EXPECT_TRUE(applied(s, "legacy", 3, "\nthird\n")) << s.screen();

  s.type("exit 0\r");
  EXPECT_TRUE(wait_kind(s, K::ProcessExit));
  EXPECT_TRUE(s.wait_exit());
}

TEST(SessionRejoinE2e, ANewAppKeyPairRestartsBothSealedDirectionsAtOne) {
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
  s.type("echo fi''rst\r");
  ASSERT_TRUE(applied(s, "legacy", 1, "\nfirst\n")) << s.screen();
  ASSERT_GT(s.app->last_opened_seq(), 1u);

  ASSERT_NO_FATAL_FAILURE(s.app_leaves());
  s.app.emplace(*s.link);  // another device: a key pair of its own
  ASSERT_TRUE(s.app->connect(s.app_url()));
  ASSERT_TRUE(s.app->wait_for_cli());

  // Its first sealed frame is number 1 and opens; the program's first answer is number 1 too.
  protocol::HelloV2 hello;
  hello.protocol_versions = {2};
  hello.capabilities = {protocol::Capability::TerminalState, protocol::Capability::SnapshotRecovery,
                        protocol::Capability::ExactlyOnceInput};
  s.send(PlainMsg{hello});
  auto first = s.next();
  ASSERT_TRUE(first) << first.error().one_line();
  EXPECT_EQ(s.app->last_opened_seq(), 1u) << first->kind_name();

  // The new app must resume before the mirror flows again; its input stream starts at 1.
  protocol::ResumeV2 resume;
  resume.input_stream_id = "second-device";
  s.send(PlainMsg{resume});
  s.replica = {};
  ASSERT_TRUE(wait_kind(s, K::TerminalSnapshotV2));  // applied to the emptied replica
  protocol::InputEventV2 e;
  e.input_stream_id = "second-device";
  e.input_seq = 1;
  e.bytes = bytes_of("echo sec''ond\r");
  s.send(PlainMsg{e});
  EXPECT_TRUE(applied(s, "second-device", 1, "\nsecond\n")) << s.screen();

  e.input_seq = 2;
  e.bytes = bytes_of("exit 0\r");
  s.send(PlainMsg{e});
  EXPECT_TRUE(wait_kind(s, K::ProcessExit));
  EXPECT_TRUE(s.wait_exit());
}

TEST(SessionRejoinE2e, TenThousandInputsFromTheAppAreAppliedOnceInOrderLong) {
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
  // No echo, so that the child's output stays small; the marker is printed only once cat runs.
  s.type("stty -echo; echo RE''ADY; cat > flood.txt\r");
  ASSERT_TRUE(s.screen_shows("\nREADY\n")) << s.screen();

  constexpr int kInputs = 10'000;
  std::string expected;
  for (int i = 1; i <= kInputs; ++i) {
    const std::string line = fmt::format("{:05}\n", i);
    expected += line;
    s.type(line);
  }
  ASSERT_TRUE(acked(s, "legacy", kInputs + 1, 4 * kInputs, 180s));  // a flood: more time
  s.type("\x04");                                                   // end of cat's input
  const auto file = s.project / "flood.txt";
  std::string got;
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(file, std::ios::binary);
    got.assign(std::istreambuf_iterator<char>(in), {});
    if (got.size() >= expected.size()) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected)
      << "first difference at byte "
      << std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first -
             got.begin();

  s.type("exit 0\r");
  EXPECT_TRUE(wait_kind(s, K::ProcessExit));
  EXPECT_TRUE(s.wait_exit());
}

}  // namespace
}  // namespace velomink::e2e
