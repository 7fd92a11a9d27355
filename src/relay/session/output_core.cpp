/*
 * Turns PTY events and control requests into batches of protocol messages for the app. Child
 * output gathers in the batching state and is fed to the mirror before a resize, a snapshot, a
 * paint or a cursor report reads or changes that mirror. A handler returns an error, no batch, or
 * a batch; admit() then gates the batch by whether the app is present and has resumed, and the
 * send handlers record how it went. A reset snapshot that failed to reach the app stays owed
 * through one flag and is rebuilt from the mirror at a later resync.
 */
#include "relay/session/output_core.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/overloaded.hpp"
#include "relay/log/log.hpp"
#include "relay/session/cursor_report.hpp"
#include "relay/session/diagnostics.hpp"
#include "relay/session/local_paint.hpp"
#include "relay/session/reports.hpp"

namespace velomink::relay::session {

using protocol::PlainMsg;
using protocol::PlainMsgKind;
using terminal_core::TerminalCore;
using terminal_core::TerminalCoreConfig;
using Batch = OutputTaskCore::Batch;

namespace {

// Passes each call on to the writer it is given; send() adds a time limit that uses the sleeper.
// The sleeper is kept by pointer, so it has to outlive this object.
class RelayOutputTransport final : public OutputTransport {
 public:
  explicit RelayOutputTransport(const runtime::Sleeper& sleeper) : sleeper_(&sleeper) {}
  runtime::Task<base::Status> send(const transport::RelayWriter& writer,
                                   base::Bytes frame) override {
    auto sent = transport::send_with_timeout(writer, std::move(frame), *sleeper_);
    co_return co_await std::move(sent);
  }
  void close(const transport::RelayWriter& writer) override { writer.close(); }
  std::size_t unsent_bytes(const transport::RelayWriter& writer) const override {
    return writer.unsent_bytes();
  }

