/*
 * Plays the phone in a pairing against a relay, with blocking calls on one io_context per
 * connection. connect() opens TCP, TLS for wss, then the WebSocket, and sends the join;
 * wait_for_cli() reads until a checked peer_joined yields keys, after which send_plain() and
 * recv_plain() can seal and open messages. Key pair, salt and sealing states live in the app and
 * not in the socket, so close() followed by rejoin() goes on with the same session. The free
 * functions get the pairing link's text out of terminal output or a QR image and search logs for
 * secrets.
 */
#include "support/test_app.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <variant>

#include "base/encoding.hpp"
#include "base/random.hpp"
#include "relay/pairing/link.hpp"

extern char** environ;

namespace velomink::test_support {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The limit seal() gives encode_wire() for one sealed frame; the limit for incoming messages is
// the separate one below.
constexpr std::size_t kMaxFrameBytes = 1'048'576;
constexpr std::size_t kMaxMessageBytes = 16u * 1024u * 1024u;

base::Error beast_error(const beast::error_code& ec, std::string_view what) {
  return base::Error(ec.message()).context(std::string(what));
}

struct WsUrl {
  bool tls = false;
  std::string host, port, target;
};

base::Result<WsUrl> parse_ws_url(std::string_view url) {
  WsUrl u;
  if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else if (url.starts_with("wss://")) {
    u.tls = true;
    url.remove_prefix(6);
  } else {
    return base::fail("test app: not a ws:// or wss:// URL");
  }
  const std::size_t slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  // The last colon splits off the port, so the colons inside "[::1]:9000" stay with the host.
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    u.host = std::string(authority);
    u.port = u.tls ? "443" : "80";
  } else {
    u.host = std::string(authority.substr(0, colon));
    u.port = std::string(authority.substr(colon + 1));
  }
  // Brackets belong to the URL form of an IPv6 address; the resolver wants the bare "::1".
  if (u.host.starts_with('[') && u.host.ends_with(']'))
    u.host = u.host.substr(1, u.host.size() - 2);
  return u;
}

}  // namespace

// The stream refers to both `ioc` and `tls`, so `ws` is declared last and destroyed first. It
// holds monostate until connect() has a TCP connection, even though socket_ is already set by
// then.
struct TestApp::Socket {
  asio::io_context ioc;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  std::variant<std::monostate, websocket::stream<tcp::socket>,
               websocket::stream<asio::ssl::stream<tcp::socket>>>
      ws;

  // Runs `f` on whichever stream is open, so that callers write one generic lambda for ws and wss.
  // Before a stream exists `f` is not called and the result is an error.
  template <class F>
  auto with(F&& f) {
    return std::visit(
        [&](auto& s) -> base::Status {
          if constexpr (std::is_same_v<std::decay_t<decltype(s)>, std::monostate>) {
            return base::fail("test app: not connected");
          } else {
            return f(s);
          }
        },
        ws);
  }
};

base::Result<PairingMaterial> parse_link_from_terminal_text(std::string_view text) {
  const std::size_t at = text.find(relay::pairing::kPairingLinkPrefix);
  if (at == std::string_view::npos) return base::fail("no pairing link in the terminal text");
  std::size_t end = at;
  // Stops at any byte up to 0x20, which covers spaces, line ends and ESC, so "...abc\x1b[0m" ends
  // after "abc". The cast keeps bytes from 0x80 up from comparing as negative and ending the link
  // early.
  while (end < text.size() && static_cast<unsigned char>(text[end]) > 0x20 && text[end] != 0x7F)
    ++end;
  return relay::pairing::parse_pairing_url(text.substr(at, end - at));
}

// The three searches are independent, so one leaked link can add more than one entry.
std::vector<std::string> pairing_secrets_in(std::string_view text,
                                            const PairingMaterial& material) {
  std::vector<std::string> found;
  if (text.find(relay::pairing::pairing_url(material)) != std::string_view::npos)
    found.emplace_back("link");
  if (text.find(base::base64url_encode(material.pairing_token)) != std::string_view::npos)
    found.emplace_back("token");
  if (text.find(relay::pairing::kPairingLinkPrefix) != std::string_view::npos)
    found.emplace_back("link prefix");
  return found;
}

