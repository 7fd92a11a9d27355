#pragma once
// The output task's state and what each of its events does, without channels or sockets:
// OutputTaskCore owns the terminal mirror, the output batching, the owed metadata, the deferred
// reset and the local-mode flags, and the current relay writer. Every handler takes the event
// (and the task clock's `now`) and returns the outbound batch it produced, nothing when it
// produced none, or the error that ends the task. The pipeline's synchronous steps (metadata and
// gate, sealing, the outcome of a send) are methods too; output_task.cpp adds the waiting, the
// pacing and the sends.
//
// Used by one task only; it touches the shared cells (SecureCells, PtyCells) only for one short
// locked step at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocol/plain_msg.hpp"
#include "relay/session/events.hpp"
#include "relay/session/output_pipeline.hpp"
#include "relay/session/shell_mirror.hpp"
#include "relay/session/state.hpp"
#include "relay/transport/connection.hpp"
#include "terminal_core/core.hpp"

namespace velomink::relay::session {

// What the task does with a relay writer besides sending on it; tests replace it.
class OutputTransport {
 public:
  virtual ~OutputTransport() = default;
  // One binary message within the send time limit.
  virtual runtime::Task<base::Status> send(const transport::RelayWriter& writer,
                                           base::Bytes frame) = 0;
  // Closes the connection (both halves); the outcome is not looked at.
  virtual void close(const transport::RelayWriter& writer) = 0;
  // Bytes sent on `writer` that have not reached the relay yet.
  [[nodiscard]] virtual std::size_t unsent_bytes(const transport::RelayWriter&) const { return 0; }
};

// The relay's own: send_with_timeout (10 s, measured with `sleeper`) and RelayWriter::close.
std::shared_ptr<OutputTransport> relay_output_transport(
    const runtime::Sleeper& sleeper = runtime::real_sleeper());

struct OutputCoreConfig {
  std::string terminal_run_id;
  std::uint16_t cols = 80;  // the clamped initial size
  std::uint16_t rows = 24;
  protocol::PaletteState palette = terminal_core::TerminalCore::builtin_palette();
  bool codex_like = false;
  protocol::CliMetadata metadata;
  // When present, diagnostic lines are written with this as their kind.
  std::optional<std::string> diagnostics_kind;
  // The session's workspace service, whose shell is mirrored as the stream "workspace_shell"
  // (none: the app's stream requests and the GUI host's shell commands find no shell).
  std::shared_ptr<workspace::WorkspaceService> workspace;
  // Where the workspace shell's events go for a GUI host.
  GuiShellEventSink gui_shell_events = gui_bridge_shell_event_sink();
  // Where the shell's input, resizes and closes run, off the output loop (none: at once).
  std::shared_ptr<ShellActionQueue> shell_actions;
};

inline constexpr std::uint64_t kMirrorPatchHistory = 4096;

// "<label> kind=… snapshot=… seq=… scrollback_window=… [screen_rows=… ]core_history=…
// vt_scrollback=… frozen=… alt=… size=CxR": the log line of the first snapshot of an answer
// (label terminal_snapshot_diag with the screen rows, terminal_resize_snapshot_diag without).
std::string snapshot_diagnostic_line(std::string_view label, std::string_view kind,
                                     const protocol::TerminalSnapshotV2& snapshot,
                                     const terminal_core::TerminalDebugSnapshot& mirror,
                                     bool with_screen_rows);

class OutputTaskCore {
 public:
  using Batch = std::vector<protocol::PlainMsg>;
  using Step = base::Result<std::optional<Batch>>;

  OutputTaskCore(OutputCoreConfig config, std::shared_ptr<SecureCells> secure,
                 std::shared_ptr<PtyCells> pty, std::shared_ptr<OutputTransport> transport,
                 std::optional<transport::RelayWriter> writer);

