#pragma once
// What the session's threads and tasks ask of the output task: PtyEvent (child output, ready
// messages, workspace shell events, the child's exit) over the bounded `pty_events` channel, and
// TerminalV2Control (requests from the app, mode switches, resizes, GUI shell commands) over the
// unbounded `control_requests` channel. Both keep each sender's order; the output task is their
// only receiver.
//
// Also the size rules the senders of app resizes apply before a size reaches the PTY.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/bytes.hpp"
#include "gui_bridge/workspace_terminal_lines.hpp"
#include "protocol/plain_msg.hpp"
#include "pty/pty.hpp"
#include "workspace/shell/shell_manager.hpp"

namespace velomink::relay::session {

class LocalPaintRequest;
class CursorReportRequest;

// The input stream id of a resize the keyboard thread sends on a return to remote mode.
inline constexpr std::string_view kRemoteModeStreamId = "remote-mode";

struct PtyEvent {
  // The child's output meant for the app (after the local output filter): one read.
  struct Output {
    base::Bytes bytes;
    bool operator==(const Output&) const = default;
  };
  // A message to send to the app unchanged (acks, hello answers, heartbeats, workspace
  // responses and events).
  struct Plain {
    protocol::PlainMsg msg;
    // What the message holds of a budget until the output task has taken it (a workspace
    // answer's share of the memory finished answers may hold); not part of the message.
    std::shared_ptr<const void> hold{};
    bool operator==(const Plain& other) const { return msg == other.msg; }
  };
  // An event of the workspace shell, in the order the shell manager yields them.
  struct Shell {
    workspace::ShellTransportEvent event;
    bool operator==(const Shell&) const = default;
  };
  // Sent once by the driver after the PTY reader has ended, so it follows all Output events.
  struct ChildExit {
    pty::ExitStatus status;
    bool operator==(const ChildExit&) const = default;
  };

  // The local terminal asks for the mirror's screen (after a job-control stop): behind every
  // piece of output it has been written so far, so the pending output is fed first.
  struct PaintLocal {
    std::shared_ptr<LocalPaintRequest> request;
    bool operator==(const PaintLocal&) const = default;
  };

  // The child asked for its cursor's position (the PTY's size is not the local terminal's):
  // answered from the mirror once the output before the request is fed.
  struct CursorReport {
    std::shared_ptr<CursorReportRequest> request;
    bool operator==(const CursorReport&) const = default;
  };

  std::variant<Output, Plain, Shell, ChildExit, PaintLocal, CursorReport> value;
  bool operator==(const PtyEvent&) const = default;
};

// The payload of TerminalV2Control::Resize.
struct ResizeRequest {
  std::string input_stream_id;       // the app's resize event's stream, or kRemoteModeStreamId
  std::uint64_t resize_seq = 0;      // 0 from the keyboard thread
  std::uint64_t last_input_ack = 0;  // 0 from the keyboard thread
  std::uint16_t cols = 0;            // the effective size
  std::uint16_t rows = 0;
  pty::WinSize pty_size;  // the same rows and columns, pixel sizes 0
  bool operator==(const ResizeRequest&) const = default;
};

// A resize request for an effective size (the PTY size takes the same rows and columns).
ResizeRequest make_resize_request(std::string input_stream_id, std::uint64_t resize_seq,
                                  std::uint64_t last_input_ack, std::uint16_t cols,
                                  std::uint16_t rows);

struct TerminalV2Control {
  struct Reconnected {
    bool operator==(const Reconnected&) const = default;
  };
  struct Resume {
    protocol::ResumeV2 resume;
    bool operator==(const Resume&) const = default;
  };
  struct RenderAck {
    protocol::RenderAckV2 ack;
    bool operator==(const RenderAck&) const = default;
  };
  struct RequestSnapshot {
    protocol::RequestSnapshotV2 request;
    bool operator==(const RequestSnapshot&) const = default;
  };
  struct RequestTranscript {
    protocol::RequestTranscriptV2 request;
    bool operator==(const RequestTranscript&) const = default;
  };
  struct Resize {
    ResizeRequest request;
    bool operator==(const Resize&) const = default;
  };
  struct TerminalStream {
    protocol::TerminalStreamV2 stream;
    bool operator==(const TerminalStream&) const = default;
  };
  struct GuiWorkspaceCommand {
    gui_bridge::GuiWorkspaceTerminalCommand command;
    bool operator==(const GuiWorkspaceCommand&) const = default;
  };
  struct LocalResize {
    pty::WinSize size;
    bool operator==(const LocalResize&) const = default;
  };
  struct EnterLocalMode {
    bool operator==(const EnterLocalMode&) const = default;
  };
  struct EnterRemoteMode {
    bool operator==(const EnterRemoteMode&) const = default;
  };
  // After a size change: opens a settle window.
  struct BeginOutputBurst {
    bool operator==(const BeginOutputBurst&) const = default;
  };
  // Before a size change: closes any settle window and freezes transcript capture.
  struct EndOutputBurst {
    bool operator==(const EndOutputBurst&) const = default;
  };

  // In this order; the index is the request's number.
  std::variant<Reconnected, Resume, RenderAck, RequestSnapshot, RequestTranscript, Resize,
               TerminalStream, GuiWorkspaceCommand, LocalResize, EnterLocalMode, EnterRemoteMode,
               BeginOutputBurst, EndOutputBurst>
      value;
  bool operator==(const TerminalV2Control&) const = default;
};

// The columns an app resize asks for in a session of `kind`: at least 53 for "codex" (its
// layout breaks below that), unchanged for every other kind. Byte-exact, case-sensitive.
std::uint16_t effective_remote_resize_cols_for_session(std::string_view kind, std::uint16_t cols);

// The size to give the PTY for a size the app reported: never larger than the local window
// when one is known (both its sides non-zero), each side 1..4096, and at most 262,144 cells once
// there are 5 columns or more. Returns (columns, rows).
std::pair<std::uint16_t, std::uint16_t> effective_remote_size(std::uint16_t cols,
                                                              std::uint16_t rows,
                                                              std::optional<pty::WinSize> local);

// Whether an effective size is applied at all: more than 19 columns and more than 4 rows.
constexpr bool remote_size_applicable(std::uint16_t cols, std::uint16_t rows) {
  return cols > 19 && rows > 4;
}

}  // namespace velomink::relay::session
