#include "relay/session/input_task.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/overloaded.hpp"
#include "relay/local/chrome.hpp"
#include "relay/local/mouse_wheel.hpp"
#include "relay/local/work_mode.hpp"
#include "relay/log/log.hpp"
#include "relay/pairing/control.hpp"
#include "relay/runtime/async.hpp"
#include "relay/runtime/inbox.hpp"
#include "relay/session/input_resize_kick.hpp"
#include "relay/session/pty_input_writer.hpp"
#include "relay/session/rejoin.hpp"
#include "relay/session/reports.hpp"
#include "relay/session/workspace_requests.hpp"
#include "relay/transport/negotiation.hpp"

namespace velomink::relay::session {

namespace asio = boost::asio;
using local::work_mode::WorkMode;
using protocol::OuterFrame;
using protocol::PlainMsg;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLegacyStream = "legacy";

struct ToAction {
  RelayInputAction operator()(protocol::InputEventV2&& v) const {
    return {RelayInputAction::Input{std::move(v)}};
  }
  RelayInputAction operator()(protocol::ResumeV2&& v) const {
    return {RelayInputAction::Resume{std::move(v)}};
  }
  RelayInputAction operator()(protocol::RenderAckV2&& v) const {
    return {RelayInputAction::RenderAck{std::move(v)}};
  }
  RelayInputAction operator()(protocol::RequestSnapshotV2&& v) const {
    return {RelayInputAction::RequestSnapshot{std::move(v)}};
  }
  RelayInputAction operator()(protocol::RequestTranscriptV2&& v) const {
    return {RelayInputAction::RequestTranscript{std::move(v)}};
  }
  RelayInputAction operator()(protocol::ResizeEventV2&& v) const {
    return {RelayInputAction::Resize{std::move(v)}};
  }
  RelayInputAction operator()(protocol::TerminalStreamV2&& v) const {
    return {RelayInputAction::TerminalStream{std::move(v)}};
  }
  RelayInputAction operator()(protocol::HelloV2&& v) const {
    return {RelayInputAction::Hello{std::move(v)}};
  }
  RelayInputAction operator()(PlainMsg::Heartbeat&&) const {
    return {RelayInputAction::Heartbeat{}};
  }
  RelayInputAction operator()(protocol::WorkspaceRequestEnvelope&& v) const {
    return {RelayInputAction::WorkspaceRequest{std::move(v)}};
  }
  // Every kind the app has no business sending, written out: a new kind of message is a
  // compile error here until someone decides what the input task does with it.
  template <class Other>
  requires(std::is_same_v<Other, protocol::HelloAckV2> ||
           std::is_same_v<Other, protocol::ProtocolRejectV2> ||
           std::is_same_v<Other, protocol::ResumeAcceptedV2> ||
           std::is_same_v<Other, PlainMsg::ProcessExit> ||
           std::is_same_v<Other, protocol::TerminalSnapshotV2> ||
           std::is_same_v<Other, protocol::TerminalPatchV2> ||
           std::is_same_v<Other, protocol::TranscriptChunkV2> ||
           std::is_same_v<Other, protocol::InputAckV2> ||
           std::is_same_v<Other, protocol::ResizeAckV2> ||
           std::is_same_v<Other, protocol::CliStatus> ||
           std::is_same_v<Other, protocol::CliMetadata> ||
           std::is_same_v<Other, protocol::WorkspaceResponseEnvelope> ||
           std::is_same_v<Other, protocol::WorkspaceEventEnvelope>) RelayInputAction
  operator()(Other&&) const {
    return {RelayInputAction::Ignore{}};
  }
};

bool has_capability(const protocol::HelloV2& hello, protocol::Capability c) {
  return std::find(hello.capabilities.begin(), hello.capabilities.end(), c) !=
         hello.capabilities.end();
}

void clear_app_flags(SecureCells& secure) {
  secure.app_present.store(false);
  secure.resume_gate.with([](AppResumeGate& g) { g.resumed = false; });
}

}  // namespace

RelayInputAction relay_input_action(PlainMsg msg) {
  return std::visit(ToAction{}, std::move(msg.value));
}

// ---- production adapters ------------------------------------------------------------------

namespace {

class RelayReaderSource final : public WsSource {
 public:
  explicit RelayReaderSource(transport::RelayReader reader) : reader_(std::move(reader)) {}
  runtime::Task<base::Result<transport::WsMessage>> next() override { return reader_.next(); }
  void close() override { reader_.close(); }
  void on_hidden_traffic(std::function<void()> observer) override {
    reader_.on_control_frame(std::move(observer));
  }

 private:
  transport::RelayReader reader_;
};

class RelayReconnector final : public InputReconnector {
 public:
  explicit RelayReconnector(std::shared_ptr<const transport::RelayTransportReconnect> r)
      : reconnect_(std::move(r)) {}
  runtime::Task<base::Result<std::shared_ptr<WsSource>>> run(
      transport::WriterUpdates& updates) override {
    auto attempt = reconnect_->run(updates);
    auto reader = co_await std::move(attempt);
    if (!reader) co_return std::unexpected(std::move(reader).error());
    co_return relay_reader_source(std::move(*reader));
  }

