#pragma once
// The receiving half of a live relay session: reads the relay WebSocket (with a watchdog on
// silence), opens the app's sealed messages, writes its keystrokes into the PTY exactly once
// and acknowledges them, answers hello and heartbeat, forwards everything that concerns the
// terminal mirror to the output task, starts one task per workspace request, notices the app
// leaving and re-joining, and rebuilds the relay connection itself when it is lost. It never
// stops on relay trouble; the driver aborts it when the child has exited.
//
// Two layers, so that each can be tested alone:
//   InputFrameHandler  one WebSocket message at a time, synchronously: frame checks, re-join,
//                      opening, input, resizes, requests. It tells the loop what is left to do
//                      (an acknowledgement to queue, a desynced stream, a failed PTY write).
//   relay_input_task   the loop, on the session's strand with everything else of the session:
//                      it receives every event (a frame read on a connection, the watchdog's
//                      silence, a reconnect signal, the end of a pending PTY write) from one
//                      inbox and handles it in one place, queues app input for the PTY (written
//                      off the strand, in order, while the loop goes on), and runs the loss
//                      procedure and the reconnect.
//
// Relay coroutine code only: this header brings in Asio.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include "base/error.hpp"
#include "protocol/frame.hpp"
#include "protocol/input_dedupe.hpp"
#include "protocol/plain_msg.hpp"
#include "relay/runtime/task.hpp"
#include "relay/secure/secure.hpp"
#include "relay/session/diagnostics.hpp"
#include "relay/session/input_log.hpp"
#include "relay/session/state.hpp"
#include "relay/transport/connection.hpp"
#include "workspace/service/workspace_service.hpp"

namespace velomink::relay::session {

// A sealed data frame is never longer; a longer binary message is skipped unread.
inline constexpr std::size_t kMaxRelayFrameBytes = 1'048'576;
// No WebSocket item for this long means the relay connection is dead.
inline constexpr std::chrono::seconds kRelaySilenceLimit{20};
// Past this many bytes of app input waiting for the child, no further frame is read until the
// child has taken enough of them.
inline constexpr std::size_t kMaxPendingInput = 1'048'576;
// This many frames in a row that cannot be opened mean the sealed stream is out of step.
inline constexpr std::uint32_t kDecodeErrorsBeforeReconnect = 8;
// App sizes applied within this many whole seconds of the child's start are followed by the
// start-up resize kick.
inline constexpr std::int64_t kResizeKickWindowSeconds = 9;

// What one opened message from the app asks the input task to do (payloads moved, not copied).
struct RelayInputAction {
  struct Input {
    protocol::InputEventV2 event;
  };
  struct Resume {
    protocol::ResumeV2 resume;
  };
  struct RenderAck {
    protocol::RenderAckV2 ack;
  };
  struct RequestSnapshot {
    protocol::RequestSnapshotV2 request;
  };
  struct RequestTranscript {
    protocol::RequestTranscriptV2 request;
  };
  struct Resize {
    protocol::ResizeEventV2 event;
  };
  struct TerminalStream {
    protocol::TerminalStreamV2 stream;
  };
  struct Hello {
    protocol::HelloV2 hello;
  };
  struct Heartbeat {};
  struct WorkspaceRequest {
    protocol::WorkspaceRequestEnvelope envelope;
  };
  // Every kind the app has no business sending to the program.
  struct Ignore {};

  std::variant<Input, Resume, RenderAck, RequestSnapshot, RequestTranscript, Resize, TerminalStream,
               Hello, Heartbeat, WorkspaceRequest, Ignore>
      value;
};

RelayInputAction relay_input_action(protocol::PlainMsg msg);

// One read half of the relay WebSocket as the input task sees it.
class WsSource {
 public:
  virtual ~WsSource() = default;
  // The next text or binary message; an error when the connection ended or failed. Awaited
  // by one coroutine at a time, never raced.
  virtual runtime::Task<base::Result<transport::WsMessage>> next() = 0;
  // Ends the connection's reading; a pending next() then fails.
  virtual void close() = 0;
  // Calls `observer`, from any thread, for every frame the connection reads that next() never
  // returns (WebSocket pings and pongs): traffic all the same.
  virtual void on_hidden_traffic(std::function<void()> observer) { (void)observer; }
};

// The reconnect driver as the input task sees it.
class InputReconnector {
 public:
  virtual ~InputReconnector() = default;
  // Connects until a connection stands, puts its write half on `updates` and returns its read
  // half; fails only when `updates` is closed.
  virtual runtime::Task<base::Result<std::shared_ptr<WsSource>>> run(
      transport::WriterUpdates& updates) = 0;
};

std::shared_ptr<WsSource> relay_reader_source(transport::RelayReader reader);
std::shared_ptr<InputReconnector> relay_reconnector(
    std::shared_ptr<const transport::RelayTransportReconnect> reconnect);

// The input task's ways out to the rest of the program; system() is the real one, tests
// record instead.
struct InputTaskHooks {
  SessionLogFn log;
  std::function<void(std::string_view state)> report_terminal_state;
  std::function<void(std::string_view message, std::optional<protocol::RelayErrorCode> code)>
      report_relay_error;
  // The size the PTY takes, for a GUI host in pipe mode.
  std::function<void(std::uint16_t cols, std::uint16_t rows)> emit_remote_size;
  std::function<void(std::optional<std::uint32_t> child_pid, std::shared_ptr<SessionChannels>)>
      schedule_resize_kick;
  std::function<std::chrono::steady_clock::time_point()> now;

