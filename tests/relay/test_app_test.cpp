/*
 * Runs the test app's link parsing and secure handshake in memory, with no socket opened. Each
 * end's join frame is turned into the announcement a relay would make and handed to the other end,
 * after which both should hold equal keys and can open what the other seals. The refusal tests
 * spoil one side's proof or key and check that no peer or keys are kept. Sealing works only after
 * the app has accepted the CLI's announcement, so the handshake comes first.
 */
#include <gtest/gtest.h>

#include "pairing_fixtures.hpp"
#include "relay/pairing/link.hpp"
#include "relay/pairing/qr.hpp"
#include "relay/secure/secure.hpp"
#include "relay/secure/secure_session.hpp"
#include "support/test_app.hpp"

namespace velomink::test_support {
namespace {

using relay::pairing::GeneratedPairing;
using relay::secure::CliSecureHandshake;

// What the relay announces to the other end of the room for a join.
protocol::OuterFrame announce(const protocol::OuterFrame& join_frame) {
  // Throws std::bad_variant_access for a frame that is not a join. The join's room id is not
  // passed on.
  const auto& j = std::get<protocol::OuterFrame::Join>(join_frame.value);
  return protocol::OuterFrame{
      protocol::OuterFrame::PeerJoined{.role = j.role,
                                       .device_pubkey = j.device_pubkey,
                                       .pairing_token_proof = j.pairing_token_proof,
                                       .connection_salt = j.connection_salt}};
}

struct Pairing {
  GeneratedPairing made;
  std::unique_ptr<CliSecureHandshake> cli;
};

// The relay address only fills the link and is not contacted. Key pair, token and salt are new on
// each call, so two pairings do not accept each other.
Pairing make_pairing() {
  Pairing p{
      relay::pairing::generate_pairing_material("ws://127.0.0.1:1", "shell", base::system_random())
          .value(),
      {}};
  crypto::Bytes32 salt{};
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has a
  // result.
  EXPECT_TRUE(base::fill_random(salt));
  p.cli = std::make_unique<CliSecureHandshake>(
      p.made.material.room_id, p.made.material.token_bytes(), p.made.key_pair, salt);
  return p;
}

TEST(TestAppLink, FoundInWhatThePairingRunPrints) {
  const auto m = relay::pairing::testing::sample_material();
  const std::string printed =
      "Velomink pairing\n\nLogs:\n  /p/.velomink/cli.log\n\nPairing URL:\n  " +
      relay::pairing::pairing_url(m) + "\n\n" + relay::pairing::render_pairing_qr(m).value() + "\n";
  EXPECT_EQ(parse_link_from_terminal_text(printed).value(), m);
  // The escape codes touch the link on both sides with no space between, so the parser has to find
  // where it starts and ends by itself.
  EXPECT_EQ(
      parse_link_from_terminal_text("\x1b[1m" + relay::pairing::pairing_url(m) + "\x1b[0m").value(),
      m);
  EXPECT_FALSE(parse_link_from_terminal_text("no link here"));

  // A log line that merely mentions a pairing URL must not count as a leak; the full printout
  // reports the kinds of secret found, in this order.
  EXPECT_TRUE(pairing_secrets_in("[t] INFO velomink: secure pairing URL:\n", m).empty());
  EXPECT_EQ(pairing_secrets_in(printed, m),
            (std::vector<std::string>{"link", "token", "link prefix"}));
}

TEST(TestAppHandshake, BothEndsDeriveTheSameKeysAndExchangeSealedMessages) {
  Pairing p = make_pairing();
  TestApp app(p.made.material);
  // The result holds an optional: value() rules out an error, and the assertion below rules out a
  // frame that was accepted but gave no keys.
  const auto cli_keys = p.cli->accept_peer_joined(announce(app.join_frame())).value();
  ASSERT_TRUE(cli_keys);
  const auto app_keys =
      app.accept_peer_joined(announce(relay::secure::secure_join_frame(*p.cli))).value();
  ASSERT_TRUE(app_keys);
  EXPECT_EQ(*cli_keys, *app_keys);

  relay::secure::SecureSession cli_out(p.made.material.room_id, *cli_keys);
  relay::secure::SecureSession cli_in(p.made.material.room_id, *cli_keys);
  const protocol::PlainMsg exit_msg{protocol::PlainMsg::ProcessExit{.code = 7}};
  const auto to_app = cli_out.encode_wire(protocol::Direction::CliToApp, exit_msg, 1 << 20).value();
  EXPECT_EQ(app.open(protocol::decode_frame(to_app).value()).value(), exit_msg);

  const protocol::PlainMsg beat{protocol::PlainMsg::Heartbeat{}};
  const auto to_cli = app.seal(beat).value();
  EXPECT_EQ(cli_in.decode(protocol::decode_frame(to_cli).value()).value(), beat);
  // The app does not open its own direction.
  auto again = app.seal(beat).value();
  // A sealed frame of the wrong direction gives an empty result, not an error.
  EXPECT_EQ(app.open(protocol::decode_frame(again).value()).value(), std::nullopt);
}

TEST(TestAppHandshake, WrongProofIsRefusedByTheCli) {
  Pairing p = make_pairing();
  TestAppOptions wrong;
  wrong.proof = AppProof::Wrong;
  TestApp app(p.made.material, wrong);
  const auto r = p.cli->accept_peer_joined(announce(app.join_frame()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid pairing token proof");
  // The refused app must not be remembered as the peer.
  EXPECT_FALSE(p.cli->peer());
}

TEST(TestAppHandshake, AppRefusesACliOtherThanTheLinks) {
  Pairing p = make_pairing();
  Pairing other = make_pairing();
  TestApp app(p.made.material);
  // Another program in the same room: right proof for its own key, but not the scanned key.
  auto impostor = relay::secure::secure_join_frame(*other.cli);
  std::get<protocol::OuterFrame::Join>(impostor.value).room_id = p.made.material.room_id;
  // The key is compared before the proof: this proof comes from the other pairing's token as well,
  // yet the error names the key.
  EXPECT_EQ(app.accept_peer_joined(announce(impostor)).error().message(),
            "test app: peer_joined CLI key differs from the pairing link");
  // The scanned key with a proof made for another token.
  auto forged = announce(relay::secure::secure_join_frame(*p.cli));
  // XOR changes the byte whatever its random value, for example 0x00 to 0x40, where assigning a
  // constant could match by chance. The key stays right, so the check gets as far as the proof.
  std::get<protocol::OuterFrame::PeerJoined>(forged.value).pairing_token_proof->at(5) ^= 0x40;
  EXPECT_EQ(app.accept_peer_joined(forged).error().message(),
            "test app: invalid CLI pairing token proof");
  // Neither refusal may leave keys behind, and without keys sealing fails.
  EXPECT_FALSE(app.keys());
  EXPECT_FALSE(app.seal(protocol::PlainMsg{protocol::PlainMsg::Heartbeat{}}));
  // Frames other than peer_joined are not an answer.
  EXPECT_EQ(app.accept_peer_joined(protocol::OuterFrame{protocol::OuterFrame::Pong{}}).value(),
            std::nullopt);
}

}  // namespace
}  // namespace velomink::test_support