 private:
  std::shared_ptr<const transport::RelayTransportReconnect> reconnect_;
};

}  // namespace

std::shared_ptr<WsSource> relay_reader_source(transport::RelayReader reader) {
  return std::make_shared<RelayReaderSource>(std::move(reader));
}

std::shared_ptr<InputReconnector> relay_reconnector(
    std::shared_ptr<const transport::RelayTransportReconnect> reconnect) {
  return std::make_shared<RelayReconnector>(std::move(reconnect));
}

InputTaskHooks InputTaskHooks::system() {
  InputTaskHooks h;
  h.log = [](std::string_view level, std::string_view line) { logging::log_line(level, line); };
  h.report_terminal_state = [](std::string_view state) { report_gui_terminal_state(state); };
  h.report_relay_error = [](std::string_view message,
                            std::optional<protocol::RelayErrorCode> code) {
    report_gui_relay_error(message, code);
  };
  h.emit_remote_size = [](std::uint16_t c, std::uint16_t r) {
    pairing::emit_remote_size_for_gui(c, r);
  };
  // The kicks end with the task's hooks: the last copy's going stops and joins them.
  h.schedule_resize_kick = [kicks = std::make_shared<StartupResizeKicks>()](
                               std::optional<std::uint32_t> pid,
                               std::shared_ptr<SessionChannels> ch) {
    kicks->schedule(pid, std::move(ch));
  };
  h.now = [] { return std::chrono::steady_clock::now(); };
  return h;
}

// ---- one message ----------------------------------------------------------------------------

InputFrameHandler::InputFrameHandler(const InputTaskContext& ctx)
    : ctx_(ctx), seen_key_generation_(ctx.secure->key_generation.load()) {}

void InputFrameHandler::log(std::string_view level, std::string_view line) const {
  if (ctx_.hooks.log) ctx_.hooks.log(level, line);
}

FrameVerdict InputFrameHandler::on_binary(base::ByteView message) {
  // Malformed messages are the relay's doing, not a sign of a desynced sealed stream: they
  // never count towards a reconnect.
  if (message.size() > kMaxRelayFrameBytes) {
    log("WARN",
        fmt::format("skipping malformed relay frame: relay binary frame exceeds {} bytes: {}",
                    kMaxRelayFrameBytes, message.size()));
    return {};
  }
  auto frame = protocol::decode_frame(message);
  if (!frame) {
    log("WARN", "skipping malformed relay frame: failed to decode relay frame");
    return {};
  }
  return on_frame(*frame);
}

void InputFrameHandler::decode_error(const base::Error& error, FrameVerdict& verdict) {
  ++decode_errors_;
  log("WARN",
      fmt::format("skipping relay frame decode error ({}): {}", decode_errors_, error.message()));
  if (decode_errors_ >= kDecodeErrorsBeforeReconnect) {
    decode_errors_ = 0;
    log("WARN", "secure input stream desynced; forcing transport reconnect");
    verdict.desynced = true;
  }
}

FrameVerdict InputFrameHandler::on_frame(const OuterFrame& frame) {
  FrameVerdict verdict;
  SecureCells& secure = *ctx_.secure;
  const auto* left = frame.get_if<OuterFrame::PeerLeft>();
  if (left != nullptr && left->role == protocol::Role::App) {
    clear_app_flags(secure);
    ctx_.hooks.report_terminal_state("disconnected");
  } else if (const auto* error = frame.get_if<OuterFrame::Error>()) {
    ctx_.hooks.report_relay_error(error->message, error->code);
  } else {
    auto outcome = accept_secure_peer_joined_and_reset_sessions(
        *ctx_.handshake, frame, secure.secure_output, secure.secure_input, secure.secure_keys);
    if (!outcome) {
      decode_error(outcome.error(), verdict);
      return verdict;
    }
    switch (*outcome) {
      case RejoinOutcome::SameKeys:
        secure.app_present.store(true);
        secure.resume_gate.with([](AppResumeGate& g) { g.resumed = true; });
        ctx_.hooks.report_terminal_state("live");
        break;
      case RejoinOutcome::NewKeys:
        secure.app_present.store(true);
        secure.incremental_attrs_enabled.store(false);
        secure.terminal_streams_enabled.store(false);
        secure.key_generation.fetch_add(1);
        secure.resume_gate.with([](AppResumeGate& g) { g.resumed = false; });
        ctx_.hooks.report_terminal_state("syncing");
        break;
      case RejoinOutcome::NotJoined: {
        auto opened =
            secure.secure_input.with([&](secure::SecureSession& s) { return s.decode(frame); });
        if (!opened) {
          decode_error(opened.error(), verdict);
          return verdict;
        }
        decode_errors_ = 0;
        if (opened->has_value()) {
          PlainMsg msg = std::move(**opened);
          if (const auto* hello = msg.get_if<protocol::HelloV2>()) before_hello(*hello);
          on_action(relay_input_action(std::move(msg)), verdict);
        }
        break;
      }
    }
  }
  decode_errors_ = 0;
  // A re-join with new keys (seen here or by an earlier pass) means the app starts over: the
  // output task owes it metadata and a fresh start once it has resumed.
  if (const std::uint64_t generation = secure.key_generation.load();
      generation != seen_key_generation_) {
    seen_key_generation_ = generation;
    if (secure.app_present.load()) {
      ctx_.pty->status_bar.clear_hint();
      control(TerminalV2Control{TerminalV2Control::Reconnected{}});
    }
  }
  return verdict;
}