  // ---- the loop's arms
  // A writer from a reconnect: refused (and closed) in local mode, else it replaces the
  // current one and the metadata is owed again. Never a batch.
  void on_writer_update(transport::RelayWriter writer);
  Step on_control(TerminalV2Control request, OutputTime now);
  Batch on_cli_status(protocol::CliStatus sample);
  Step on_flush_timer();
  // Nothing unless the settle window's end has been reached.
  Step on_settle_timer(OutputTime now);
  Step on_pty_event(PtyEvent event, OutputTime now);

  // ---- the pipeline
  // Metadata in front while owed and the app is present, then the gate.
  GateOutcome admit(Batch batch);
  // Seals one message under the secure_output lock (one message per lock).
  base::Result<base::Bytes> seal(const protocol::PlainMsg& msg);
  void on_sent(const protocol::PlainMsg& msg);
  // The writer is dropped, the app counted gone, the hint shown; true when a reconnect is to
  // be requested (remote mode only).
  bool on_send_failed(const protocol::PlainMsg& msg, const base::Error& error);
  // A send that failed on a writer already replaced (its successor waits to be taken) or closed
  // by this program for its replacement: no new loss. The writer is dropped (the rest of the batch
  // is sealed and dropped); the app's resume on the new connection covers what the batch held.
  void on_send_failed_on_replaced_writer(const protocol::PlainMsg& msg, const base::Error& error);

  // ---- state
  [[nodiscard]] const std::optional<transport::RelayWriter>& writer() const { return writer_; }
  [[nodiscard]] std::optional<OutputTime> next_deadline() const {
    return batching_.next_deadline();
  }
  [[nodiscard]] bool flush_due(OutputTime now) const { return batching_.flush_due(now); }
  [[nodiscard]] bool settle_armed() const { return batching_.burst_open(); }
  [[nodiscard]] const OutputBatching& batching() const { return batching_; }
  [[nodiscard]] terminal_core::TerminalCore& mirror() { return mirror_; }
  [[nodiscard]] bool metadata_pending() const { return metadata_pending_; }
  [[nodiscard]] bool deferred_reset() const { return deferred_reset_; }
  [[nodiscard]] bool local_mode_active() const { return local_mode_active_; }
  [[nodiscard]] bool local_output_dropped() const { return local_output_dropped_; }

  // The output batched so far (`OutputBatching::take_pending`) fed to the mirror; the result as
  // messages, none when nothing was batched.
  base::Result<Batch> flush_pending_output();
  // When a cache-resetting snapshot was missed: a fresh one carrying every retained row.
  base::Result<std::optional<Batch>> take_deferred_reset_messages();

 private:
  // A request's own feed: only a full reset's ready-made messages (with the patches after
  // them) are a candidate; plain patches stay in the mirror's history.
  base::Result<std::optional<Batch>> pending_feed();
  // What a resume or a snapshot request is answered with: a deferred cache reset, else the
  // pending output's own full reset, else the mirror's `answer`. Both of the first two are
  // always taken, so neither is sent again later.
  base::Result<Batch> catch_up_messages(
      const std::function<terminal_core::WireResult<Batch>()>& answer);
  void patch_diagnostics(base::ByteView fed, const std::vector<protocol::TerminalPatchV2>& patches);
  void snapshot_diagnostic(const char* label, const Batch& messages, bool with_screen_rows);
  bool resumed() const;
  void set_resumed(bool on);

  Step on_resume(const protocol::ResumeV2& resume);
  Step on_request_snapshot();
  Step on_resize(const ResizeRequest& request);
  Step on_local_resize(const pty::WinSize& size);
  Step on_enter_local_mode();
  Step on_enter_remote_mode();

  OutputCoreConfig config_;
  std::shared_ptr<SecureCells> secure_;
  std::shared_ptr<PtyCells> pty_;
  std::shared_ptr<OutputTransport> transport_;
  terminal_core::TerminalCore mirror_;
  OutputBatching batching_;
  std::optional<transport::RelayWriter> writer_;
  WorkspaceShellMirror shell_;
  bool metadata_pending_ = true;
  bool deferred_reset_ = false;
  bool local_mode_active_ = false;
  bool local_output_dropped_ = false;
};

}  // namespace velomink::relay::session
