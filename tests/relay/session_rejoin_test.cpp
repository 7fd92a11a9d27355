// A join during a session: refused joins and other frames change nothing; the same keys keep
// both sealed sessions as they are; new keys reset both to a fresh start.
#include "relay/session/rejoin.hpp"

#include <gtest/gtest.h>

#include "session_input_fixture.hpp"

namespace velomink::relay::session {
namespace {

using namespace testing;

// The three cells that a join during a session works on: an output session, an input session and
// the stored key ring, all begun with the same keys. Each sits in its own Guarded, so the tests
// look inside through with() or get().
struct Cells {
  explicit Cells(const crypto::SessionKeys& keys)
      : output(std::string(kRoom), keys), input(std::string(kRoom), keys), stored(keys) {}
  Guarded<secure::SecureSession> output;
  Guarded<secure::SecureSession> input;
  Guarded<secure::SessionKeyRing> stored;

  // Passes the same cells on every call, so results build on each other: a later join is judged
  // against the keys and counters the earlier one left. A refused join comes back as an error, a
  // frame that is no join as NotJoined.
  base::Result<RejoinOutcome> accept(const secure::CliSecureHandshake& hs,
                                     const OuterFrame& frame) {
    return accept_secure_peer_joined_and_reset_sessions(hs, frame, output, input, stored);
  }
  // Reads the ring only. Whether the two sessions follow it has to be asked of each session.
  crypto::SessionKeys keys() { return stored.get().current(); }
  secure::SecureCounters out_counters() {
    return output.with([](auto& s) { return s.counters(); });
  }
  secure::SecureCounters in_counters() {
    return input.with([](auto& s) { return s.counters(); });
  }
};

TEST(SessionRejoin, OtherFramesAndRefusedJoinsChangeNothing) {
  SessionFixture f;
  Cells cells(f.keys);
  // One sealed heartbeat moves the output counters off their start, so a session wrongly started
  // over would differ from the counters saved next.
  cells.output.with([](auto& s) {
    (void)s.encode_wire(protocol::Direction::CliToApp, PlainMsg{PlainMsg::Heartbeat{}},
                        kFrameLimit);
  });
  const auto before = cells.out_counters();

  test_support::TestAppOptions wrong_proof;
  wrong_proof.proof = test_support::AppProof::Wrong;
  test_support::TestAppOptions as_cli;
  as_cli.role = protocol::Role::Cli;
  test_support::TestApp liar(session_material(), wrong_proof);
  test_support::TestApp impostor(session_material(), as_cli);
  // Begins as a proper app join and loses only its proof, so nothing else can be the reason for
  // the refusal.
  auto no_proof = peer_joined_of(test_support::TestApp(session_material()));
  std::get<OuterFrame::PeerJoined>(no_proof.value).pairing_token_proof.reset();

  struct Case {
    const char* name;
    OuterFrame frame;
    std::optional<std::string> error;  // none: NotJoined
  };
  const Case cases[] = {
      {"ping", OuterFrame{OuterFrame::Ping{}}, std::nullopt},
      {"peer_left_cli", OuterFrame{OuterFrame::PeerLeft{protocol::Role::Cli}}, std::nullopt},
      {"data",
       OuterFrame{OuterFrame::Data{std::string(kRoom), protocol::Direction::AppToCli, 1, {}, {1}}},
       std::nullopt},
      {"wrong_proof", peer_joined_of(liar), "invalid pairing token proof"},
      {"role_cli", peer_joined_of(impostor), "expected app peer, got Cli"},
      {"no_proof", no_proof, "missing pairing token proof"},
  };
  // The cells are shared by all cases and checked after each one, so the case named in the trace
  // is the one that changed something.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = cells.accept(*f.handshake, c.frame);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), *c.error);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, RejoinOutcome::NotJoined);
    }
    EXPECT_EQ(cells.keys(), f.keys);
    EXPECT_EQ(cells.out_counters(), before);
  }
}