void InputFrameHandler::before_hello(const protocol::HelloV2& hello) {
  SecureCells& secure = *ctx_.secure;
  // Compression is switched on for what the program sends; never off again until a re-key.
  if (has_capability(hello, protocol::Capability::Compression))
    secure.secure_output.with([](secure::SecureSession& s) { s.set_compress(true); });
  secure.incremental_attrs_enabled.store(
      has_capability(hello, protocol::Capability::IncrementalAttrs));
  secure.terminal_streams_enabled.store(
      has_capability(hello, protocol::Capability::TerminalStreams));
}

bool InputFrameHandler::control(TerminalV2Control request) {
  return send_control(ctx_.channels->control_requests, std::move(request));
}

void InputFrameHandler::queue_plain(PlainMsg msg) {
  // Answers to hello and heartbeat are never waited for here: the task reads on while the
  // output task catches up. A refused try_send (the queue is full, or Asio refuses it after the
  // output task's receive lost a race) hands the answer to a task of its own that waits for room.
  auto& events = ctx_.channels->pty_events;
  PtyEvent event{PtyEvent::Plain{std::move(msg)}};
  if (events.try_send(boost::system::error_code{}, event) || !events.is_open()) return;
  asio::co_spawn(ctx_.executor, send_pty_event(events, std::move(event)), asio::detached);
}

void InputFrameHandler::on_action(RelayInputAction action, FrameVerdict& verdict) {
  using A = RelayInputAction;
  SecureCells& secure = *ctx_.secure;
  PtyCells& pty = *ctx_.pty;
  std::visit(
      base::Overloaded{
          [&](A::Input& input) { on_input(std::move(input.event), verdict); },
          [&](A::Resume& resume) {
            dedupe_.synchronize_ack(resume.resume.input_stream_id, resume.resume.last_input_ack);
            control(TerminalV2Control{TerminalV2Control::Resume{std::move(resume.resume)}});
          },
          [&](A::RenderAck& ack) {
            control(TerminalV2Control{TerminalV2Control::RenderAck{std::move(ack.ack)}});
          },
          [&](A::RequestSnapshot& snap) {
            // One snapshot request in flight at a time; the output task clears the flag once it
            // has built the answer.
            forward_snapshot_request(pty.snapshot_request_pending, ctx_.channels->control_requests,
                                     std::move(snap.request));
          },
          [&](A::RequestTranscript& transcript) {
            control(TerminalV2Control{
                TerminalV2Control::RequestTranscript{std::move(transcript.request)}});
          },
          [&](A::Resize& resize) { on_resize(resize.event); },
          [&](A::TerminalStream& stream) {
            if (secure.terminal_streams_enabled.load())
              control(
                  TerminalV2Control{TerminalV2Control::TerminalStream{std::move(stream.stream)}});
          },
          [&](A::Hello& hello) {
            auto answer = negotiation::hello_ack_for(hello.hello);
            std::visit(base::Overloaded{
                           [&](protocol::HelloAckV2& accepted) {
                             queue_plain(PlainMsg{std::move(accepted)});
                           },
                           [&](protocol::ProtocolRejectV2& reject) {
                             log("WARN",
                                 fmt::format("protocol negotiation rejected: {}", reject.reason));
                             queue_plain(PlainMsg{std::move(reject)});
                           },
                       },
                       answer);
          },
          [&](A::Heartbeat&) { queue_plain(PlainMsg{PlainMsg::Heartbeat{}}); },
          [&](A::WorkspaceRequest& request) {
            // Detached: requests run at once and unordered; each answers through pty_events.
            asio::co_spawn(ctx_.executor,
                           workspace_request_task(std::move(request.envelope), ctx_.workspace,
                                                  ctx_.channels, ctx_.hooks.log),
                           asio::detached);
          },
          // What the app has no business sending is read past.
          [](A::Ignore&) {},
      },
      action.value);
}

