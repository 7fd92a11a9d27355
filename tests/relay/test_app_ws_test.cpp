// The test app's WebSocket side against a one-connection room stand-in on 127.0.0.1.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include <gtest/gtest.h>

#include "relay/secure/secure.hpp"
#include "relay/secure/secure_session.hpp"
#include "support/test_app.hpp"

namespace velomink::test_support {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A flat_buffer keeps its bytes in one contiguous block, so a single span covers the whole
// message.
protocol::OuterFrame decode(const beast::flat_buffer& b) {
  const auto d = b.cdata();
  return protocol::decode_frame(
             std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(d.data()), d.size()))
      .value();
}

// The server thread plays both relay and CLI. It takes the app's join, derives the CLI's keys,
// announces the CLI, reads one sealed message and answers with another. The main thread follows
// the same order, so a step moved on one side leaves both waiting.
TEST(TestAppWebSocket, JoinsWaitsForTheCliAndExchangesSealedMessages) {
  auto made =
      relay::pairing::generate_pairing_material("ws://x", "shell", base::system_random()).value();
  crypto::Bytes32 salt{};
  ASSERT_TRUE(base::fill_random(salt));
  relay::secure::CliSecureHandshake cli(made.material.room_id, made.material.token_bytes(),
                                        made.key_pair, salt);

  asio::io_context ioc;
  // Port 0 lets the system pick a free port. The constructor already listens, so the app can
  // connect even before the thread reaches accept.
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  // The server thread writes these three without a lock; they may be read here only after join().
  std::string seen_target;
  std::optional<protocol::PlainMsg> cli_got;
  std::string server_error;

  std::thread server([&] {
    // An exception leaving a thread would end the whole test program, so it is kept as text and
    // checked after the join.
    try {
      tcp::socket sock(ioc);
      acceptor.accept(sock);
      websocket::stream<tcp::socket> ws(std::move(sock));
      websocket::request_type req;
      beast::flat_buffer hb;
      // The upgrade request is read by hand so its target can be recorded, then passed to
      // accept(), which finishes the handshake without reading it again.
      beast::http::read(ws.next_layer(), hb, req);
      seen_target = std::string(req.target());
      ws.accept(req);
      ws.binary(true);
      beast::flat_buffer b;
      ws.read(b);  // the app's join
      const auto join = std::get<protocol::OuterFrame::Join>(decode(b).value);
      protocol::OuterFrame app_joined{
          protocol::OuterFrame::PeerJoined{.role = join.role,
                                           .device_pubkey = join.device_pubkey,
                                           .pairing_token_proof = join.pairing_token_proof,
                                           .connection_salt = join.connection_salt}};
      // The keys depend on the app's join, so this has to follow the read above.
      const auto keys = cli.accept_peer_joined(app_joined).value().value();
      // Noise before the answer: a text message and a pong are skipped.
      ws.text(true);
      ws.write(asio::buffer(std::string("hello")));
      // The text or binary setting sticks to the stream, so it is switched back before frames are
      // sent.
      ws.binary(true);
      const auto pong =
          protocol::encode_frame(protocol::OuterFrame{protocol::OuterFrame::Pong{}}).value();
      ws.write(asio::buffer(pong));
      // Kept in a named variable because `cj` refers into it.
      const auto cli_join = relay::secure::secure_join_frame(cli);
      const auto& cj = std::get<protocol::OuterFrame::Join>(cli_join.value);
      const auto announce =
          protocol::encode_frame(protocol::OuterFrame{protocol::OuterFrame::PeerJoined{
                                     .role = cj.role,
                                     .device_pubkey = cj.device_pubkey,
                                     .pairing_token_proof = cj.pairing_token_proof,
                                     .connection_salt = cj.connection_salt}})
              .value();
      ws.write(asio::buffer(announce));
      relay::secure::SecureSession out(made.material.room_id, keys),
          in(made.material.room_id, keys);
      // read() appends to the buffer. Without the clear, the join would still stand in front of
      // the sealed message when it is decoded.
      b.clear();
      ws.read(b);
      cli_got = in.decode(decode(b)).value();
      const auto sealed =
          out.encode_wire(protocol::Direction::CliToApp,
                          protocol::PlainMsg{protocol::PlainMsg::ProcessExit{.code = 3}}, 1 << 20)
              .value();
      ws.write(asio::buffer(sealed));
      b.clear();
      beast::error_code ec;
      // A close is reported as an error; taking it in `ec` keeps an orderly end out of
      // `server_error`. The read also lets the stream answer the app's close.
      ws.read(b, ec);  // the app's close
    } catch (const std::exception& e) {
      server_error = e.what();
    }
  });

  TestApp app(made.material);
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) +
                          "/ws?room_id=" + made.material.room_id + "&role=app";
  ASSERT_TRUE(app.connect(url));
  // Has to succeed before anything is sent, as the app gets its keys from the CLI's announcement.
  // The text message and the pong arrive first and must not end the wait.
  ASSERT_TRUE(app.wait_for_cli());
  ASSERT_TRUE(app.send_plain(protocol::PlainMsg{protocol::PlainMsg::Heartbeat{}}));
  const auto got = app.recv_plain();
  ASSERT_TRUE(got) << got.error().one_line();
  EXPECT_EQ(*got, (protocol::PlainMsg{protocol::PlainMsg::ProcessExit{.code = 3}}));
  // The server sits in its last read until this close, so joining first would hang.
  app.close();
  server.join();
  EXPECT_EQ(server_error, "");
  EXPECT_EQ(seen_target, "/ws?room_id=" + made.material.room_id + "&role=app");
  EXPECT_EQ(cli_got, (protocol::PlainMsg{protocol::PlainMsg::Heartbeat{}}));
}

TEST(TestAppWebSocket, NoServerIsAConnectError) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The port is read while the acceptor is open. Closing it then leaves a port that was just free
  // and has no listener, so the connect is refused.
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  TestApp app(relay::pairing::generate_pairing_material("ws://x", "shell", base::system_random())
                  .value()
                  .material);
  const auto r = app.connect("ws://127.0.0.1:" + std::to_string(port) + "/ws");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "test app: connect failed");
  // After a failed connect, receiving reports an error instead of waiting for a frame.
  EXPECT_FALSE(app.recv_frame());
}

}  // namespace
}  // namespace velomink::test_support