base::Result<std::string> decode_qr_png(const std::filesystem::path& png) {
  int fds[2];
  if (::pipe(fds) != 0) return base::fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in this order in the child: its stdout must become the pipe before the
  // original write end is closed.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY,
                                   0);  // dbus noise
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::string file = png.string();
  std::string a0 = "zbarimg", a1 = "--raw", a2 = "-q";
  char* argv[] = {a0.data(), a1.data(), a2.data(), file.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns its error number and does not set errno, hence the test of `rc`. The
  // argument strings above must outlive this call, as argv points into them.
  const int rc = ::posix_spawnp(&pid, "zbarimg", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return base::fail("failed to start zbarimg");
  }
  std::string out;
  char buf[4096];
  // Reads to the end of the stream before waitpid(), so a child with much output cannot block on a
  // full pipe while we wait for it. The end arrives only because our own copy of the write end is
  // closed above.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return base::fail("zbarimg found no code in " + file);
  // Takes off the one line end printed after the code, so the result compares equal to the encoded
  // text.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Key pair and salt are made once and kept for the object's life, which is what lets rejoin()
// expect the same session keys. A constructor has no Result to return, so missing randomness
// aborts.
TestApp::TestApp(PairingMaterial link, TestAppOptions options)
    : link_(std::move(link)), options_(std::move(options)), key_pair_(crypto::KeyPair::generate()) {
  if (!base::fill_random(salt_)) std::abort();
}

// Defined here because deleting the unique_ptr's Socket needs the complete type.
TestApp::~TestApp() {
  close();
}

protocol::OuterFrame TestApp::join_frame() const {
  const base::Bytes token = link_.token_bytes();
  // The proof is made for the app role even when options_.role puts another role in the frame.
  crypto::Bytes32 proof = crypto::pairing_token_proof(
      token, base::as_bytes(link_.room_id), crypto::Role::app, key_pair_.public_key, salt_);
  // Flipping one bit, 0xA4 to 0xA5 say, keeps the proof's size, so the frame still encodes and
  // only the proof's value is wrong.
  if (options_.proof == AppProof::Wrong) proof[0] ^= 0x01;
  return protocol::OuterFrame{protocol::OuterFrame::Join{
      .room_id = link_.room_id,
      .role = options_.role,
      .device_pubkey = key_pair_.public_key,
      .pairing_token_proof = proof,
      .relay_admission = std::nullopt,
      .connection_salt = salt_,
      .supports_join_accepted = true,
      .app_join_intent = options_.intent,
  }};
}

// Has three outcomes: an empty optional for a frame other than peer_joined, an error for a
// peer_joined that fails a check, and the keys otherwise. It is const so that rejoin() can compare
// keys without touching the session in use.
base::Result<std::optional<crypto::SessionKeys>> TestApp::derive_keys(
    const protocol::OuterFrame& frame) const {
  using Out = std::optional<crypto::SessionKeys>;
  const auto* joined = frame.get_if<protocol::OuterFrame::PeerJoined>();
  if (joined == nullptr) return Out();
  if (joined->role != protocol::Role::Cli)
    return base::fail("test app: peer_joined is not the CLI");
  // The relay could announce any key: only the one the user scanned is the program's.
  if (joined->device_pubkey != link_.cli_public_key)
    return base::fail("test app: peer_joined CLI key differs from the pairing link");
  if (!joined->pairing_token_proof || !joined->connection_salt)
    return base::fail("test app: peer_joined lacks proof or salt");
  const base::Bytes token = link_.token_bytes();
  const base::ByteView room = base::as_bytes(link_.room_id);
  if (!crypto::verify_pairing_token_proof(token, room, crypto::Role::cli, joined->device_pubkey,
                                          *joined->connection_salt, *joined->pairing_token_proof))
    return base::fail("test app: invalid CLI pairing token proof");
  auto keys = crypto::derive_session_keys({.room_id = room,
                                           .own_secret = key_pair_.secret,
                                           .peer_public_key = joined->device_pubkey,
                                           .cli_public_key = joined->device_pubkey,
                                           .app_public_key = key_pair_.public_key,
                                           .pairing_token_sha256 = crypto::sha256(token),
                                           .cli_connection_salt = *joined->connection_salt,
                                           .app_connection_salt = salt_});
  if (!keys) return base::fail(crypto::to_error(keys.error()));
  return Out(*keys);
}

// Starts a fresh session: both sealing states are replaced and the sequence number returns to 0.
// Calling it again in mid-session would lose their progress, which is why rejoin() uses
// derive_keys().
base::Result<std::optional<crypto::SessionKeys>> TestApp::accept_peer_joined(
    const protocol::OuterFrame& frame) {
  auto keys = VM_TRY(derive_keys(frame));
  if (!keys) return keys;
  keys_ = *keys;
  sender_.emplace(link_.room_id, *keys, protocol::Role::App);
  receiver_.emplace(link_.room_id, *keys, protocol::Role::App);
  last_opened_seq_ = 0;
  return keys;
}

base::Result<base::Bytes> TestApp::seal(const protocol::PlainMsg& msg) {
  if (!sender_) return base::fail("test app: no session keys yet");
  return sender_->encode_wire(protocol::Direction::AppToCli, msg, kMaxFrameBytes);
}

base::Result<std::optional<protocol::PlainMsg>> TestApp::open(const protocol::OuterFrame& frame) {
  if (!receiver_) return base::fail("test app: no session keys yet");
  auto msg = VM_TRY(receiver_->decode(frame));
  // Relies on decode() giving a message only for a Data frame, since the pointer is not checked.
  if (msg) last_opened_seq_ = frame.get_if<protocol::OuterFrame::Data>()->seq;
  return msg;
}

// Drops any earlier socket first but leaves keys and sealing states alone. An error after this
// point leaves socket_ set, and the next connect() or close() clears it.
base::Status TestApp::connect(const std::string& ws_url) {
  close();
  const WsUrl url = VM_TRY(parse_ws_url(ws_url));
  socket_ = std::make_unique<Socket>();
  Socket& s = *socket_;
  beast::error_code ec;
  tcp::resolver resolver(s.ioc);
  const auto endpoints = resolver.resolve(url.host, url.port, ec);
  if (ec) return base::fail(beast_error(ec, "test app: resolve failed"));
  tcp::socket sock(s.ioc);
  asio::connect(sock, endpoints, ec);
  if (ec) return base::fail(beast_error(ec, "test app: connect failed"));
  boost::system::error_code nodelay_ec;
  sock.set_option(tcp::no_delay(true), nodelay_ec);
  const auto ms = options_.io_timeout.count();
  // Splits the milliseconds into whole seconds and the rest in microseconds: 2500 ms becomes 2 s
  // and 500000 us, as tv_usec must stay below one million.
  timeval tv{.tv_sec = static_cast<time_t>(ms / 1000),
             .tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const std::string host_header = url.host + ":" + url.port;
  if (!url.tls) {
    auto& ws = s.ws.emplace<websocket::stream<tcp::socket>>(std::move(sock));
    ws.read_message_max(kMaxMessageBytes);
    ws.handshake(host_header, url.target, ec);
    if (ec) return base::fail(beast_error(ec, "test app: WebSocket handshake failed"));
    // Makes later writes binary messages; TestRelay ignores text ones, so a join sent as text
    // would go unseen.
    ws.binary(true);
  } else {
    // Set on the context before the stream below is built, because an SSL object takes its verify
    // mode from the context when it is created.
    s.tls.set_verify_mode(asio::ssl::verify_peer);
    // No other root is loaded here, so without ca_pem no relay certificate can be verified and the
    // handshake fails.
    if (!options_.ca_pem.empty()) {
      s.tls.add_certificate_authority(asio::buffer(options_.ca_pem), ec);
      if (ec) return base::fail(beast_error(ec, "test app: bad CA"));
    }
    auto& ws =
        s.ws.emplace<websocket::stream<asio::ssl::stream<tcp::socket>>>(std::move(sock), s.tls);
    auto& tls = ws.next_layer();
    // The server name travels in the client's first TLS message, so it must be set before the
    // handshake. The callback below then checks the certificate against the same host.
    if (SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str()) != 1)
      return base::fail("test app: SNI failed");
    tls.set_verify_callback(asio::ssl::host_name_verification(url.host));
    tls.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return base::fail(beast_error(ec, "test app: TLS handshake failed"));
    ws.read_message_max(kMaxMessageBytes);
    ws.handshake(host_header, url.target, ec);
    if (ec) return base::fail(beast_error(ec, "test app: WebSocket handshake failed"));
    ws.binary(true);
  }
  // The join has to be the first message: TestRelay answers anything else with "expected join
  // frame".
  return send_frame(join_frame());
}

base::Status TestApp::send_frame(const protocol::OuterFrame& frame) {
  auto bytes = protocol::encode_frame(frame);
  if (!bytes) return base::fail("test app: frame does not encode");
  return send_binary(*bytes);
}

// Sends the bytes as they are, without checking that they form a frame, so a test can also send
// malformed ones.
base::Status TestApp::send_binary(base::ByteView bytes) {
  if (!socket_) return base::fail("test app: not connected");
  return socket_->with([&](auto& ws) -> base::Status {
    beast::error_code ec;
    ws.write(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec) return base::fail(beast_error(ec, "test app: send failed"));
    return {};
  });
}

base::Result<protocol::OuterFrame> TestApp::recv_frame() {
  if (!socket_) return base::fail("test app: not connected");
  // Carries the frame out of the lambda, which can return only a Status. It is set whenever that
  // Status is a success.
  std::optional<protocol::OuterFrame> out;
  Socket& s = *socket_;
  auto st = s.with([&](auto& ws) -> base::Status {
    for (;;) {
      // A new buffer for each read, so the bytes of a skipped text message do not end up in front
      // of the next frame.
      beast::flat_buffer buffer;
      // Asio's blocking read waits on its own after SO_RCVTIMEO expires: the time-out is the
      // io_context's. A read that times out is cancelled, which leaves the stream unusable.
      std::optional<beast::error_code> done;
      ws.async_read(buffer, [&](beast::error_code ec, std::size_t) { done = ec; });
      // An io_context that has run out of work stays stopped, and run_for() would return at once
      // without the restart. The time-out counts per message, so a skipped text message starts it
      // anew.
      s.ioc.restart();
      s.ioc.run_for(options_.io_timeout);
      if (!done) {
        beast::get_lowest_layer(ws).cancel();
        s.ioc.restart();
        // Runs until the cancelled read's handler has been called, since that handler refers to
        // `buffer` and `done`, which die on return.
        s.ioc.run();
        return base::fail("test app: receive timed out");
      }
      if (*done) return base::fail(beast_error(*done, "test app: receive failed"));
      if (ws.got_text()) continue;
      const auto data = buffer.cdata();
      auto frame = protocol::decode_frame(std::span<const std::uint8_t>(
          static_cast<const std::uint8_t*>(data.data()), data.size()));
      if (!frame) return base::fail("test app: relay frame does not decode");
      out = std::move(*frame);
      return {};
    }
  });
  if (!st) return std::unexpected(std::move(st).error());
  return std::move(*out);
}

// There is no overall deadline, only the time-out of each receive. A peer_joined that fails its
// checks ends the wait with an error and is not skipped.
base::Status TestApp::wait_for_cli() {
  for (;;) {
    const auto frame = VM_TRY(recv_frame());
    if (const auto* e = frame.get_if<protocol::OuterFrame::Error>())
      return base::fail("test app: relay error: " + e->message);
    if (VM_TRY(accept_peer_joined(frame))) return {};
  }
}

// Only compares the new keys with the stored ones and never rebuilds sender_ or receiver_, so
// their states carry over to the new connection.
base::Status TestApp::rejoin(const std::string& ws_url) {
  if (!keys_) return base::fail("test app: rejoin before a first join");
  VM_TRY_VOID(connect(ws_url));
  for (;;) {
    const auto frame = VM_TRY(recv_frame());
    if (const auto* e = frame.get_if<protocol::OuterFrame::Error>())
      return base::fail("test app: relay error: " + e->message);
    const auto keys = VM_TRY(derive_keys(frame));
    if (!keys) continue;
    if (*keys != *keys_) return base::fail("test app: the CLI derived other keys on rejoin");
    return {};
  }
}

base::Status TestApp::send_plain(const protocol::PlainMsg& msg) {
  const auto bytes = VM_TRY(seal(msg));
  return send_binary(bytes);
}

// Passes over frames for which open() gives no message; an error from either step ends the loop.
base::Result<protocol::PlainMsg> TestApp::recv_plain() {
  for (;;) {
    const auto frame = VM_TRY(recv_frame());
    if (auto msg = VM_TRY(open(frame))) return std::move(*msg);
  }
}

// Can be called repeatedly. The result of the closing handshake is dropped because the connection
// may already be gone; keys and sealing states stay for rejoin().
void TestApp::close() {
  if (!socket_) return;
  [[maybe_unused]] auto st = socket_->with([](auto& ws) -> base::Status {
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
    return {};
  });
  socket_.reset();
}

}  // namespace velomink::test_support
