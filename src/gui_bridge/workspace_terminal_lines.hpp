#pragma once
// The lines of the GUI workspace-terminal link: one compact JSON envelope per line, the link's
// token and one command (host to us) or event (us to host). Byte strings travel as standard
// base64 with padding.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace velomink::gui_bridge {

struct GuiWorkspaceTerminalCommand {
  struct Attach {
    bool operator==(const Attach&) const = default;
  };
  struct Detach {
    bool operator==(const Detach&) const = default;
  };
  struct Input {
    base::Bytes bytes;
    bool operator==(const Input&) const = default;
  };
  struct Resize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool operator==(const Resize&) const = default;
  };
  struct Close {
    bool operator==(const Close&) const = default;
  };
  std::variant<Attach, Detach, Input, Resize, Close> value;
  bool operator==(const GuiWorkspaceTerminalCommand&) const = default;
};

struct GuiWorkspaceTerminalEvent {
  struct Ready {
    bool operator==(const Ready&) const = default;
  };
  struct Started {
    std::string shell_id;
    bool operator==(const Started&) const = default;
  };
  struct Output {
    std::string shell_id;
    base::Bytes bytes;
    bool operator==(const Output&) const = default;
  };
  struct Exit {
    std::string shell_id;
    std::optional<std::int32_t> code;
    bool operator==(const Exit&) const = default;
  };
  struct Heartbeat {
    bool operator==(const Heartbeat&) const = default;
  };
  std::variant<Ready, Started, Output, Exit, Heartbeat> value;
  bool operator==(const GuiWorkspaceTerminalEvent&) const = default;
};

struct GuiWorkspaceTerminalMessage {
  std::variant<GuiWorkspaceTerminalCommand, GuiWorkspaceTerminalEvent> value;
  bool operator==(const GuiWorkspaceTerminalMessage&) const = default;
};

struct GuiWorkspaceTerminalEnvelope {
  std::string token;
  GuiWorkspaceTerminalMessage message;
  bool operator==(const GuiWorkspaceTerminalEnvelope&) const = default;
};

// The exact line, ending in one line feed. Fails only when the JSON writer does (a text that
// is not valid UTF-8).
base::Result<std::string> encode_gui_workspace_terminal_line(
    std::string_view token, const GuiWorkspaceTerminalMessage& message);

// Parses one received line (a trailing line feed, carriage return or other white space is
// allowed). Unknown members are skipped; a known member given twice fails the line.
base::Result<GuiWorkspaceTerminalEnvelope> decode_gui_workspace_terminal_line(
    std::string_view line);

}  // namespace velomink::gui_bridge
