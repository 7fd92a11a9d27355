/*
 * Turns each outcome of the caller's I/O into the next Step; nothing here blocks or touches a
 * connection. A Read is answered through on_message, a Sleep through on_slept and a Connect
 * through on_connected, until a step is Joined or Failed. The only state that changes is attempt_,
 * which selects the pause; a closed connection resets it, a successful reconnect does not.
 */
#include "relay/pairing/app_wait.hpp"

#include <limits>

#include "gui_bridge/utf8.hpp"
#include "relay/pairing/run.hpp"
#include "relay/transport/connection.hpp"

namespace velomink::relay::pairing {

namespace {

AppWait::Step step(AppWait::Step::Kind kind) {
  AppWait::Step s;
  s.kind = kind;
  return s;
}

}  // namespace

std::string_view log_level_name(WaitLogLevel level) {
  switch (level) {
    case WaitLogLevel::Debug:
      return "DEBUG";
    case WaitLogLevel::Warn:
      return "WARN";
    case WaitLogLevel::Info:
      break;
  }
  return "INFO";
}

std::chrono::seconds reconnect_delay(std::uint32_t attempt) {
  return transport::backoff_delay(attempt);
}

std::string shown_relay_error(const protocol::OuterFrame::Error& error) {
  return gui_bridge::without_control_characters(relay_error_description(error.message, error.code));
}

Verdict judge_binary_message(std::span<const std::uint8_t> bytes,
                             const secure::CliSecureHandshake& handshake,
                             const ErrorDescription& describe_error) {
  auto frame = protocol::decode_frame(bytes);
  if (!frame)
    return {Verdict::Kind::Fail,
            {},
            frame.error().to_error().context("failed to decode relay frame"),
            {}};
  Verdict out;
  if (const auto* err = frame->get_if<protocol::OuterFrame::Error>()) {
    out.kind = Verdict::Kind::Fail;
    out.error = base::Error(describe_error(*err));
    return out;
  }
  // Filled in before the handshake judges the frame, so a refused join is logged as well. Only the
  // presence of the proof and the salt is written, not their values.
  if (const auto* joined = frame->get_if<protocol::OuterFrame::PeerJoined>()) {
    out.debug_line = std::string("received peer_joined role=") +
                     std::string(secure::debug_name(joined->role)) +
                     " proof=" + (joined->pairing_token_proof ? "present" : "absent") +
                     " salt=" + (joined->connection_salt ? "present" : "absent");
  }
  // Success without keys leaves the verdict at Drop, and the wait simply reads on.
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
    // Each lost connection starts a new series, so its first pause is that of attempt 1 however
    // many failures came before.
    attempt_ = 1;
    Step s = step(Step::Kind::Sleep);
    s.delay = reconnect_delay(attempt_);
    s.log.push_back(
        {WaitLogLevel::Warn,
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

AppWait::Step AppWait::on_slept() const {
  return step(Step::Kind::Connect);
}

AppWait::Step AppWait::on_connected(const base::Status& connected) {
  if (connected) {
    Step s = step(Step::Kind::Read);
    s.log.push_back({WaitLogLevel::Info, "reconnected to relay while waiting for app join"});
    return s;
  }
  Step s = step(Step::Kind::Sleep);
  // Built before the counter moves, so the text names the attempt that just failed: a first
  // failure logs attempt 1, then sleeps the 2 seconds of attempt 2.
  s.log.push_back(
      {WaitLogLevel::Warn, "relay reconnect attempt " + std::to_string(attempt_) +
                               " failed before app join: " + connected.error().one_line()});
  // Stops at the maximum, since wrapping would bring the count to 0, below the first attempt.
  if (attempt_ < std::numeric_limits<std::uint32_t>::max()) ++attempt_;
  s.delay = reconnect_delay(attempt_);
  return s;
}

}  // namespace velomink::relay::pairing