void InputFrameHandler::on_input(protocol::InputEventV2 event, FrameVerdict& verdict) {
  const auto decision = dedupe_.observe(event.input_stream_id, event.input_seq);
  if (ctx_.diagnostics_kind)
    log("INFO", diagnostics::terminal_input_diagnostic_line(
                    *ctx_.diagnostics_kind, event.input_stream_id, event.input_seq, event.bytes,
                    decision, ctx_.input_preview));
  if (decision == protocol::DedupeOutcome::Gap) {
    // Events are missing: nothing is written or acknowledged, and a fresh connection lets the
    // app resend from the last acknowledgement.
    log("WARN", fmt::format("terminal input sequence gap stream={} seq={} highest_contiguous={}; "
                            "reconnecting transport",
                            event.input_stream_id, event.input_seq, dedupe_.highest()));
    signal_reconnect(ctx_.channels->reconnect_signals);
    verdict.reconnect_signalled = true;
    return;
  }
  if (decision == protocol::DedupeOutcome::Accept) {
    PtyCells& pty = *ctx_.pty;
    if (ctx_.wheel_rewrite) {
      const auto encoding = pty.mouse_modes.with(
          [](const local::mouse_wheel::MouseReportModes& m) { return m.current_wheel_encoding(); });
      const std::string_view raw(reinterpret_cast<const char*>(event.bytes.data()),
                                 event.bytes.size());
      auto rewrite = local::mouse_wheel::rewrite_app_wheel_reports(raw, encoding);
      if (rewrite.rewritten > 0) {
        log("INFO", fmt::format("terminal_input_wheel_rewrite encoding={} reports={} bytes={}",
                                local::mouse_wheel::wheel_encoding_name(encoding),
                                rewrite.rewritten, rewrite.bytes.size()));
        event.bytes.assign(rewrite.bytes.begin(), rewrite.bytes.end());
      }
    }
    verdict.pty_input = std::move(event.bytes);
  }
  verdict.ack = protocol::InputAckV2{dedupe_.stream_id().value_or(std::string(kLegacyStream)),
                                     dedupe_.highest()};
}

void InputFrameHandler::on_resize(const protocol::ResizeEventV2& event) {
  PtyCells& pty = *ctx_.pty;
  dedupe_.synchronize_ack(event.input_stream_id, event.last_input_ack);
  const std::uint16_t cols =
      effective_remote_resize_cols_for_session(ctx_.session_kind, event.cols);
  const auto& output = pty.status_bar.output();
  const std::optional<pty::WinSize> local = output.local_size ? output.local_size() : std::nullopt;
  const auto [ecols, erows] = effective_remote_size(cols, event.rows, local);

  const local::work_mode::PtyWorkMode seen = [&] {
    std::lock_guard lock(pty.work_mode.mutex);
    return pty.work_mode.value;
  }();
  log("INFO",
      fmt::format("size: app reported {}x{} (cols x rows); effective {}x{}; mode={} remote_size={}",
                  event.cols, event.rows, ecols, erows, local::work_mode::work_mode_name(seen.mode),
                  local::work_mode::format_cached_app_size(seen.remote_size)));
  if (!remote_size_applicable(ecols, erows)) return;

  // Only the first app size of a remote-mode period reaches the PTY; later ones would make the
  // local terminal and the app fight over the size.
  const bool accepted = [&] {
    std::lock_guard lock(pty.work_mode.mutex);
    auto& wm = pty.work_mode.value;
    if (wm.mode != WorkMode::Remote || !wm.accept_app_size) return false;
    wm.remote_size = std::pair{event.cols, event.rows};
    wm.accept_app_size = false;
    return true;
  }();
  if (!accepted) {
    log("INFO",
        fmt::format("size: ignored app {}x{} (RemoteMode size already established)", ecols, erows));
    return;
  }

  local::chrome::render_terminal_chrome_for_status_bar(
      WorkMode::Remote, pty.status_bar, pty::WinSize{erows, ecols, 0, 0}, pty.title_context);
  control(TerminalV2Control{TerminalV2Control::EndOutputBurst{}});
  if (ctx_.clear_on_clamp && seen.mode == WorkMode::Remote)
    local::chrome::clear_host_terminal_for_remote_clamp(ecols, erows, local, output);
  ctx_.hooks.emit_remote_size(ecols, erows);
  pty.pty_cols.store(ecols);
  pty.pty_rows.store(erows);
  log("INFO", fmt::format("size: applied PTY resize to {}x{}; model {}x{} (cols x rows)", ecols,
                          erows, ecols, erows));
  control(TerminalV2Control{TerminalV2Control::Resize{make_resize_request(
      event.input_stream_id, event.resize_seq, event.last_input_ack, ecols, erows)}});
  control(TerminalV2Control{TerminalV2Control::BeginOutputBurst{}});

  const auto since_start =
      std::chrono::duration_cast<std::chrono::seconds>(ctx_.hooks.now() - ctx_.session_started_at);
  if (ctx_.resize_kick_allowed && since_start.count() <= kResizeKickWindowSeconds)
    ctx_.hooks.schedule_resize_kick(ctx_.child_pid, ctx_.channels);
}

