#pragma once
// The mirror of the workspace shell: a TerminalCore whose every message travels inside
// terminal_stream_v2 on the single stream "workspace_shell", with the exactly-once filter of
// that stream's input. It turns shell output into stream messages and answers each inbound
// stream message with stream messages to send and actions for the relay session to carry out
// on the shell.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "protocol/input_dedupe.hpp"
#include "protocol/plain_msg.hpp"
#include "terminal_core/core.hpp"

namespace velomink::terminal_core {

inline constexpr std::string_view kWorkspaceStreamId = "workspace_shell";

struct WorkspaceTerminalAction {
  // Write these bytes to the shell.
  struct Input {
    base::Bytes bytes;
    bool operator==(const Input&) const = default;
  };
  // Resize the shell to the size the app sent (not clamped).
  struct Resize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool operator==(const Resize&) const = default;
  };
  struct Close {
    bool operator==(const Close&) const = default;
  };
  std::variant<Input, Resize, Close> value;
  bool operator==(const WorkspaceTerminalAction&) const = default;
};

struct WorkspaceTerminalOutcome {
  std::vector<WorkspaceTerminalAction> actions;      // carry out in order
  std::vector<protocol::TerminalStreamV2> messages;  // send in order
};

class WorkspaceTerminalError {
 public:
  struct WrongStream {
    std::string stream_id;
    bool operator==(const WrongStream&) const = default;
  };
  struct InputGap {
    std::uint64_t expected = 0;
    std::uint64_t received = 0;
    bool operator==(const InputGap&) const = default;
  };
  struct UnsupportedInboundMessage {
    bool operator==(const UnsupportedInboundMessage&) const = default;
  };
  struct Wire {
    TerminalWireError error;
    bool operator==(const Wire&) const = default;
  };
  using Variant = std::variant<WrongStream, InputGap, UnsupportedInboundMessage, Wire>;

  WorkspaceTerminalError(Variant v) : value(std::move(v)) {}  // NOLINT: implicit by design

  Variant value;

  // Display form.
  [[nodiscard]] std::string message() const;
  // Derived debug form: WrongStream("x"), InputGap { expected: 3, received: 5 }, ...
  [[nodiscard]] std::string debug_string() const;
  [[nodiscard]] base::Error to_error() const { return base::Error(message()); }

  bool operator==(const WorkspaceTerminalError&) const = default;
};

template <class T>
using WorkspaceTerminalResult = std::expected<T, WorkspaceTerminalError>;

// The mirror's messages as stream messages of "workspace_shell"; any kind other than a
// snapshot, patch, resume answer, input or resize acknowledgement drops the whole list.
WorkspaceTerminalResult<std::vector<protocol::TerminalStreamV2>> stream_messages_from_plain(
    std::vector<protocol::PlainMsg> messages);

class WorkspaceTerminalHost {
 public:
  // The core of a started shell: run id "workspace_shell-run", history 4096, the shell's size.
  WorkspaceTerminalHost(std::uint16_t cols, std::uint16_t rows);
  explicit WorkspaceTerminalHost(TerminalCore core) : core_(std::move(core)) {}

  // Shell output as stream messages.
  WorkspaceTerminalResult<std::vector<protocol::TerminalStreamV2>> feed_output(
      std::span<const std::uint8_t> bytes);
  // One inbound stream message.
  WorkspaceTerminalResult<WorkspaceTerminalOutcome> handle_message(
      const protocol::TerminalStreamV2& message);

  [[nodiscard]] TerminalCore& core() { return core_; }
  [[nodiscard]] const TerminalCore& core() const { return core_; }
  [[nodiscard]] const protocol::InputDedupe& input_dedupe() const { return input_dedupe_; }

 private:
  TerminalCore core_;
  protocol::InputDedupe input_dedupe_;
};

}  // namespace velomink::terminal_core
