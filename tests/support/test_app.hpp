#pragma once
// The test app: the phone's side of a pairing, for tests. It reads the pairing link (from the
// program's terminal text or, through the zbarimg program, from the QR PNG), builds its own
// join (valid or wrong proof), checks the CLI of `peer_joined` against the link, derives the
// session keys and seals and opens PlainMsg values. connect() joins a room over WebSocket
// (ws or wss); Beast stays inside test_app.cpp.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "crypto/crypto.hpp"
#include "protocol/frame.hpp"
#include "protocol/plain_msg.hpp"
#include "relay/pairing/material.hpp"
#include "relay/secure/secure_session.hpp"

namespace velomink::test_support {

using relay::pairing::PairingMaterial;

// The first pairing link in `text` (from "velomink://pair?" to the next white space or
// escape), parsed.
base::Result<PairingMaterial> parse_link_from_terminal_text(std::string_view text);
// The text of the QR code in a PNG, read with `zbarimg --raw -q`.
base::Result<std::string> decode_qr_png(const std::filesystem::path& png);

// Which secrets of a pairing appear in `text` (a session log): "link", "token" (its base64url
// form) or "link prefix" (any pairing link at all). Empty when none does.
std::vector<std::string> pairing_secrets_in(std::string_view text, const PairingMaterial& material);

enum class AppProof : std::uint8_t { Valid, Wrong };

struct TestAppOptions {
  AppProof proof = AppProof::Valid;
  // The app's role in the join frame (a wrong role is one of the relay's fault cases).
  protocol::Role role = protocol::Role::App;
  protocol::AppJoinIntent intent = protocol::AppJoinIntent::Takeover;
  // PEM text of the CA that a wss relay's certificate must chain to.
  std::string ca_pem;
  std::chrono::milliseconds io_timeout{5000};
};

class TestApp {
 public:
  explicit TestApp(PairingMaterial link, TestAppOptions options = {});
  ~TestApp();
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;

  [[nodiscard]] const PairingMaterial& link() const { return link_; }
  [[nodiscard]] const crypto::KeyPair& key_pair() const { return key_pair_; }
  [[nodiscard]] crypto::Bytes32 connection_salt() const { return salt_; }

  // The app's join: role, key, proof (a wrong one when asked), its salt.
  [[nodiscard]] protocol::OuterFrame join_frame() const;
  // From the CLI's `peer_joined`: role cli, the public key of the link (not any other), the
  // CLI's proof right for that key and salt; then the session keys. Other frames: nothing.
  base::Result<std::optional<crypto::SessionKeys>> accept_peer_joined(
      const protocol::OuterFrame& frame);
  [[nodiscard]] const std::optional<crypto::SessionKeys>& keys() const { return keys_; }

  // Sealing app_to_cli and opening cli_to_app once keys exist.
  base::Result<base::Bytes> seal(const protocol::PlainMsg& msg);
  base::Result<std::optional<protocol::PlainMsg>> open(const protocol::OuterFrame& frame);

  // WebSocket: `ws_url` is ws://host:port/ws?room_id=..&role=app (or wss://). connect()
  // sends the join frame as the first binary message.
  base::Status connect(const std::string& ws_url);
  base::Status send_frame(const protocol::OuterFrame& frame);
  base::Status send_binary(base::ByteView bytes);
  // The next binary message decoded as a frame (text messages are skipped); an error on
  // close, time-out or a frame that does not decode.
  base::Result<protocol::OuterFrame> recv_frame();
  // Reads frames until `peer_joined` of the CLI has been accepted (frames before it are
  // dropped); the keys then exist.
  base::Status wait_for_cli();
  // Joins the room again with the same key pair and salt (after close() or a lost connection)
  // and reads frames until the CLI's `peer_joined`: the keys it gives must be the ones in use,
  // and both sealing states go on where they were (the session continues). An error when the
  // keys differ. A new key pair is a new TestApp.
  base::Status rejoin(const std::string& ws_url);
  // The sequence number of the last data frame opened since the keys were set (0 before one).
  [[nodiscard]] std::uint64_t last_opened_seq() const { return last_opened_seq_; }
  // Whether what the app seals is compressed (as an app that offers compression may).
  void set_compress(bool on) {
    if (sender_) sender_->set_compress(on);
  }
  // Seals and sends; receives and opens the next data frame.
  base::Status send_plain(const protocol::PlainMsg& msg);
  base::Result<protocol::PlainMsg> recv_plain();
  void close();

 private:
  // The keys of the CLI's `peer_joined` (checked as accept_peer_joined says); nothing is kept.
  base::Result<std::optional<crypto::SessionKeys>> derive_keys(
      const protocol::OuterFrame& frame) const;
  struct Socket;
  PairingMaterial link_;
  TestAppOptions options_;
  crypto::KeyPair key_pair_;
  crypto::Bytes32 salt_{};
  std::optional<crypto::SessionKeys> keys_;
  std::optional<relay::secure::SecureSession> sender_;
  std::optional<relay::secure::SecureSession> receiver_;
  std::unique_ptr<Socket> socket_;
  std::uint64_t last_opened_seq_ = 0;
};

}  // namespace velomink::test_support
