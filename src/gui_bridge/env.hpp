#pragma once
// The variables a desktop GUI host sets when it runs us as its child. Every reader looks at the
// process environment when called; nothing is cached, and a malformed value reads as absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gui_bridge/socket.hpp"

namespace velomink::gui_bridge {

inline constexpr const char* kBridgeVar = "VELOMINK_GUI_BRIDGE";
inline constexpr const char* kBridgeColsVar = "VELOMINK_GUI_BRIDGE_COLS";
inline constexpr const char* kBridgeRowsVar = "VELOMINK_GUI_BRIDGE_ROWS";
inline constexpr const char* kBridgeResizeFileVar = "VELOMINK_GUI_BRIDGE_RESIZE_FILE";
inline constexpr const char* kSessionIdVar = "VELOMINK_GUI_SESSION_ID";
inline constexpr const char* kStateAddrVar = "VELOMINK_GUI_STATE_ADDR";
inline constexpr const char* kStateTokenVar = "VELOMINK_GUI_STATE_TOKEN";
inline constexpr const char* kWorkspaceTerminalAddrVar = "VELOMINK_GUI_WORKSPACE_TERMINAL_ADDR";
inline constexpr const char* kWorkspaceTerminalTokenVar = "VELOMINK_GUI_WORKSPACE_TERMINAL_TOKEN";

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// GUI pipe mode: the variable is exactly "1" or "pipe" in any ASCII case (no trimming).
bool gui_bridge_pipe_mode();

// An unsigned 16-bit decimal after trimming white space, with an optional leading "+".
std::optional<std::uint16_t> env_u16(const char* name);
std::optional<std::uint16_t> parse_u16_text(std::string_view text);

// Keeps ASCII letters, digits, "-" and "_" in order, at most 64 of them.
std::string sanitize_session_id(std::string_view text);
std::optional<std::string> gui_session_id();

// A link's address and token from the environment: the address must be exactly a numeric
// socket address, the token set and non-empty (used unchanged).
struct LinkEndpoint {
  SocketAddress address;
  std::string token;
};
std::optional<LinkEndpoint> env_link_endpoint(const char* addr_var, const char* token_var);

// Every GUI link variable; a child that must not reach the GUI host removes these.
inline constexpr const char* kLinkVars[] = {kStateAddrVar, kStateTokenVar,
                                            kWorkspaceTerminalAddrVar, kWorkspaceTerminalTokenVar};

}  // namespace velomink::gui_bridge
