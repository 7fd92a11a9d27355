#include "relay/session/input_task.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "relay/local/chrome.hpp"
#include "relay/local/mouse_wheel.hpp"
#include "relay/local/work_mode.hpp"
#include "relay/log/log.hpp"
#include "relay/pairing/control.hpp"
#include "relay/runtime/async.hpp"
#include "relay/session/reports.hpp"
#include "relay/session/input_resize_kick.hpp"
#include "relay/session/rejoin.hpp"
#include "relay/session/workspace_requests.hpp"
#include "relay/transport/negotiation.hpp"

namespace velomink::relay::session {

namespace asio = boost::asio;
using protocol::OuterFrame;
using protocol::PlainMsg;
using local::work_mode::WorkMode;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLegacyStream = "legacy";

struct ToAction {
  RelayInputAction operator()(protocol::InputEventV2&& v) const { return {RelayInputAction::Input{std::move(v)}}; }
  RelayInputAction operator()(protocol::ResumeV2&& v) const { return {RelayInputAction::Resume{std::move(v)}}; }
  RelayInputAction operator()(protocol::RenderAckV2&& v) const { return {RelayInputAction::RenderAck{std::move(v)}}; }
  RelayInputAction operator()(protocol::RequestSnapshotV2&& v) const {
    return {RelayInputAction::RequestSnapshot{std::move(v)}};
  }
  RelayInputAction operator()(protocol::RequestTranscriptV2&& v) const {
    return {RelayInputAction::RequestTranscript{std::move(v)}};
  }
  RelayInputAction operator()(protocol::ResizeEventV2&& v) const { return {RelayInputAction::Resize{std::move(v)}}; }
  RelayInputAction operator()(protocol::TerminalStreamV2&& v) const {
    return {RelayInputAction::TerminalStream{std::move(v)}};
  }
  RelayInputAction operator()(protocol::HelloV2&& v) const { return {RelayInputAction::Hello{std::move(v)}}; }
  RelayInputAction operator()(PlainMsg::Heartbeat&&) const { return {RelayInputAction::Heartbeat{}}; }
  RelayInputAction operator()(protocol::WorkspaceRequestEnvelope&& v) const {
    return {RelayInputAction::WorkspaceRequest{std::move(v)}};
  }
  template <class Other>
  RelayInputAction operator()(Other&&) const {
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
  h.report_relay_error = [](std::string_view message, std::optional<protocol::RelayErrorCode> code) {
    report_gui_relay_error(message, code);
  };
  h.emit_remote_size = [](std::uint16_t c, std::uint16_t r) { pairing::emit_remote_size_for_gui(c, r); };
  h.schedule_resize_kick = [](std::optional<std::uint32_t> pid, std::shared_ptr<SessionChannels> ch) {
    schedule_startup_resize_kick(pid, std::move(ch));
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
    log("WARN", fmt::format("skipping malformed relay frame: relay binary frame exceeds {} bytes: {}",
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
  log("WARN", fmt::format("skipping relay frame decode error ({}): {}", decode_errors_, error.message()));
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
        *ctx_.handshake, frame, ctx_.room_id, secure.secure_output, secure.secure_input,
        secure.secure_keys);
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
        auto opened = secure.secure_input.with(
            [&](secure::SecureSession& s) { return s.decode(frame); });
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
  secure.incremental_attrs_enabled.store(has_capability(hello, protocol::Capability::IncrementalAttrs));
  secure.terminal_streams_enabled.store(has_capability(hello, protocol::Capability::TerminalStreams));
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
  if (auto* input = std::get_if<A::Input>(&action.value)) {
    on_input(std::move(input->event), verdict);
  } else if (auto* resume = std::get_if<A::Resume>(&action.value)) {
    dedupe_.synchronize_ack(resume->resume.input_stream_id, resume->resume.last_input_ack);
    control(TerminalV2Control{TerminalV2Control::Resume{std::move(resume->resume)}});
  } else if (auto* ack = std::get_if<A::RenderAck>(&action.value)) {
    control(TerminalV2Control{TerminalV2Control::RenderAck{std::move(ack->ack)}});
  } else if (auto* snap = std::get_if<A::RequestSnapshot>(&action.value)) {
    // One snapshot request in flight at a time; the output task clears the flag once it has
    // built the answer.
    forward_snapshot_request(pty.snapshot_request_pending, ctx_.channels->control_requests,
                             std::move(snap->request));
  } else if (auto* transcript = std::get_if<A::RequestTranscript>(&action.value)) {
    control(TerminalV2Control{TerminalV2Control::RequestTranscript{std::move(transcript->request)}});
  } else if (auto* resize = std::get_if<A::Resize>(&action.value)) {
    on_resize(resize->event);
  } else if (auto* stream = std::get_if<A::TerminalStream>(&action.value)) {
    if (secure.terminal_streams_enabled.load())
      control(TerminalV2Control{TerminalV2Control::TerminalStream{std::move(stream->stream)}});
  } else if (auto* hello = std::get_if<A::Hello>(&action.value)) {
    auto answer = negotiation::hello_ack_for(hello->hello);
    if (auto* accepted = std::get_if<protocol::HelloAckV2>(&answer)) {
      queue_plain(PlainMsg{std::move(*accepted)});
    } else {
      auto& reject = std::get<protocol::ProtocolRejectV2>(answer);
      log("WARN", fmt::format("protocol negotiation rejected: {}", reject.reason));
      queue_plain(PlainMsg{std::move(reject)});
    }
  } else if (std::holds_alternative<A::Heartbeat>(action.value)) {
    queue_plain(PlainMsg{PlainMsg::Heartbeat{}});
  } else if (auto* request = std::get_if<A::WorkspaceRequest>(&action.value)) {
    // Detached: requests run at once and unordered; each answers through pty_events.
    asio::co_spawn(ctx_.executor,
                   workspace_request_task(std::move(request->envelope), ctx_.workspace,
                                          ctx_.channels, ctx_.hooks.log),
                   asio::detached);
  }
}

void InputFrameHandler::on_input(protocol::InputEventV2 event, FrameVerdict& verdict) {
  const auto decision = dedupe_.observe(event.input_stream_id, event.input_seq);
  if (ctx_.diagnostics_kind)
    log("INFO", diagnostics::terminal_input_diagnostic_line(*ctx_.diagnostics_kind, event.input_stream_id,
                                                            event.input_seq, event.bytes, decision,
                                                            ctx_.input_preview));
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
      const std::string_view raw(reinterpret_cast<const char*>(event.bytes.data()), event.bytes.size());
      auto rewrite = local::mouse_wheel::rewrite_app_wheel_reports(raw, encoding);
      if (rewrite.rewritten > 0) {
        log("INFO", fmt::format("terminal_input_wheel_rewrite encoding={} reports={} bytes={}",
                                local::mouse_wheel::wheel_encoding_name(encoding),
                                rewrite.rewritten, rewrite.bytes.size()));
        event.bytes.assign(rewrite.bytes.begin(), rewrite.bytes.end());
      }
    }
    auto written = pty.pty_writer.with([&](pty::PtyWriter& w) { return w.write_all(event.bytes); });
    if (!written) {
      verdict.fatal = std::move(written).error().context("failed to write terminal input");
      return;
    }
  }
  verdict.ack = protocol::InputAckV2{
      dedupe_.stream_id().value_or(std::string(kLegacyStream)), dedupe_.highest()};
}

void InputFrameHandler::on_resize(const protocol::ResizeEventV2& event) {
  PtyCells& pty = *ctx_.pty;
  dedupe_.synchronize_ack(event.input_stream_id, event.last_input_ack);
  const std::uint16_t cols = effective_remote_resize_cols_for_session(ctx_.session_kind, event.cols);
  const auto& output = pty.status_bar.output();
  const std::optional<pty::WinSize> local = output.local_size ? output.local_size() : std::nullopt;
  const auto [ecols, erows] = effective_remote_size(cols, event.rows, local);

  const local::work_mode::PtyWorkMode seen = [&] {
    std::lock_guard lock(pty.work_mode.mutex);
    return pty.work_mode.value;
  }();
  log("INFO", fmt::format("size: app reported {}x{} (cols x rows); effective {}x{}; mode={} remote_size={}",
                          event.cols, event.rows, ecols, erows,
                          local::work_mode::work_mode_name(seen.mode),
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
    log("INFO", fmt::format("size: ignored app {}x{} (RemoteMode size already established)", ecols, erows));
    return;
  }

  local::chrome::render_terminal_chrome_for_status_bar(WorkMode::Remote, pty.status_bar,
                                                       pty::WinSize{erows, ecols, 0, 0},
                                                       pty.title_context);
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

  const auto since_start = std::chrono::duration_cast<std::chrono::seconds>(
      ctx_.hooks.now() - ctx_.session_started_at);
  if (ctx_.resize_kick_allowed && since_start.count() <= kResizeKickWindowSeconds)
    ctx_.hooks.schedule_resize_kick(ctx_.child_pid, ctx_.channels);
}

// ---- the loop ---------------------------------------------------------------------------------

namespace {

enum class Loss : std::uint8_t { Signal, Watchdog, EndOrError, Desync, SignalWithoutReader };

// The loop, the reader of each connection and the watchdog all run on the task's executor, the
// session's strand, so none of them ever runs while another does: a message the reader takes is
// handled where it was taken (frame handler, PTY write, acknowledgement), and the loss procedure
// and the reconnect never meet a message half handled.
//
// The loop waits on `reconnect_signals` alone. A raced receive would drop the signal it had
// taken whenever the other branch won, and a raced WebSocket read closes its connection, which a
// signal in local mode must not do; so the reader and the watchdog never race anything either.
// They note what they met (a loss, 20 s of silence, a fatal error) and wake the loop through the
// task's own reconnect sender, and the loop acts on what they noted, in that order, before it
// waits again. Each loss procedure drains the signals first, so a wake is never acted on twice.
//
// While the loop reconnects nothing is read: a reader that takes a message meanwhile parks until
// the reconnect is over, and a reader whose connection has been replaced stops, dropping that
// message with its connection (the app resends from its last acknowledgement on the new one).
class InputLoop : public std::enable_shared_from_this<InputLoop> {
 public:
  InputLoop(InputTaskContext ctx, asio::any_io_executor executor)
      : ctx_(std::move(ctx)),
        executor_(std::move(executor)),
        handler_(ctx_),
        parked_(executor_, asio::steady_timer::time_point::max()),
        last_traffic_(ctx_.hooks.now()) {}

  runtime::Task<base::Status> run();

 private:
  static runtime::Task<void> read(std::shared_ptr<InputLoop> self, std::uint64_t epoch,
                                  std::shared_ptr<WsSource> source);
  static runtime::Task<void> watch(std::shared_ptr<InputLoop> self);

  // What the reader does after a message.
  enum class Next : std::uint8_t { Read, AwaitSignal, Stop };
  runtime::Task<Next> on_item(std::uint64_t epoch, base::Result<transport::WsMessage> item);
  runtime::Task<base::Status> act_on_due();
  runtime::Task<base::Status> loss(Loss trigger);
  runtime::Task<base::Status> reconnect();
  void attach(std::shared_ptr<WsSource> source);
  void drop_reader();
  // Lets parked readers look again at whether they may go on.
  void unpark() { parked_.cancel(); }
  [[nodiscard]] bool must_park(std::uint64_t epoch) const {
    return !stopping_ && epoch == epoch_ && (reconnecting_ || awaiting_signal_ == epoch);
  }
  void mark_traffic() {
    last_traffic_.store(ctx_.hooks.now());
    traffic_marks_.fetch_add(1);
  }
  void shutdown();

  // From the reader and the watchdog: note it, then wake the loop.
  void report_loss(std::uint64_t epoch, Loss trigger) {
    reader_loss_ = std::pair{epoch, trigger};
    wake();
  }
  void report_fatal(base::Error error) {
    if (!fatal_) fatal_ = std::move(error);
    wake();
  }
  void wake() { signal_reconnect(ctx_.channels->reconnect_signals); }
  void drain_signals() {
    transport::drain_reconnect_signals(ctx_.channels->reconnect_signals);
    signals_due_ = 0;
  }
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
  std::shared_ptr<WsSource> source_;
  std::uint64_t epoch_ = 0;  // connections attached so far; a reader of an older one stops
  bool stopping_ = false;
  bool reconnecting_ = false;
  // The connection whose reader waits for the loop to act on the signal its input gap sent.
  std::optional<std::uint64_t> awaiting_signal_;
  asio::steady_timer parked_;

  // Also set from the connection's strand, for the pings and pongs the WebSocket answers by
  // itself. Each setting of the time bumps the marks, so the watchdog sees traffic without
  // anyone waking it.
  std::atomic<std::chrono::steady_clock::time_point> last_traffic_;
  std::atomic<std::uint64_t> traffic_marks_{0};

  // What the loop acts on.
  std::optional<std::pair<std::uint64_t, Loss>> reader_loss_;
  std::optional<base::Error> fatal_;
  std::size_t signals_due_ = 0;
  std::optional<std::uint64_t> watchdog_due_;  // the traffic mark that stayed for 20 s
  asio::cancellation_signal stop_watchdog_;
};

runtime::Task<base::Status> InputLoop::run() {
  auto self = shared_from_this();
  asio::co_spawn(executor_, watch(self), asio::bind_cancellation_slot(stop_watchdog_.slot(), asio::detached));
  if (ctx_.reader) attach(std::move(ctx_.reader));
  base::Status result;
  for (;;) {
    if (fatal_) {
      result = std::unexpected(std::move(*fatal_));
      break;
    }
    if (reader_loss_ || watchdog_due_ || signals_due_ > 0) {
      auto acted = act_on_due();
      auto status = co_await std::move(acted);
      if (!status) {
        result = std::move(status);
        break;
      }
      const bool stop = co_await runtime::cancelled();
      if (stop) break;
      continue;
    }
    auto receive = ctx_.channels->reconnect_signals.async_receive(kNoThrow);
    auto [ec] = co_await std::move(receive);
    const bool stop = co_await runtime::cancelled();
    if (stop || ec) break;  // aborted, or the queue closed: the session is being torn down
    ++signals_due_;
  }
  shutdown();
  co_return result;
}

runtime::Task<base::Status> InputLoop::act_on_due() {
  // The reader's own loss first: it has dropped its connection already, so a signal taken
  // before it would see no reader and reconnect a second time.
  if (reader_loss_) {
    const auto [epoch, trigger] = *reader_loss_;
    reader_loss_.reset();
    if (epoch != epoch_) co_return base::Status{};  // that connection has been replaced since
    auto lost = loss(trigger);
    auto status = co_await std::move(lost);
    // A reader that waited for this (after an input gap) reads on; a replaced one stops.
    awaiting_signal_.reset();
    unpark();
    co_return status;
  }
  if (watchdog_due_) {
    const std::uint64_t mark = *watchdog_due_;
    watchdog_due_.reset();
    if (!source_ || traffic_marks_.load() != mark) co_return base::Status{};
    auto lost = loss(Loss::Watchdog);
    co_return co_await std::move(lost);
  }
  if (signals_due_ > 0) {
    auto lost = loss(source_ ? Loss::Signal : Loss::SignalWithoutReader);
    co_return co_await std::move(lost);
  }
  co_return base::Status{};
}

runtime::Task<void> InputLoop::read(std::shared_ptr<InputLoop> self, std::uint64_t epoch,
                                    std::shared_ptr<WsSource> source) {
  for (;;) {
    auto next = source->next();
    auto item = co_await std::move(next);
    while (self->must_park(epoch)) {
      self->parked_.expires_at(asio::steady_timer::time_point::max());
      auto wait = self->parked_.async_wait(kNoThrow);
      co_await std::move(wait);
    }
    if (self->stopping_ || self->epoch_ != epoch) co_return;
    auto handled = self->on_item(epoch, std::move(item));
    const Next next_step = co_await std::move(handled);
    if (next_step == Next::Stop) co_return;
    if (next_step == Next::AwaitSignal) self->awaiting_signal_ = epoch;
  }
}

runtime::Task<InputLoop::Next> InputLoop::on_item(std::uint64_t epoch,
                                                  base::Result<transport::WsMessage> item) {
  mark_traffic();
  if (!item) {
    log("WARN", fmt::format("websocket receive failed: {}", item.error().one_line()));
    drop_reader();
    report_loss(epoch, Loss::EndOrError);
    co_return Next::Stop;
  }
  if (item->kind != transport::WsMessage::Kind::Binary) co_return Next::Read;
  FrameVerdict verdict = handler_.on_binary(item->data);
  if (verdict.fatal) {
    report_fatal(std::move(*verdict.fatal));
    co_return Next::Stop;
  }
  if (verdict.ack) {
    auto send = send_pty_event(ctx_.channels->pty_events,
                               PtyEvent{PtyEvent::Plain{PlainMsg{std::move(*verdict.ack)}}});
    const bool queued = co_await std::move(send);
    if (!queued) {
      report_fatal(base::Error("relay output task has ended"));
      co_return Next::Stop;
    }
  }
  // The wait for room may have let the loop replace this connection meanwhile.
  if (stopping_ || epoch != epoch_) co_return Next::Stop;
  if (verdict.desynced) {
    drop_reader();
    report_loss(epoch, Loss::Desync);
    co_return Next::Stop;
  }
  if (verdict.reconnect_signalled) {
    // The handler has sent the signal itself; the loss procedure drains it, so acting on it
    // through this report is acting on it once.
    report_loss(epoch, Loss::Signal);
    co_return Next::AwaitSignal;
  }
  co_return Next::Read;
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
      // ignores it while it has no reader; look again a whole limit later in either case.
      self->watchdog_due_ = seen;
      self->wake();
      wait = kRelaySilenceLimit;
    } else {
      wait = self->watchdog_remaining();
    }
  }
}

void InputLoop::attach(std::shared_ptr<WsSource> source) {
  drop_reader();
  source_ = std::move(source);
  ++epoch_;
  mark_traffic();
  // A ping or pong the WebSocket answered by itself restarts the silence time like any item.
  source_->on_hidden_traffic([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->mark_traffic();
  });
  asio::co_spawn(executor_, read(shared_from_this(), epoch_, source_), asio::detached);
}

void InputLoop::drop_reader() {
  if (!source_) return;
  source_->close();  // its reader finds the connection closed, or replaced, and stops
  source_.reset();
}

void InputLoop::shutdown() {
  // After this no message is handled any more.
  stopping_ = true;
  stop_watchdog_.emit(asio::cancellation_type::terminal);
  drop_reader();
  unpark();
}

runtime::Task<base::Status> InputLoop::loss(Loss trigger) {
  // Signals raised during the outage are about the same outage.
  drain_signals();
  const bool remote = local::work_mode::current_pty_work_mode(ctx_.pty->work_mode) == WorkMode::Remote;
  switch (trigger) {
    case Loss::Signal:
    case Loss::SignalWithoutReader:
      if (!remote) co_return base::Status{};
      break;
    case Loss::Watchdog:
      log("WARN", fmt::format("no relay traffic for {}s; reconnecting transport", kRelaySilenceLimit.count()));
      mark_traffic();
      if (!remote) co_return base::Status{};
      break;
    case Loss::EndOrError:
    case Loss::Desync:
      drop_reader();  // the reader has dropped it already
      break;
  }
  clear_app_flags(*ctx_.secure);
  if (!remote) co_return base::Status{};
  auto again = reconnect();
  co_return co_await std::move(again);
}

runtime::Task<base::Status> InputLoop::reconnect() {
  ctx_.pty->status_bar.set_hint(local::chrome::kDisconnectedHint);
  // Nothing is read until a connection stands again; the reconnect driver hands the new write
  // half to the output task itself.
  reconnecting_ = true;
  auto attempt = ctx_.reconnect->run(ctx_.channels->writer_updates);
  auto source = co_await std::move(attempt);
  reconnecting_ = false;
  if (!source) {
    unpark();
    co_return std::unexpected(std::move(source).error());
  }
  SecureCells& secure = *ctx_.secure;
  secure.app_present.store(true);
  // The app must resume again before terminal output flows.
  secure.resume_gate.with([](AppResumeGate& g) { g.resumed = false; });
  // The hint goes before the control is sent: whoever sees the reconnect sees the bar clear.
  ctx_.pty->status_bar.clear_hint();
  send_control(ctx_.channels->control_requests, TerminalV2Control{TerminalV2Control::Reconnected{}});
  attach(std::move(*source));
  unpark();  // readers of replaced connections stop
  drain_signals();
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