TEST(SessionRejoin, SameKeysKeepTheSessionsAndNewKeysStartBothOver) {
  SessionFixture f;
  Cells cells(f.keys);
  // Compression is switched on so that the later reset to off can be seen.
  cells.output.with([](auto& s) {
    s.set_compress(true);
    (void)s.encode_wire(protocol::Direction::CliToApp, PlainMsg{PlainMsg::Heartbeat{}},
                        kFrameLimit);
  });
  const auto frame = decoded(f.sealed(PlainMsg{PlainMsg::Heartbeat{}}));
  ASSERT_TRUE(cells.input.with([&](auto& s) { return s.decode(frame); }));
  const auto out_before = cells.out_counters();
  const auto in_before = cells.in_counters();
  // Both sides must have left the starting counters, or the comparison with fresh counters after
  // the new keys would pass without any reset.
  ASSERT_NE(out_before, secure::SecureCounters{});
  ASSERT_NE(in_before, secure::SecureCounters{});

  auto same = cells.accept(*f.handshake, peer_joined_of(f.app));
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, RejoinOutcome::SameKeys);
  EXPECT_EQ(cells.out_counters(), out_before);
  EXPECT_EQ(cells.in_counters(), in_before);

  // Same session material but another app instance: its proof is accepted, while its keys differ
  // from those of the first app.
  test_support::TestApp reinstalled(session_material());
  auto fresh = cells.accept(*f.handshake, peer_joined_of(reinstalled));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, RejoinOutcome::NewKeys);
  const auto keys = cells.keys();
  EXPECT_NE(keys, f.keys);
  EXPECT_EQ(cells.out_counters(), secure::SecureCounters{});
  EXPECT_EQ(cells.in_counters(), secure::SecureCounters{});
  EXPECT_FALSE(cells.output.with([](auto& s) { return s.compress(); }));
  // New keys in the ring are not enough: both sessions must hold the same ones, and the input
  // session must still belong to the same room.
  EXPECT_EQ(cells.output.with([](auto& s) { return s.keys(); }), keys);
  EXPECT_EQ(cells.input.with([](auto& s) { return s.keys(); }), keys);
  EXPECT_EQ(cells.input.with([](auto& s) { return s.room_id(); }), kRoom);
}

// The relay recorded the first app's join and plays it again after a second app took over:
// the first app's keys are never taken again, so no sequence number is sealed twice under them,
// and its recorded frames stay shut. The second app re-joining with its own keys still resumes.
TEST(SessionRejoin, AReplayedJoinOfReplacedKeysIsRefusedAndNothingRestarts) {
  SessionFixture f;
  Cells cells(f.keys);
  // Kept from before the takeover, so that the replay below uses this very frame.
  const OuterFrame first_join = peer_joined_of(f.app);
  // What the first app sent, recorded by the relay: it opens now.
  const OuterFrame recorded = decoded(f.sealed(SessionFixture::input("a", 1, "rm victim")));
  // Opening it here shows that the recording is sound; its failure at the end then comes from the
  // changed keys, not from a damaged frame.
  ASSERT_TRUE(cells.input.with([&](auto& s) { return s.decode(recorded); }));

  test_support::TestApp second(session_material());
  ASSERT_EQ(cells.accept(*f.handshake, peer_joined_of(second)).value(), RejoinOutcome::NewKeys);
  const crypto::SessionKeys second_keys = cells.keys();
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(cells.output.with([](auto& s) {
      return s.encode_wire(protocol::Direction::CliToApp, PlainMsg{PlainMsg::Heartbeat{}},
                           kFrameLimit);
    }));
  const auto out_before = cells.out_counters();
  const auto in_before = cells.in_counters();

  // Played twice, because the first refusal must not leave anything behind that lets the second
  // one through.
  for (int replay = 0; replay < 2; ++replay) {
    SCOPED_TRACE(replay);
    auto r = cells.accept(*f.handshake, first_join);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid pairing token proof");
    EXPECT_EQ(cells.keys(), second_keys);
    EXPECT_EQ(cells.out_counters(), out_before);
    EXPECT_EQ(cells.in_counters(), in_before);
  }
  // The recorded frame does not open under the keys in use.
  EXPECT_FALSE(
      cells.input.with([&](auto& s) { return s.decode(recorded); }).value_or(std::nullopt));

  auto again = cells.accept(*f.handshake, peer_joined_of(second));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, RejoinOutcome::SameKeys);
  EXPECT_EQ(cells.out_counters(), out_before);
  // The three heartbeats sealed under the second app's keys brought this to 4, and neither the
  // replays nor the re-join moved it back.
  EXPECT_EQ(cells.out_counters().send_seq[0], 4u);
}

}  // namespace
}  // namespace velomink::relay::session
