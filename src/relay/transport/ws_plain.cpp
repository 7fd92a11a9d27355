/*
 * Supplies the WebSocket connection over bare TCP: the roots are ignored, and with no `secure`
 * override the WebSocket handshake follows the connect without a TLS step.
 */
#include "relay/transport/ws_stream.hpp"

namespace velomink::relay::transport::detail {

namespace {

class PlainWs final : public WsStream<beast::tcp_stream> {
 public:
  using WsStream::WsStream;

 protected:
  base::Status make_stream(const TlsRoots&) override {
    ws_.emplace(strand());
    return {};
  }
};

}  // namespace

std::shared_ptr<WsConnection> make_plain_ws_connection(asio::any_io_executor strand) {
  return std::make_shared<PlainWs>(std::move(strand));
}

}  // namespace velomink::relay::transport::detail