 private:
  const runtime::Sleeper* sleeper_;
};

base::Error wire_error(const terminal_core::TerminalWireError& e) {
  return e.to_error();
}

std::string flag(bool on) {
  return on ? "true" : "false";
}

void append(Batch& to, Batch from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// Covers both full snapshots and patches. The local-mode code uses it to tell whether the app
// missed a change of the screen.
bool holds_screen_update(const Batch& batch) {
  return holds_kind(batch, PlainMsgKind::TerminalSnapshotV2) ||
         holds_kind(batch, PlainMsgKind::TerminalPatchV2);
}

}  // namespace

std::shared_ptr<OutputTransport> relay_output_transport(const runtime::Sleeper& sleeper) {
  return std::make_shared<RelayOutputTransport>(sleeper);
}

// The mirror and the shell state are built from config_, since the parameter has been moved from
// by then. Members are initialised in declaration order, so config_ has to be declared before
// both. The pointer made in the body shares ownership of the whole *secure_, which keeps the
// switch alive as long as the mirror holds it.
OutputTaskCore::OutputTaskCore(OutputCoreConfig config, std::shared_ptr<SecureCells> secure,
                               std::shared_ptr<PtyCells> pty,
                               std::shared_ptr<OutputTransport> transport,
                               std::optional<transport::RelayWriter> writer)
    : config_(std::move(config)),
      secure_(std::move(secure)),
      pty_(std::move(pty)),
      transport_(std::move(transport)),
      mirror_(TerminalCoreConfig{config_.terminal_run_id, kMirrorPatchHistory, config_.cols,
                                 config_.rows},
              config_.palette),
      writer_(std::move(writer)),
      shell_(config_.workspace, config_.gui_shell_events, config_.shell_actions) {
  mirror_.codex_like() = config_.codex_like;
  // The mirror reads the app's incremental-attributes switch while it builds each patch.
  mirror_.incremental_attrs =
      std::shared_ptr<std::atomic<bool>>(secure_, &secure_->incremental_attrs_enabled);
}

bool OutputTaskCore::resumed() const {
  return secure_->resume_gate.with([](const AppResumeGate& g) { return g.resumed; });
}

void OutputTaskCore::set_resumed(bool on) {
  secure_->resume_gate.with([on](AppResumeGate& g) { g.resumed = on; });
}

// ---- feeding ------------------------------------------------------------------------------

void OutputTaskCore::patch_diagnostics(base::ByteView fed,
                                       const std::vector<protocol::TerminalPatchV2>& patches) {
  if (!config_.diagnostics_kind) return;
  for (const auto& patch : patches) {
    logging::log_info(diagnostics::terminal_patch_diagnostic_line(*config_.diagnostics_kind, fed,
                                                                  mirror_, patch));
  }
}

// Feeds the gathered output to the mirror and returns the messages that came of it, or an empty
// batch when nothing was pending. While local mode is active a screen update also sets
// local_output_dropped_, which later tells on_enter_remote_mode() that patches alone will not
// bring the app up to date.
base::Result<Batch> OutputTaskCore::flush_pending_output() {
  base::Bytes bytes = batching_.take_pending();
  if (bytes.empty()) return Batch{};
  auto fed = mirror_.feed_vt_bytes_transport_batch(bytes);
  if (!fed) return std::unexpected(wire_error(fed.error()));
  patch_diagnostics(bytes, fed->patches);
  // The buffer goes back for reuse only after the diagnostics have read it.
  batching_.recycle(std::move(bytes));
  Batch messages = std::move(*fed).into_messages();
  if (local_mode_active_ && holds_screen_update(messages)) local_output_dropped_ = true;
  return messages;
}

// Feeds like flush_pending_output(), but returns nothing when the feed gave patches alone. Its
// caller is about to build a resync answer from the mirror, which already holds those changes.
// Once the feed gives messages of its own, such as the snapshot of a full reset, the result is
// returned as a batch.
base::Result<std::optional<Batch>> OutputTaskCore::pending_feed() {
  base::Bytes bytes = batching_.take_pending();
  if (bytes.empty()) return std::optional<Batch>{};
  auto fed = mirror_.feed_vt_bytes_transport_batch(bytes);
  if (!fed) return std::unexpected(wire_error(fed.error()));
  if (!fed->messages.empty() || !fed->patches.empty()) {
    if (local_mode_active_) local_output_dropped_ = true;
    patch_diagnostics(bytes, fed->patches);
  }
  batching_.recycle(std::move(bytes));
  if (fed->messages.empty()) return std::optional<Batch>{};
  return std::optional<Batch>{std::move(*fed).into_messages()};
}

// Builds the reset snapshot that is owed, or returns nothing when none is. The flag is cleared
// only after the build has worked, so after an error the snapshot is still owed.
base::Result<std::optional<Batch>> OutputTaskCore::take_deferred_reset_messages() {
  if (!deferred_reset_) return std::optional<Batch>{};
  // Every retained row, not only the newest screens an ordinary snapshot carries: the app
  // dropped its cache and gets all the scrollback back.
  std::vector<protocol::TerminalRow> window = mirror_.retained_rows();
  // The mirror can have been resized since a row was retained, so the cells of each row are
  // rebuilt for the present column count.
  for (auto& row : window) {
    row.cells =
        terminal_core::row_to_cell_runs(terminal_core::copy_row_cells(row.cells, mirror_.cols()));
  }
  auto messages = terminal_core::build_snapshot_messages(mirror_, true, std::move(window));
  if (!messages) return std::unexpected(wire_error(messages.error()));
  deferred_reset_ = false;
  return std::optional<Batch>{std::move(*messages)};
}

std::string snapshot_diagnostic_line(std::string_view label, std::string_view kind,
                                     const protocol::TerminalSnapshotV2& snapshot,
                                     const terminal_core::TerminalDebugSnapshot& mirror,
                                     bool with_screen_rows) {
  // The optional field brings its own leading space, as in " screen_rows=24", so the line keeps
  // its spacing with or without it.
  std::string screen_rows = with_screen_rows
                                ? fmt::format(" screen_rows={}", snapshot.screen_rows.size())
                                : std::string();
  return fmt::format(
      "{} kind={} snapshot={} seq={} scrollback_window={}{} core_history={} vt_scrollback={} "
      "frozen={} alt={} "
      "size={}x{}",
      label, kind, snapshot.snapshot_id, snapshot.state_seq, snapshot.scrollback_window.size(),
      screen_rows, mirror.core_history, mirror.vt_scrollback, flag(mirror.frozen), flag(mirror.alt),
      mirror.cols, mirror.rows);
}

// Logs the first snapshot in the batch and stops there; a batch without one logs nothing.
void OutputTaskCore::snapshot_diagnostic(const char* label, const Batch& messages,
                                         bool with_screen_rows) {
  if (!config_.diagnostics_kind) return;
  for (const PlainMsg& m : messages) {
    if (const auto* s = m.get_if<protocol::TerminalSnapshotV2>()) {
      logging::log_info(snapshot_diagnostic_line(label, *config_.diagnostics_kind, *s,
                                                 mirror_.debug_snapshot(), with_screen_rows));
      return;
    }
  }
}

// ---- the arms -----------------------------------------------------------------------------

void OutputTaskCore::on_writer_update(transport::RelayWriter writer) {
  if (local::work_mode::current_pty_work_mode(pty_->work_mode) ==
      local::work_mode::WorkMode::Local) {
    // Refused in local mode: the connection would only stand idle.
    transport_->close(writer);
    return;
  }
  // A new connection owes the app the metadata again. The flag stays set until on_sent() sees the
  // metadata go out.
  writer_ = std::move(writer);
  metadata_pending_ = true;
}

Batch OutputTaskCore::on_cli_status(protocol::CliStatus sample) {
  Batch batch;
  batch.push_back(PlainMsg{std::move(sample)});
  return batch;
}

OutputTaskCore::Step OutputTaskCore::on_flush_timer() {
  auto flushed = flush_pending_output();
  if (!flushed) return std::unexpected(std::move(flushed.error()));
  return std::optional<Batch>{std::move(*flushed)};
}

OutputTaskCore::Step OutputTaskCore::on_settle_timer(OutputTime now) {
  // A timer that fires while no settle window is due gives no batch and leaves the mirror frozen.
  if (!batching_.take_settle_due(now)) return std::optional<Batch>{};
  // Fed while the mirror is still frozen; lifting the freeze first would let the rows of the
  // resize redraw into the transcript.
  auto flushed = flush_pending_output();
  if (!flushed) return std::unexpected(std::move(flushed.error()));
  // Rows scrolled off during the window stay out of the transcript; capture resumes now.
  mirror_.frozen() = false;
  return std::optional<Batch>{std::move(*flushed)};
}

OutputTaskCore::Step OutputTaskCore::on_pty_event(PtyEvent event, OutputTime now) {
  return std::visit(
      base::Overloaded{
          [&](PtyEvent::Output& output) -> Step {
            // Unless add_output() calls for a flush now, the bytes stay pending until a timer or
            // another event feeds them.
            if (!batching_.add_output(output.bytes, now)) return std::optional<Batch>{};
            return on_flush_timer();
          },
          [](PtyEvent::Plain& plain) -> Step {
            Batch batch;
            batch.push_back(std::move(plain.msg));
            return std::optional<Batch>{std::move(batch)};
          },
          [&](PtyEvent::Shell& shell) -> Step {
            // The shell state takes in the event even while terminal streams are off; only the
            // messages made from it are withheld.
            auto messages = shell_.on_shell_event(shell.event);
            if (!messages) return std::unexpected(std::move(messages.error()));
            if (!secure_->terminal_streams_enabled.load()) messages->clear();
            return std::optional<Batch>{std::move(*messages)};
          },
          [&](PtyEvent::ChildExit& exit) -> Step {
            // The child's last output goes into the same batch ahead of the exit message, so the
            // app does not learn of the exit first.
            auto flushed = flush_pending_output();
            if (!flushed) return std::unexpected(std::move(flushed.error()));
            flushed->push_back(PlainMsg{PlainMsg::ProcessExit{process_exit_code(exit.status)}});
            return std::optional<Batch>{std::move(*flushed)};
          },
          [&](PtyEvent::PaintLocal& paint) -> Step {
            // Everything the local terminal was given before the request is in the mirror
            // once the pending output is fed; the app gets that output's patches as usual.
            auto flushed = flush_pending_output();
            if (!flushed) return std::unexpected(std::move(flushed.error()));
            if (paint.request) paint.request->answer(mirror_.paint(paint.request->fit()));
            return std::optional<Batch>{std::move(*flushed)};
          },
          [&](PtyEvent::CursorReport& report) -> Step {
            // The child's cursor is where the output before the request leaves it.
            auto flushed = flush_pending_output();
            if (!flushed) return std::unexpected(std::move(flushed.error()));
            if (report.request)
              report.request->answer(mirror_.cursor_position_report(report.request->dec_private()));
            return std::optional<Batch>{std::move(*flushed)};
          },
      },
      event.value);
}

OutputTaskCore::Step OutputTaskCore::on_control(TerminalV2Control request, OutputTime now) {
  using C = TerminalV2Control;
  return std::visit(base::Overloaded{
                        [&](C::Reconnected&) -> Step {
                          metadata_pending_ = true;
                          // Before the app has resumed, an owed reset snapshot stays owed. The
                          // empty batch is not the same as no batch: admit() can still put the
                          // metadata into it.
                          if (!resumed()) return std::optional<Batch>{Batch{}};
                          auto reset = take_deferred_reset_messages();
                          if (!reset) return std::unexpected(std::move(reset.error()));
                          return std::optional<Batch>{reset->value_or(Batch{})};
                        },
                        [&](C::Resume& r) -> Step { return on_resume(r.resume); },
                        [&](C::RenderAck& ack) -> Step {
                          // An ack lifts the freeze only outside a burst. While one is open, the
                          // settle timer is what resumes the capture.
                          if (!batching_.burst_open()) mirror_.frozen() = false;
                          mirror_.ack_render(ack.ack);
                          return std::optional<Batch>{};
                        },
                        [&](C::RequestSnapshot&) -> Step { return on_request_snapshot(); },
                        [&](C::RequestTranscript& t) -> Step {
                          Batch batch;
                          batch.push_back(PlainMsg{mirror_.transcript_chunk(t.request)});
                          return std::optional<Batch>{std::move(batch)};
                        },
                        [&](C::Resize& resize) -> Step { return on_resize(resize.request); },
                        [&](C::TerminalStream& stream) -> Step {
                          // Unlike a shell event, a stream message does not reach the shell state
                          // at all while streams are off.
                          if (!secure_->terminal_streams_enabled.load())
                            return std::optional<Batch>{};
                          auto messages = shell_.on_stream(stream.stream);
                          if (!messages) return std::unexpected(std::move(messages.error()));
                          return std::optional<Batch>{std::move(*messages)};
                        },
                        [&](C::GuiWorkspaceCommand& gui) -> Step {
                          shell_.on_gui_command(gui.command);
                          return std::optional<Batch>{Batch{}};
                        },
                        [&](C::LocalResize& local) -> Step { return on_local_resize(local.size); },
                        [&](C::EnterLocalMode&) -> Step { return on_enter_local_mode(); },
                        [&](C::EnterRemoteMode&) -> Step { return on_enter_remote_mode(); },
                        [&](C::BeginOutputBurst&) -> Step {
                          batching_.begin_burst(now);
                          return std::optional<Batch>{};
                        },
                        [&](C::EndOutputBurst&) -> Step {
                          // A size change follows; rows its redraw pushes off stay out of the
                          // transcript until the settle window after it ends.
                          batching_.end_burst();
                          mirror_.frozen() = true;
                          return std::optional<Batch>{};
                        },
                    },
                    request.value);
}

// Chooses one answer to the app's resync request: an owed reset snapshot first, then messages the
// pending output produced by itself, and `answer` only when there is neither. The pending output
// is fed before the choice, so each of the three reflects it. When the reset wins, the messages of
// the feed can be dropped, because the snapshot is built afterwards from the same mirror.
base::Result<OutputTaskCore::Batch> OutputTaskCore::catch_up_messages(
    const std::function<terminal_core::WireResult<Batch>()>& answer) {
  auto candidate = pending_feed();
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  auto reset = take_deferred_reset_messages();
  if (!reset) return std::unexpected(std::move(reset.error()));
  if (*reset) return std::move(**reset);
  if (*candidate) return std::move(**candidate);
  auto answered = answer();
  if (!answered) return std::unexpected(wire_error(answered.error()));
  return std::move(*answered);
}

OutputTaskCore::Step OutputTaskCore::on_resume(const protocol::ResumeV2& resume) {
  auto caught_up = catch_up_messages([&] { return mirror_.resume_messages(resume); });
  if (!caught_up) return std::unexpected(std::move(caught_up.error()));
  Batch messages = std::move(*caught_up);
  // Set only after the messages are built, so an error leaves the app not resumed. It also has to
  // be set before this batch reaches admit(), which gates on it.
  set_resumed(true);
  report_gui_terminal_state("live");
  Batch batch;
  batch.reserve(messages.size() + 1);
  // The acceptance goes in front and names a mode worked out from the messages behind it, so it
  // has to be made before append() moves them away.
  batch.push_back(
      PlainMsg{protocol::ResumeAcceptedV2{resume_accept_mode(messages), mirror_.state_seq()}});
  append(batch, std::move(messages));
  return std::optional<Batch>{std::move(batch)};
}

OutputTaskCore::Step OutputTaskCore::on_request_snapshot() {
  auto caught_up = catch_up_messages([&] { return mirror_.snapshot_messages(false); });
  if (!caught_up) return std::unexpected(std::move(caught_up.error()));
  Batch messages = std::move(*caught_up);
  snapshot_diagnostic("terminal_snapshot_diag", messages, true);
  // Cleared once the answer exists; an error returns above with the request still marked as
  // pending.
  pty_->snapshot_request_pending.store(false);
  return std::optional<Batch>{std::move(messages)};
}

OutputTaskCore::Step OutputTaskCore::on_resize(const ResizeRequest& request) {
  // This output was written for the old size, so the mirror has to take it in before its own size
  // changes; fed later, its lines would wrap at the wrong column.
  auto flushed = flush_pending_output();
  if (!flushed) return std::unexpected(std::move(flushed.error()));
  // WinSize takes rows before columns: 120 columns by 40 rows becomes {40, 120, 0, 0}. The PTY
  // gets the request's `pty_size`, while the mirror below gets its separate `cols` and `rows`.
  const pty::WinSize size{request.pty_size.rows, request.pty_size.cols, 0, 0};
  // The result has two layers. No value means that the master is gone, which is normal near the
  // session's end; a value holds the status of the resize itself, and a failure there is returned
  // as an error.
  auto resized = pty_->pty_master.with(
      [&](std::optional<pty::PtyMaster>& master) -> std::optional<base::Status> {
        if (!master) return std::nullopt;
        return master->resize(size);
      });
  if (!resized) {
    // The child has exited and the driver took the master: nothing left to resize.
    logging::log_warn(fmt::format("size: skipped app resize to {}x{}; PTY master already released",
                                  request.cols, request.rows));
    return std::optional<Batch>{std::move(*flushed)};
  }
  if (!*resized)
    return std::unexpected(std::move(resized->error()).context("failed to resize PTY"));
  protocol::ResizeEventV2 event{request.resize_seq, request.cols, request.rows,
                                request.input_stream_id, request.last_input_ack};
  // The mirror follows only after the PTY has taken its size, so a failed PTY resize leaves the
  // mirror at the old one.
  auto messages = mirror_.resize_messages(event, false);
  if (!messages) return std::unexpected(wire_error(messages.error()));
  snapshot_diagnostic("terminal_resize_snapshot_diag", *messages, false);
  // Messages from output at the old size stay ahead of those for the new size, the order in which
  // the mirror changed.
  append(*flushed, std::move(*messages));
  return std::optional<Batch>{std::move(*flushed)};
}

OutputTaskCore::Step OutputTaskCore::on_local_resize(const pty::WinSize& size) {
  auto flushed = flush_pending_output();
  if (!flushed) return std::unexpected(std::move(flushed.error()));
  // As in on_resize(), a released master skips the resize: the mirror keeps its size and the
  // flushed messages are still returned.
  auto resized = pty_->pty_master.with(
      [&](std::optional<pty::PtyMaster>& master) -> std::optional<base::Status> {
        if (!master) return std::nullopt;
        return master->resize(size);
      });
  if (!resized) {
    logging::log_warn(fmt::format(
        "size: skipped local resize to {}x{}; PTY master already released", size.cols, size.rows));
    return std::optional<Batch>{std::move(*flushed)};
  }
  if (!*resized)
    return std::unexpected(
        std::move(resized->error()).context("failed to resize PTY for local mode"));
  // Only the mirror's own size changes here. No resize messages are built for the app, unlike in
  // on_resize(), and the sequence and ack are zero because no app request stands behind this size.
  mirror_.resize(protocol::ResizeEventV2{0, size.cols, size.rows, "local", 0});
  return std::optional<Batch>{std::move(*flushed)};
}

OutputTaskCore::Step OutputTaskCore::on_enter_local_mode() {
  // Fed here rather than through flush_pending_output(), since the outcomes are kept apart:
  // messages from the feed leave a reset snapshot owed, while patches only mark that the app
  // missed something. The result is not sent, as the connection is closed below.
  base::Bytes bytes = batching_.take_pending();
  // Starts afresh for this stay in local mode, and is set again below if the pending output
  // already changes the screen.
  local_output_dropped_ = false;
  if (!bytes.empty()) {
    auto fed = mirror_.feed_vt_bytes_transport_batch(bytes);
    if (!fed) return std::unexpected(wire_error(fed.error()));
    // A full reset's snapshot never reaches the app now: it is owed at the next resync.
    if (!fed->messages.empty()) deferred_reset_ = true;
    local_output_dropped_ = !fed->messages.empty() || !fed->patches.empty();
    patch_diagnostics(bytes, fed->patches);
  }
  local_mode_active_ = true;
  if (writer_) {
    transport_->close(*writer_);
    writer_.reset();
  }
  // With the connection closed the app cannot be present, and admit() reads this flag when it
  // gates later batches.
  secure_->app_present.store(false);
  logging::log_info("mode: entered LocalMode; closed relay websocket");
  return std::optional<Batch>{};
}

// Decides what the app needs after the stay in local mode. If no screen update was dropped, the
// flushed batch goes out as it is. Otherwise its patches are discarded, since they build on
// changes the app never got, and one full snapshot takes their place: the one already in the
// batch, the owed reset, or a new one. With no app present nothing is built, and an owed reset
// stays owed.
OutputTaskCore::Step OutputTaskCore::on_enter_remote_mode() {
  // local_mode_active_ is still set here, so a screen update from this last flush counts as
  // dropped as well.
  auto flushed = flush_pending_output();
  if (!flushed) return std::unexpected(std::move(flushed.error()));
  Batch batch;
  if (!local_output_dropped_ && !holds_screen_update(*flushed)) {
    batch = std::move(*flushed);
  } else {
    local_output_dropped_ = false;
    if (holds_reset_snapshot(*flushed)) {
      batch = std::move(*flushed);
    } else if (secure_->app_present.load()) {
      // An owed reset goes before an ordinary snapshot because it carries all the retained rows,
      // and sending it settles the debt.
      auto reset = take_deferred_reset_messages();
      if (!reset) return std::unexpected(std::move(reset.error()));
      if (*reset) {
        batch = std::move(**reset);
      } else {
        auto snapshot = mirror_.snapshot_messages(true);
        if (!snapshot) return std::unexpected(wire_error(snapshot.error()));
        batch = std::move(*snapshot);
      }
    }
  }
  // Cleared at the end, so each error return above leaves the core in local mode.
  local_mode_active_ = false;
  return std::optional<Batch>{std::move(batch)};
}

// ---- the pipeline ---------------------------------------------------------------------------

GateOutcome OutputTaskCore::admit(Batch batch) {
  // Read once, so the metadata and the gate are decided on the same value even if another thread
  // changes the flag in between.
  const bool present = secure_->app_present.load();
  // The metadata is put in front but stays pending, so later batches carry it too until on_sent()
  // reports that it went out.
  if (metadata_pending_ && present) batch.insert(batch.begin(), PlainMsg{config_.metadata});
  GateOutcome outcome = gate_batch(std::move(batch), GateFacts{present, present && resumed()});
  // The withheld snapshot itself is not kept. take_deferred_reset_messages() builds a new one
  // later, with the rows the mirror holds at that time.
  if (outcome.reset_withheld) deferred_reset_ = true;
  return outcome;
}

base::Result<base::Bytes> OutputTaskCore::seal(const PlainMsg& msg) {
  return secure_->secure_output.with(
      [&](secure::SecureSession& session) { return seal_outbound(session, msg); });
}

void OutputTaskCore::on_sent(const PlainMsg& msg) {
  if (msg.kind() == PlainMsgKind::CliMetadata) metadata_pending_ = false;
}

// Forgets the connection and the app behind it, so later batches are gated as for an absent app,
// which has to resume again. The result is true only in remote mode; in local mode the relay
// connection is meant to be closed.
bool OutputTaskCore::on_send_failed(const PlainMsg& msg, const base::Error& error) {
  // The mirror has moved on and will not produce this reset by itself again, so the lost snapshot
  // is marked as owed.
  if (is_reset_snapshot(msg)) deferred_reset_ = true;
  logging::log_warn("relay send failed: " + error.one_line());
  writer_.reset();
  secure_->app_present.store(false);
  set_resumed(false);
  pty_->status_bar.set_hint(local::chrome::kDisconnectedHint);
  return local::work_mode::current_pty_work_mode(pty_->work_mode) ==
         local::work_mode::WorkMode::Remote;
}

// Records a lost reset snapshot as on_send_failed() does, but leaves the app's presence, the
// resume state and the status hint alone, since these may already belong to the new connection.
void OutputTaskCore::on_send_failed_on_replaced_writer(const PlainMsg& msg,
                                                       const base::Error& error) {
  if (is_reset_snapshot(msg)) deferred_reset_ = true;
  // The connection was replaced on purpose (a re-join or a reconnect): no fault of the link.
  logging::log_info("relay send failed on a replaced connection: " + error.one_line());
  writer_.reset();
}

}  // namespace velomink::relay::session
