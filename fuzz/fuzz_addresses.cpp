// The addresses this program is given as text, on arbitrary bytes: the GUI bridge's socket
// address (from the environment, so the text ends at its first NUL), the relay's ws(s) and
// http(s) endpoints and the WebSocket address built from the relay address. A reading or
// nothing (an error with a message), never a crash. A socket address is an IPv4 or IPv6 one
// that, written out again, reads as the same; an endpoint has a host, a port and a request
// target that cannot break the HTTP request they are written into.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_input.hpp"
#include "gui_bridge/socket.hpp"
#include "relay/transport/detail.hpp"
#include "relay/transport/ws_url.hpp"

namespace {

namespace gb = velomink::gui_bridge;
namespace td = velomink::relay::transport::detail;
using velomink::fuzz::check;

std::string written(const gb::SocketAddress& a) {
  char host[INET6_ADDRSTRLEN] = {};
  if (a.storage.ss_family == AF_INET) {
    sockaddr_in sa{};
    std::memcpy(&sa, &a.storage, sizeof sa);
    check(::inet_ntop(AF_INET, &sa.sin_addr, host, sizeof host) != nullptr, "inet_ntop");
    return std::string(host) + ":" + std::to_string(ntohs(sa.sin_port));
  }
  sockaddr_in6 sa{};
  std::memcpy(&sa, &a.storage, sizeof sa);
  check(::inet_ntop(AF_INET6, &sa.sin6_addr, host, sizeof host) != nullptr, "inet_ntop");
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(sa.sin6_port));
}

bool breaks_a_request(std::string_view s) {
  for (const char c : s) {
    if (c == '\r' || c == '\n' || c == '\0' || c == ' ') return true;
  }
  return false;
}

void check_endpoint(std::string_view url, std::string_view plain, std::string_view secure) {
  const auto e = td::parse_endpoint(url, plain, secure);
  if (!e) {
    check(!e.error().message().empty(), "an endpoint error without a message");
    return;
  }
  check(!e->host.empty(), "an endpoint without a host");
  check(!e->port.empty(), "an endpoint without a port");
  check(e->target.starts_with('/'), "a request target that is not a path");
  check(!breaks_a_request(e->target), "a request target that breaks the request line");
  check(!breaks_a_request(e->host_header), "a host that breaks the Host header");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velomink::fuzz::as_text(data, size);

  const std::string_view env_text = text.substr(0, text.find('\0'));
  if (const auto a = gb::parse_socket_address(env_text)) {
    const bool v4 = a->storage.ss_family == AF_INET && a->length == sizeof(sockaddr_in);
    const bool v6 = a->storage.ss_family == AF_INET6 && a->length == sizeof(sockaddr_in6);
    check(v4 || v6, "a socket address of another family or length");
    const auto again = gb::parse_socket_address(written(*a));
    check(again && again->length == a->length &&
              std::memcmp(&again->storage, &a->storage, a->length) == 0,
          "a socket address that reads back differently");
  }

  check_endpoint(text, "ws", "wss");
  check_endpoint(text, "http", "https");
  const std::string ws = velomink::relay::transport::build_ws_url(text, "AbC-_0123456789x", "cli");
  check(ws.find("room_id=AbC-_0123456789x&role=cli") != std::string::npos,
        "a WebSocket address without its room and role");
  if (td::parse_endpoint(text, "ws", "wss")) {
    check(td::parse_endpoint(ws, "ws", "wss").has_value(),
          "a relay address whose WebSocket address does not read");
    check_endpoint(ws, "ws", "wss");
  }
  return 0;
}
