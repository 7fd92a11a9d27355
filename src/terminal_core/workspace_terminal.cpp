/*
 * Carries a terminal core's traffic over one named stream. Shell output is fed to the core and the
 * resulting plain messages are wrapped for the stream; an inbound message is matched against the
 * stream id, dispatched by kind, and its reply goes through the same wrapping step. The core and
 * the input filter keep their state between calls, so the order of calls matters. Failures come
 * back as error values, and the caller then gets neither actions nor replies.
 */
#include "terminal_core/workspace_terminal.hpp"

#include <fmt/format.h>

#include "base/overloaded.hpp"

namespace velomink::terminal_core {

using protocol::PlainMsg;
using protocol::TerminalStreamMessageV2;
using protocol::TerminalStreamV2;

namespace {

using base::Overloaded;

// Yields a bare std::unexpected, which converts to a WorkspaceTerminalResult of whatever value
// type the caller returns, so one helper serves feed_output and the steps of handle_message.
std::unexpected<WorkspaceTerminalError> wire_error(TerminalWireError e) {
  return std::unexpected(WorkspaceTerminalError{WorkspaceTerminalError::Wire{std::move(e)}});
}

}  // namespace

std::string WorkspaceTerminalError::message() const {
  return std::visit(
      Overloaded{
          [](const WrongStream& e) { return "unknown terminal stream: " + e.stream_id; },
          [](const InputGap& e) {
            return fmt::format("workspace terminal input gap: expected {}, got {}", e.expected,
                               e.received);
          },
          [](const UnsupportedInboundMessage&) {
            return std::string("unsupported inbound workspace terminal message");
          },
          [](const Wire& e) { return e.error.message; },
      },
      value);
}

std::string WorkspaceTerminalError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const WrongStream& e) { return "WrongStream(" + debug_quoted(e.stream_id) + ")"; },
          [](const InputGap& e) {
            // Doubled braces are fmt's escape for literal ones; the single pairs take the two
            // numbers.
            return fmt::format("InputGap {{ expected: {}, received: {} }}", e.expected, e.received);
          },
          [](const UnsupportedInboundMessage&) { return std::string("UnsupportedInboundMessage"); },
          [](const Wire& e) { return "Wire(" + e.error.debug_string() + ")"; },
      },
      value);
}

// Takes the list by value so that large payloads such as snapshots can be moved out of it. Order
// is kept, and an empty list gives an empty result, which is how a message without a reply passes
// through.
WorkspaceTerminalResult<std::vector<TerminalStreamV2>> stream_messages_from_plain(
    std::vector<PlainMsg> messages) {
  std::vector<TerminalStreamV2> out;
  out.reserve(messages.size());
  for (PlainMsg& m : messages) {
    TerminalStreamV2 s;
    s.stream_id = std::string(kWorkspaceStreamId);
    if (auto* v = std::get_if<protocol::TerminalSnapshotV2>(&m.value)) {
      s.message.value = std::move(*v);
    } else if (auto* p = std::get_if<protocol::TerminalPatchV2>(&m.value)) {
      s.message.value = std::move(*p);
    } else if (auto* r = std::get_if<protocol::ResumeAcceptedV2>(&m.value)) {
      s.message.value = *r;
    } else if (auto* i = std::get_if<protocol::InputAckV2>(&m.value)) {
      s.message.value = std::move(*i);
    } else if (auto* a = std::get_if<protocol::ResizeAckV2>(&m.value)) {
      s.message.value = *a;
    } else {
      // Returning here destroys `out` too, so messages already converted are lost with the
      // unsupported one.
      return std::unexpected(
          WorkspaceTerminalError{WorkspaceTerminalError::UnsupportedInboundMessage{}});
    }
    out.push_back(std::move(s));
  }
  return out;
}

WorkspaceTerminalHost::WorkspaceTerminalHost(std::uint16_t cols, std::uint16_t rows)
    : core_(TerminalCoreConfig{std::string(kWorkspaceStreamId) + "-run", 4096, cols, rows}) {}

WorkspaceTerminalResult<std::vector<TerminalStreamV2>> WorkspaceTerminalHost::feed_output(
    std::span<const std::uint8_t> bytes) {
  auto batch = core_.feed_vt_bytes_transport_batch(bytes);
  // The core has already been given the bytes when either this error or a conversion error is
  // returned.
  if (!batch) return wire_error(std::move(batch).error());
  return stream_messages_from_plain(std::move(*batch).into_messages());
}