// ---- the loop ---------------------------------------------------------------------------------

namespace {

enum class Loss : std::uint8_t { Signal, Watchdog, EndOrError, Desync, SignalWithoutReader };

// Everything that can happen to the input loop, each carrying what makes it current: a read
// belongs to one connection, a silence to one traffic mark. Once its connection has been
// replaced or traffic has been seen since, the event is stale and is dropped where it is
// matched, so no wake outlives its cause.
struct FrameRead {
  std::uint64_t connection;
  base::Result<transport::WsMessage> item;
};
struct Silence {
  std::uint64_t mark;  // the traffic mark that stayed for the whole limit
};
struct ReconnectSignal {};
// The head of the pending app input has been dealt with: written and acknowledged, or not.
struct InputDone {
  enum class Outcome : std::uint8_t { Written, WriteFailed, OutputGone };
  Outcome outcome;
  std::size_t bytes;  // what it had added to the pending bytes
  std::optional<base::Error> error;
};
// The finished workspace answers no longer fill their budget: reading may go on.
struct AnswersMadeRoom {};
using InputEvent = std::variant<FrameRead, Silence, ReconnectSignal, InputDone, AnswersMadeRoom>;

// App input waiting for its turn in the PTY: the bytes to write (none for a copy the filter
// already knew) and the acknowledgement that follows them.
struct PendingInput {
  std::optional<base::Bytes> bytes;
  protocol::InputAckV2 ack;
};

// The loop, the read of the current connection, the watchdog and the input pump all run on the
// task's executor, the session's strand. The loop alone owns the session's input state: it
// takes one event at a time from its inbox and handles it to the end (a frame through the
// handler; a loss through the reconnect) before it takes the next.
//
// App input is one more state of the loop, never a wait of it: an accepted event joins the
// pending queue, and the pump writes the queue's head into the PTY (off the strand, through the
// writer's thread) and then queues its acknowledgement, one after the other and in order. A
// child that reads nothing holds up only the input behind its write: heartbeats, hellos,
// resumes, resizes, requests, re-joins and every loss are handled at once, a reconnect runs
// while the write goes on, and an acknowledgement goes out on whatever connection stands when
// its write ends. The filter has judged each event when it was queued, so a copy the app sends
// again after a resume is known whether it still waits or was written.
//
// Exactly one read of the current connection is outstanding while the loop wants frames: the
// loop starts the next read once it has handled the frame before. So a frame is never read
// while a reconnect runs, after an input gap until the loop has acted on the signal it sent, or
// while more than kMaxPendingInput bytes of app input wait (that pause is not the relay's
// silence). A read or a silence never races anything: a raced WebSocket read would close its
// connection, which a signal in local mode must not do.
class InputLoop : public std::enable_shared_from_this<InputLoop> {
 public:
  InputLoop(InputTaskContext ctx, asio::any_io_executor executor)
      : ctx_(std::move(ctx)),
        executor_(std::move(executor)),
        handler_(ctx_),
        inbox_(runtime::Inbox<InputEvent>::make(executor_)),
        writer_(ctx_.pty),
        last_traffic_(ctx_.hooks.now()) {}

  runtime::Task<base::Status> run();

 private:
  static runtime::Task<void> read_one(std::shared_ptr<InputLoop> self, std::uint64_t connection,
                                      std::shared_ptr<WsSource> source);
  static runtime::Task<void> watch(std::shared_ptr<InputLoop> self);
  static runtime::Task<void> pump(std::shared_ptr<InputLoop> self);

  runtime::Task<base::Status> on_event(FrameRead frame);
  runtime::Task<base::Status> on_event(Silence silence);
  runtime::Task<base::Status> on_event(ReconnectSignal signal);
  runtime::Task<base::Status> on_event(InputDone done);
  runtime::Task<base::Status> on_event(AnswersMadeRoom room);
  runtime::Task<base::Status> on_frame(base::Result<transport::WsMessage> item);
  void queue_input(FrameVerdict& verdict);
  base::Status on_input_done(InputDone done);
  [[nodiscard]] bool input_full() const { return pending_bytes_ > kMaxPendingInput; }
  // The workspace answers waiting to be sent fill their budget: nothing more is read (so no
  // request is started) until the output task has taken enough of them.
  [[nodiscard]] bool answers_full() const { return ctx_.channels->workspace_answers.full(); }
  void wait_for_answer_room();
  runtime::Task<base::Status> loss(Loss trigger);
  runtime::Task<base::Status> reconnect();
  runtime::Task<void> drain_signals();
  void attach(std::shared_ptr<WsSource> source);
  void drop_reader();
  void read_next();
  void mark_traffic() {
    last_traffic_.store(ctx_.hooks.now());
    traffic_marks_.fetch_add(1);
  }
  void shutdown();
  [[nodiscard]] runtime::Millis watchdog_remaining() const {
    const auto elapsed = ctx_.hooks.now() - last_traffic_.load();
    return std::max(std::chrono::duration_cast<runtime::Millis>(kRelaySilenceLimit - elapsed),
                    runtime::Millis{0});
  }
  void log(std::string_view level, std::string_view line) const {
    if (ctx_.hooks.log) ctx_.hooks.log(level, line);
  }

