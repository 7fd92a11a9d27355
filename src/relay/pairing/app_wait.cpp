#include "relay/pairing/app_wait.hpp"

#include <limits>

#include "relay/pairing/run.hpp"
#include "relay/transport/connection.hpp"

namespace velomink::relay::pairing {

namespace {

// Drops U+0000-001F and U+007F-009F.
std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) continue;
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

AppWait::Step step(AppWait::Step::Kind kind) {
  AppWait::Step s;
  s.kind = kind;
  return s;
}

}  // namespace

std::string_view log_level_name(WaitLogLevel level) {
  switch (level) {
    case WaitLogLevel::Debug: return "DEBUG";
    case WaitLogLevel::Warn: return "WARN";
    case WaitLogLevel::Info: break;
  }
  return "INFO";
}

std::chrono::seconds reconnect_delay(std::uint32_t attempt) { return transport::backoff_delay(attempt); }

std::string shown_relay_error(const protocol::OuterFrame::Error& error) {
  return without_controls(relay_error_description(error.message, error.code));
}

Verdict judge_binary_message(std::span<const std::uint8_t> bytes,
                             const secure::CliSecureHandshake& handshake,
                             const ErrorDescription& describe_error) {
  auto frame = protocol::decode_frame(bytes);
  if (!frame)
    return {Verdict::Kind::Fail, {}, frame.error().to_error().context("failed to decode relay frame"), {}};
  Verdict out;
  if (const auto* err = frame->get_if<protocol::OuterFrame::Error>()) {
    out.kind = Verdict::Kind::Fail;
    out.error = base::Error(describe_error(*err));
    return out;
  }
  if (const auto* joined = frame->get_if<protocol::OuterFrame::PeerJoined>()) {
    out.debug_line = std::string("received peer_joined role=") + std::string(secure::debug_name(joined->role)) +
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

AppWait::Step AppWait::on_message(const RelayMessage& message) {
  if (message.kind == RelayMessage::Kind::Other) return start();
  if (message.kind == RelayMessage::Kind::Closed) {
    attempt_ = 1;
    Step s = step(Step::Kind::Sleep);
    s.delay = reconnect_delay(attempt_);
    s.log.push_back({WaitLogLevel::Warn,
                     "relay transport closed before app joined; reconnecting and keeping pairing QR active"});
    return s;
  }
  Verdict v = judge_binary_message(message.bytes, handshake_, describe_error_);
  Step s = step(Step::Kind::Read);
  if (!v.debug_line.empty()) s.log.push_back({WaitLogLevel::Debug, std::move(v.debug_line)});
  if (v.kind == Verdict::Kind::Fail) {
    s.kind = Step::Kind::Failed;
    s.error = std::move(v.error);
  } else if (v.kind == Verdict::Kind::Joined) {
    s.kind = Step::Kind::Joined;
    s.keys = v.keys;
  }
  return s;
}

AppWait::Step AppWait::on_slept() const { return step(Step::Kind::Connect); }

AppWait::Step AppWait::on_connected(const base::Status& connected) {
  if (connected) {
    Step s = step(Step::Kind::Read);
    s.log.push_back({WaitLogLevel::Info, "reconnected to relay while waiting for app join"});
    return s;
  }
  Step s = step(Step::Kind::Sleep);
  s.log.push_back({WaitLogLevel::Warn, "relay reconnect attempt " + std::to_string(attempt_) +
                                           " failed before app join: " + connected.error().one_line()});
  if (attempt_ < std::numeric_limits<std::uint32_t>::max()) ++attempt_;
  s.delay = reconnect_delay(attempt_);
  return s;
}

}  // namespace velomink::relay::pairing