WorkspaceTerminalResult<WorkspaceTerminalOutcome> WorkspaceTerminalHost::handle_message(
    const TerminalStreamV2& message) {
  // Checked before the dispatch so that a message for another stream touches neither the core nor
  // the input filter.
  if (message.stream_id != kWorkspaceStreamId) {
    return std::unexpected(
        WorkspaceTerminalError{WorkspaceTerminalError::WrongStream{message.stream_id}});
  }
  WorkspaceTerminalOutcome outcome;
  std::vector<PlainMsg> plain;
  using Step = WorkspaceTerminalResult<void>;
  const auto host_to_app = [](const auto&) -> Step {
    // Snapshots, patches and acknowledgements only ever go from the host to the app.
    return std::unexpected(
        WorkspaceTerminalError{WorkspaceTerminalError::UnsupportedInboundMessage{}});
  };
  // One case per kind, the host's own kinds by name: a new kind does not compile until it is
  // decided here.
  Step step = std::visit(
      Overloaded{
          [&](const protocol::RenderAckV2& ack) -> Step {
            core_.ack_render(ack);
            return {};
          },
          [&](const protocol::RequestSnapshotV2&) -> Step {
            auto snapshot = build_snapshot_messages(core_, true, scrollback_window_rows(core_));
            if (!snapshot) return wire_error(std::move(snapshot).error());
            plain = std::move(*snapshot);
            return {};
          },
          [&](const protocol::ResumeV2& resume) -> Step {
            // The filter takes the app's acknowledged position before the answer is built, and
            // keeps it even if building the answer fails.
            input_dedupe_.synchronize_ack(resume.input_stream_id, resume.last_input_ack);
            auto answer = resume_answer(core_, resume);
            if (!answer) return wire_error(std::move(answer).error());
            plain = std::move(*answer);
            return {};
          },
          [&](const TerminalStreamMessageV2::Input& input) -> Step {
            const auto verdict = input_dedupe_.observe(input.input_stream_id, input.input_seq);
            // A gap ends the step before any action or acknowledgement is queued. With 4 as the
            // highest number seen, input 7 reports expected 5, received 7; the saturating add
            // keeps the expected number from wrapping to 0 at the maximum.
            if (verdict == protocol::DedupeOutcome::Gap) {
              return std::unexpected(WorkspaceTerminalError{WorkspaceTerminalError::InputGap{
                  sat_add(input_dedupe_.highest(), 1), input.input_seq}});
            }
            // Only accepted input becomes an action, so a repeated message is not typed into the
            // shell twice.
            if (verdict == protocol::DedupeOutcome::Accept) {
              outcome.actions.push_back(
                  WorkspaceTerminalAction{WorkspaceTerminalAction::Input{input.bytes}});
            }
            // Repeats are acknowledged as well, so an app that missed the first acknowledgement
            // can stop resending. The number sent is the filter's highest, not the message's own:
            // a repeated 5 after 7 is answered with 7.
            plain.push_back(PlainMsg{protocol::InputAckV2{
                input_dedupe_.stream_id().value_or(protocol::default_input_stream_id()),
                input_dedupe_.highest()}});
            return {};
          },
          [&](const protocol::ResizeEventV2& resize) -> Step {
            input_dedupe_.synchronize_ack(resize.input_stream_id, resize.last_input_ack);
            auto answer = core_.resize_messages(resize, false);
            if (!answer) return wire_error(std::move(answer).error());
            // Queued only once the core has accepted the resize, so a failed one leaves the shell
            // at its old size.
            outcome.actions.push_back(
                WorkspaceTerminalAction{WorkspaceTerminalAction::Resize{resize.cols, resize.rows}});
            plain = std::move(*answer);
            return {};
          },
          [&](const TerminalStreamMessageV2::Exit&) -> Step {
            outcome.actions.push_back(WorkspaceTerminalAction{WorkspaceTerminalAction::Close{}});
            return {};
          },
          [&](const protocol::TerminalSnapshotV2& m) { return host_to_app(m); },
          [&](const protocol::TerminalPatchV2& m) { return host_to_app(m); },
          [&](const protocol::ResumeAcceptedV2& m) { return host_to_app(m); },
          [&](const protocol::InputAckV2& m) { return host_to_app(m); },
          [&](const protocol::ResizeAckV2& m) { return host_to_app(m); },
      },
      message.message.value);
  // A failed step drops `outcome` and `plain` whole, but changes already made to the core or the
  // filter remain.
  if (!step) return std::unexpected(std::move(step).error());
  auto messages = stream_messages_from_plain(std::move(plain));
  if (!messages) return std::unexpected(std::move(messages).error());
  outcome.messages = std::move(*messages);
  return outcome;
}

}  // namespace velomink::terminal_core