  InputTaskContext ctx_;
  asio::any_io_executor executor_;
  InputFrameHandler handler_;
  std::shared_ptr<runtime::Inbox<InputEvent>> inbox_;
  PtyInputWriter writer_;
  std::shared_ptr<WsSource> source_;
  std::uint64_t connection_ = 0;       // connections attached so far; the current one's number
  bool reading_ = false;               // a read of the current connection is outstanding
  bool awaiting_signal_ = false;       // an input gap sent a signal: read on once it is acted on
  bool awaiting_answer_room_ = false;  // reading waits for the workspace answers to make room
  bool stopping_ = false;

  // App input not yet written and acknowledged: the queue behind the write in progress (which
  // the pump has taken from it), and the bytes of both.
  std::deque<PendingInput> pending_;
  std::size_t pending_bytes_ = 0;
  bool pumping_ = false;
  // A write failed: the child's side of the PTY is gone and app input is no longer written.
  bool input_closed_ = false;

  // Also set from the connection's strand, for the pings and pongs the WebSocket answers by
  // itself. Each setting of the time bumps the marks, so the watchdog sees traffic without
  // anyone waking it.
  std::atomic<std::chrono::steady_clock::time_point> last_traffic_;
  std::atomic<std::uint64_t> traffic_marks_{0};
  asio::cancellation_signal stop_watchdog_;
};

runtime::Task<base::Status> InputLoop::run() {
  auto self = shared_from_this();
  asio::co_spawn(executor_, watch(self),
                 asio::bind_cancellation_slot(stop_watchdog_.slot(), asio::detached));
  inbox_->feed(std::shared_ptr<ReconnectSignals>(ctx_.channels, &ctx_.channels->reconnect_signals),
               0, [] { return InputEvent{ReconnectSignal{}}; });
  if (ctx_.reader) attach(std::move(ctx_.reader));
  base::Status result;
  for (;;) {
    std::optional<InputEvent> event = inbox_->take(0);
    if (!event) {
      // The signals' queue closes only when the session is torn down.
      if (inbox_->finished(0)) break;
      auto waited = inbox_->wait();
      co_await std::move(waited);
      const bool stop = co_await runtime::cancelled();
      if (stop) break;
      continue;
    }
    // One overload of on_event per kind of event: a new kind does not compile until it is
    // decided here.
    auto step = std::visit([this](auto&& e) { return on_event(std::move(e)); }, std::move(*event));
    base::Status status = co_await std::move(step);
    if (!status) {
      result = std::move(status);
      break;
    }
    const bool stop = co_await runtime::cancelled();
    if (stop) break;
  }
  shutdown();
  co_return result;
}

runtime::Task<base::Status> InputLoop::on_event(FrameRead frame) {
  // A read of a replaced connection is dropped with it: the app resends from its last
  // acknowledgement on the new one.
  if (frame.connection != connection_) co_return base::Status{};
  reading_ = false;
  auto handled = on_frame(std::move(frame.item));
  co_return co_await std::move(handled);
}

runtime::Task<base::Status> InputLoop::on_event(Silence silence) {
  // Traffic since the watchdog looked (or no connection to watch): the frame won. Nor is it
  // silence while the loop itself reads nothing because too much input or too many finished
  // answers wait.
  if (!source_ || input_full() || awaiting_answer_room_ || silence.mark != traffic_marks_.load())
    co_return base::Status{};
  auto lost = loss(Loss::Watchdog);
  co_return co_await std::move(lost);
}

runtime::Task<base::Status> InputLoop::on_event(ReconnectSignal) {
  auto lost = loss(source_ ? Loss::Signal : Loss::SignalWithoutReader);
  co_return co_await std::move(lost);
}

runtime::Task<base::Status> InputLoop::on_event(InputDone done) {
  co_return on_input_done(std::move(done));
}

runtime::Task<base::Status> InputLoop::on_event(AnswersMadeRoom) {
  awaiting_answer_room_ = false;
  // The frames that waited unread were not the relay's silence.
  mark_traffic();
  if (!awaiting_signal_) read_next();
  co_return base::Status{};
}

void InputLoop::wait_for_answer_room() {
  if (awaiting_answer_room_) return;
  awaiting_answer_room_ = true;
  // Called from whichever thread releases the answers; the loop hears of it through its inbox.
  ctx_.channels->workspace_answers.when_not_full([weak = weak_from_this(), executor = executor_] {
    asio::post(executor, [weak] {
      auto self = weak.lock();
      if (self && !self->stopping_) self->inbox_->push(InputEvent{AnswersMadeRoom{}});
    });
  });
}

runtime::Task<base::Status> InputLoop::on_frame(base::Result<transport::WsMessage> item) {
  mark_traffic();
  if (!item) {
    // The relay's orderly close is the end of the stream, not a failure: it is repaired like
    // any loss, with no line, so that a WARN still tells a broken network. The switch to local
    // work mode closes the connection on purpose: its cancelled read is no fault either.
    const bool ended_in_order = item.error().kind() == base::ErrorKind::ClosedByPeer;
    const bool closed_on_purpose =
        item.error().kind() == base::ErrorKind::ClosedHere ||
        local::work_mode::current_pty_work_mode(ctx_.pty->work_mode) == WorkMode::Local;
    if (!ended_in_order)
      log(closed_on_purpose ? "INFO" : "WARN",
          fmt::format("websocket receive failed: {}", item.error().one_line()));
    drop_reader();
    auto lost = loss(Loss::EndOrError);
    co_return co_await std::move(lost);
  }
  if (item->kind != transport::WsMessage::Kind::Binary) {
    read_next();
    co_return base::Status{};
  }
  FrameVerdict verdict = handler_.on_binary(item->data);
  queue_input(verdict);
  if (verdict.desynced) {
    drop_reader();
    auto lost = loss(Loss::Desync);
    co_return co_await std::move(lost);
  }
  // After an input gap nothing more is read until the loop has acted on the signal the handler
  // sent: it comes back through the inbox like any other.
  if (verdict.reconnect_signalled) {
    awaiting_signal_ = true;
  } else {
    read_next();
  }
  co_return base::Status{};
}

runtime::Task<void> InputLoop::read_one(std::shared_ptr<InputLoop> self, std::uint64_t connection,
                                        std::shared_ptr<WsSource> source) {
  auto next = source->next();
  auto item = co_await std::move(next);
  if (self->stopping_) co_return;
  self->inbox_->push(InputEvent{FrameRead{connection, std::move(item)}});
}

void InputLoop::queue_input(FrameVerdict& verdict) {
  if (!verdict.ack) return;
  // Input that can never be written is neither written nor acknowledged.
  if (input_closed_) return;
  const std::size_t size = verdict.pty_input ? verdict.pty_input->size() : 0;
  pending_.push_back(PendingInput{std::move(verdict.pty_input), std::move(*verdict.ack)});
  pending_bytes_ += size;
  if (!pumping_) {
    pumping_ = true;
    asio::co_spawn(executor_, pump(shared_from_this()), asio::detached);
  }
}

runtime::Task<void> InputLoop::pump(std::shared_ptr<InputLoop> self) {
  using Outcome = InputDone::Outcome;
  while (!self->pending_.empty() && !self->stopping_ && !self->input_closed_) {
    PendingInput head = std::move(self->pending_.front());
    self->pending_.pop_front();
    const std::size_t size = head.bytes ? head.bytes->size() : 0;
    if (head.bytes) {
      auto write = self->writer_.write(std::move(*head.bytes));
      auto written = co_await std::move(write);
      if (!written) {
        self->inbox_->push(
            InputEvent{InputDone{Outcome::WriteFailed, size, std::move(written).error()}});
        break;
      }
    }
    // After its write, so that an acknowledged event is in the PTY; it goes out on whatever
    // connection the output task has by then.
    auto send = send_pty_event(self->ctx_.channels->pty_events,
                               PtyEvent{PtyEvent::Plain{PlainMsg{std::move(head.ack)}}});
    const bool queued = co_await std::move(send);
    if (!queued) {
      self->inbox_->push(InputEvent{InputDone{Outcome::OutputGone, size, std::nullopt}});
      break;
    }
    self->inbox_->push(InputEvent{InputDone{Outcome::Written, size, std::nullopt}});
  }
  self->pumping_ = false;
}

base::Status InputLoop::on_input_done(InputDone done) {
  const bool was_full = input_full();
  pending_bytes_ -= std::min(done.bytes, pending_bytes_);
  switch (done.outcome) {
    case InputDone::Outcome::Written:
      break;
    case InputDone::Outcome::WriteFailed:
      // The child's side of the PTY is gone (or the write was stopped at the end). The session
      // goes on until the child's exit, and the connection stays: the output task still sends
      // the last output and the exit, and losses are still repaired.
      if (!input_closed_ && !stopping_)
        log("WARN",
            fmt::format("failed to write terminal input: {}; app input is no longer written",
                        done.error ? done.error->one_line() : std::string("unknown error")));
      input_closed_ = true;
      pending_.clear();
      pending_bytes_ = 0;
      break;
    case InputDone::Outcome::OutputGone:
      return base::fail("relay output task has ended");
  }
  if (was_full && !input_full()) {
    // The frames that waited unread were not the relay's silence.
    mark_traffic();
    if (!awaiting_signal_) read_next();
  }
  return {};
}

void InputLoop::read_next() {
  if (!source_ || reading_ || stopping_ || input_full() || awaiting_answer_room_) return;
  if (answers_full()) {
    wait_for_answer_room();
    return;
  }
  reading_ = true;
  asio::co_spawn(executor_, read_one(shared_from_this(), connection_, source_), asio::detached);
}

runtime::Task<void> InputLoop::watch(std::shared_ptr<InputLoop> self) {
  co_await asio::this_coro::throw_if_cancelled(false);
  runtime::Millis wait = self->watchdog_remaining();
  for (;;) {
    const std::uint64_t seen = self->traffic_marks_.load();
    auto sleep = self->ctx_.sleeper->sleep(wait);
    const bool slept = co_await std::move(sleep);
    if (!slept || self->stopping_) co_return;
    if (self->traffic_marks_.load() == seen) {
      // Nothing read for the whole limit. The loop restarts the time when it acts on this, and
      // drops it when traffic came meanwhile; look again a whole limit later in either case.
      self->inbox_->push(InputEvent{Silence{seen}});
      wait = kRelaySilenceLimit;
    } else {
      wait = self->watchdog_remaining();
    }
  }
}

void InputLoop::attach(std::shared_ptr<WsSource> source) {
  drop_reader();
  source_ = std::move(source);
  ++connection_;
  reading_ = false;
  mark_traffic();
  // A ping or pong the WebSocket answered by itself restarts the silence time like any item.
  source_->on_hidden_traffic([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->mark_traffic();
  });
  read_next();
}

void InputLoop::drop_reader() {
  if (!source_) return;
  source_->close();  // its outstanding read fails and is dropped as stale
  source_.reset();
  ++connection_;
  reading_ = false;
}

void InputLoop::shutdown() {
  // After this no event is handled any more.
  stopping_ = true;
  stop_watchdog_.emit(asio::cancellation_type::terminal);
  inbox_->stop();
  writer_.stop();
  drop_reader();
}

runtime::Task<void> InputLoop::drain_signals() {
  // Signals already handed to the feeder are on their way into the inbox: let them arrive, then
  // drop them with whatever the queue still holds.
  co_await asio::post(executor_, asio::use_awaitable);
  inbox_->drop_if(0,
                  [](const InputEvent& e) { return std::holds_alternative<ReconnectSignal>(e); });
  transport::drain_reconnect_signals(ctx_.channels->reconnect_signals);
}

runtime::Task<base::Status> InputLoop::loss(Loss trigger) {
  // Signals raised during the outage are about the same outage.
  auto drained = drain_signals();
  co_await std::move(drained);
  const bool remote =
      local::work_mode::current_pty_work_mode(ctx_.pty->work_mode) == WorkMode::Remote;
  bool reconnecting = remote;
  switch (trigger) {
    case Loss::Signal:
    case Loss::SignalWithoutReader:
      break;
    case Loss::Watchdog:
      log("WARN", fmt::format("no relay traffic for {}s; reconnecting transport",
                              kRelaySilenceLimit.count()));
      mark_traffic();
      break;
    case Loss::EndOrError:
    case Loss::Desync:
      drop_reader();  // dropped already
      clear_app_flags(*ctx_.secure);
      break;
  }
  base::Status status;
  if (reconnecting) {
    clear_app_flags(*ctx_.secure);
    auto again = reconnect();
    status = co_await std::move(again);
  }
  // A connection kept (local mode) reads on once the signal of its input gap has been acted on.
  if (awaiting_signal_) {
    awaiting_signal_ = false;
    read_next();
  }
  co_return status;
}

runtime::Task<base::Status> InputLoop::reconnect() {
  ctx_.pty->status_bar.set_hint(local::chrome::kDisconnectedHint);
  // Nothing is read until a connection stands again; the reconnect driver hands the new write
  // half to the output task itself.
  auto attempt = ctx_.reconnect->run(ctx_.channels->writer_updates);
  auto source = co_await std::move(attempt);
  if (!source) co_return std::unexpected(std::move(source).error());
  SecureCells& secure = *ctx_.secure;
  secure.app_present.store(true);
  // The app must resume again before terminal output flows.
  secure.resume_gate.with([](AppResumeGate& g) { g.resumed = false; });
  // The hint goes before the control is sent: whoever sees the reconnect sees the bar clear.
  ctx_.pty->status_bar.clear_hint();
  send_control(ctx_.channels->control_requests,
               TerminalV2Control{TerminalV2Control::Reconnected{}});
  awaiting_signal_ = false;
  attach(std::move(*source));
  auto drained = drain_signals();
  co_await std::move(drained);
  co_return base::Status{};
}

}  // namespace

runtime::Task<base::Status> relay_input_task(InputTaskContext ctx) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto executor = co_await asio::this_coro::executor;
  if (!ctx.executor) ctx.executor = executor;
  auto loop = std::make_shared<InputLoop>(std::move(ctx), executor);
  auto body = loop->run();
  co_return co_await std::move(body);
}

}  // namespace velomink::relay::session