  static InputTaskHooks system();
};

struct InputTaskContext {
  std::shared_ptr<WsSource> reader;  // none: wait for a reconnect signal first
  std::string room_id;
  std::shared_ptr<const secure::CliSecureHandshake> handshake;
  std::shared_ptr<SecureCells> secure;
  std::shared_ptr<PtyCells> pty;
  std::shared_ptr<SessionChannels> channels;
  std::shared_ptr<InputReconnector> reconnect;
  std::shared_ptr<workspace::WorkspaceService> workspace;
  // The executor workspace request tasks are spawned on (empty: the input task's own); the
  // requests themselves run on the runtime's request pool.
  boost::asio::any_io_executor executor;
  // The session kind when terminal diagnostics are on; whether their input lines may show the
  // typed bytes.
  std::optional<std::string> diagnostics_kind;
  diagnostics::InputPreview input_preview = diagnostics::input_preview_from_env();
  std::string session_kind;
  bool wheel_rewrite = false;       // kind "opencode"
  bool clear_on_clamp = false;      // kind is not "shell"
  bool resize_kick_allowed = true;  // kind is not "codex"
  std::optional<std::uint32_t> child_pid;
  std::chrono::steady_clock::time_point session_started_at;
  // The watchdog's clock.
  const runtime::Sleeper* sleeper = &runtime::real_sleeper();
  InputTaskHooks hooks = InputTaskHooks::system();
};

// What handling one message leaves for the loop.
struct FrameVerdict {
  // The frame that made the count of undecodable frames in a row reach eight.
  bool desynced = false;
  // An input gap sent a reconnect signal: nothing more is read before the loop acts on it.
  bool reconnect_signalled = false;
  // App input the loop is to write into the PTY, off the session's strand, before it queues the
  // acknowledgement.
  std::optional<base::Bytes> pty_input;
  // An acknowledgement to queue on pty_events, waiting for room.
  std::optional<protocol::InputAckV2> ack;
};

class InputFrameHandler {
 public:
  explicit InputFrameHandler(const InputTaskContext& ctx);

  // One binary WebSocket message (text and other kinds are for the loop to skip).
  FrameVerdict on_binary(base::ByteView message);
  FrameVerdict on_frame(const protocol::OuterFrame& frame);

  [[nodiscard]] const protocol::InputDedupe& dedupe() const { return dedupe_; }
  [[nodiscard]] std::uint32_t decode_errors() const { return decode_errors_; }

 private:
  void decode_error(const base::Error& error, FrameVerdict& verdict);
  // The capability switches a hello sets before it is answered.
  void before_hello(const protocol::HelloV2& hello);
  void on_action(RelayInputAction action, FrameVerdict& verdict);
  void on_input(protocol::InputEventV2 event, FrameVerdict& verdict);
  void on_resize(const protocol::ResizeEventV2& event);
  void queue_plain(protocol::PlainMsg msg);
  bool control(TerminalV2Control request);  // false: the output task has gone
  void log(std::string_view level, std::string_view line) const;

  const InputTaskContext& ctx_;
  protocol::InputDedupe dedupe_;
  std::uint32_t decode_errors_ = 0;
  std::uint64_t seen_key_generation_;
};

// The task body; the driver spawns it once per live session and aborts it at the end. Ends by
// itself only with an error: the writer channel closed during a reconnect, or pty_events closed
// for an acknowledgement (the output task has gone). A failed write into the PTY (the child's
// side is gone) ends only the writing of app input: the task goes on reading, answering and
// reconnecting, and leaves the connection to the output task, until the session ends.
runtime::Task<base::Status> relay_input_task(InputTaskContext ctx);

}  // namespace velomink::relay::session
