#include "launcher/pairing_wait.hpp"

#include <algorithm>
#include <limits>

namespace velomink::tui::pairing_wait {

std::chrono::seconds reconnect_delay(std::uint32_t attempt) {
  const std::uint32_t n = std::clamp<std::uint32_t>(attempt, 1, 6);
  return std::chrono::seconds(std::min<std::uint32_t>(1u << (n - 1), 30));
}

Verdict judge_binary_message(std::span<const std::uint8_t> bytes, const relay::secure::CliSecureHandshake& handshake,
                             const ErrorDescription& describe_error) {
  auto frame = protocol::decode_frame(bytes);
  if (!frame) return {Verdict::Kind::Fail, {}, frame.error().to_error().context("failed to decode relay frame"), {}};
  Verdict out;
  if (const auto* err = frame->get_if<protocol::OuterFrame::Error>()) {
    out.kind = Verdict::Kind::Fail;
    out.error = base::Error(describe_error(*err));
    return out;
  }
  if (const auto* joined = frame->get_if<protocol::OuterFrame::PeerJoined>()) {
    out.debug_line = std::string("received peer_joined role=") + std::string(relay::secure::debug_name(joined->role)) +
                     " proof=" + (joined->pairing_token_proof ? "present" : "absent") +
                     " salt=" + (joined->connection_salt ? "present" : "absent");
  }
  auto keys = handshake.accept_peer_joined(*frame);
  if (!keys) {
    out.kind = Verdict::Kind::Fail;
    out.error = std::move(keys).error();
    return out;
  }
  if (*keys) {
    out.kind = Verdict::Kind::Joined;
    out.keys = **keys;
  }
  return out;
}

namespace {

WaitEnd control(PairingControlAction a) { return {WaitEnd::Kind::Control, {}, a, {}}; }
WaitEnd fatal(base::Error e) { return {WaitEnd::Kind::Fatal, {}, {}, std::move(e)}; }

}  // namespace

WaitEnd wait_for_app(PairingWaitPort& port, const relay::secure::CliSecureHandshake& handshake,
                     const ErrorDescription& describe_error) {
  for (;;) {
    auto event = port.wait();
    if (!event) return fatal(std::move(event).error());
    if (const auto* action = std::get_if<PairingControlAction>(&*event)) return control(*action);
    const auto& message = std::get<RelayMessage>(*event);
    if (message.kind == RelayMessage::Kind::Other) continue;
    if (message.kind == RelayMessage::Kind::Binary) {
      Verdict v = judge_binary_message(message.bytes, handshake, describe_error);
      if (!v.debug_line.empty()) port.log(LogLevel::Debug, v.debug_line);
      if (v.kind == Verdict::Kind::Drop) continue;
      if (v.kind == Verdict::Kind::Fail) return {WaitEnd::Kind::Recoverable, {}, {}, std::move(v.error)};
      return {WaitEnd::Kind::Joined, v.keys, {}, {}};
    }
    // The connection is gone: the same room and material, so the QR code stays valid.
    port.log(LogLevel::Warn, "relay transport closed before app joined; reconnecting and keeping pairing QR active");
    for (std::uint32_t attempt = 1;; attempt = attempt == std::numeric_limits<std::uint32_t>::max() ? attempt : attempt + 1) {
      auto slept = port.sleep(reconnect_delay(attempt));
      if (!slept) return fatal(std::move(slept).error());
      if (*slept) return control(**slept);
      auto r = port.reconnect();
      if (!r) return fatal(std::move(r).error());
      if (r->control) return control(*r->control);
      if (r->connected) {
        port.log(LogLevel::Info, "reconnected to relay while waiting for app join");
        break;
      }
      port.log(LogLevel::Warn, "relay reconnect attempt " + std::to_string(attempt) +
                                   " failed before app join: " + r->connected.error().one_line());
    }
  }
}

}  // namespace velomink::tui::pairing_wait
