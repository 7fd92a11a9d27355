#pragma once
// The session's status lives in the local terminal's window title (OSC 2), never inside the
// child's screen: tool, project, work mode and how to switch it, or a short warning while the
// relay connection is lost. Also the child's environment and the local screen clear when the
// app's smaller size is applied.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command.hpp"
#include "cli/i18n.hpp"
#include "pty/command.hpp"
#include "pty/pty.hpp"
#include "relay/local/work_mode.hpp"

namespace velomink::relay::local::chrome {

using work_mode::WorkMode;

inline constexpr std::string_view kDisconnectedHint = "velomink: disconnected, reconnecting...";

// Where title bytes go and what the local terminal looks like; system() is standard output
// under its lock, TIOCGWINSZ on it and the locale.
struct ChromeOutput {
  std::function<void(std::string_view)> write;
  std::function<std::optional<pty::WinSize>()> local_size;
  std::function<cli::i18n::CliLanguage()> language;
  static ChromeOutput system();
};

// Control characters (C0, DEL, C1) dropped and white space trimmed; nothing when empty.
std::optional<std::string> title_text(std::string_view text);

struct TerminalChromeTitleContext {
  std::optional<std::string> project_name;
  std::optional<std::string> tool_name;
  bool operator==(const TerminalChromeTitleContext&) const = default;

  static TerminalChromeTitleContext for_target(const cli::TargetCommand& target);
};

// e.g. "claude·shop 【Remote/App on】Ctrl+G to toggle", cut to max(columns - 1, 1) characters.
std::string status_bar_text(WorkMode mode, std::uint16_t columns,
                            const TerminalChromeTitleContext& context, cli::i18n::CliLanguage lang);

// ESC "]2;" text BEL.
std::string osc_title(std::string_view text);

class TerminalStatusBar {
 public:
  explicit TerminalStatusBar(ChromeOutput output = ChromeOutput::system())
      : output_(std::move(output)) {}

  // Shows the warning title, unless it already shows.
  void set_hint(std::string_view text);
  // Removes the warning: the child's last title goes back, or the empty title.
  void clear_hint();
  // Remembers the last complete OSC 0/1/2 title in a piece written to the local terminal.
  void observe_child_output(std::string_view bytes);

  [[nodiscard]] bool hint_active() const { return hint_active_.load(); }
  [[nodiscard]] std::optional<std::string> child_title() const;
  [[nodiscard]] const ChromeOutput& output() const { return output_; }

 private:
  friend void force_render_terminal_chrome_for_status_bar(WorkMode, TerminalStatusBar&,
                                                          pty::WinSize,
                                                          const TerminalChromeTitleContext&);
  ChromeOutput output_;
  mutable std::mutex child_title_mutex_;
  std::optional<std::string> child_title_;
  std::atomic<bool> hint_active_{false};
};

// The status title at session start, at the size given.
void init_terminal_chrome(WorkMode mode, pty::WinSize size, const TerminalChromeTitleContext& ctx,
                          const ChromeOutput& out = ChromeOutput::system());
// The status title at the local terminal's width (else the size given), unless the warning
// shows.
void render_terminal_chrome_for_status_bar(WorkMode mode, const TerminalStatusBar& bar,
                                           pty::WinSize size,
                                           const TerminalChromeTitleContext& ctx);
// The same, replacing the warning.
void force_render_terminal_chrome_for_status_bar(WorkMode mode, TerminalStatusBar& bar,
                                                 pty::WinSize size,
                                                 const TerminalChromeTitleContext& ctx);
// The product word as the title at session end.
void clear_terminal_chrome(const ChromeOutput& out = ChromeOutput::system());

// The child's terminal type and the variables that would make shells and agents fight over the
// title or assume another terminal program; the GUI links' addresses and tokens never reach it.
void configure_child_terminal_env(pty::CommandBuilder& command, std::string_view kind);

// Clears the local screen when it is larger than the size the app's PTY takes, so no stale
// rows stay around the smaller picture.
void clear_host_terminal_for_remote_clamp(std::uint16_t columns, std::uint16_t rows,
                                          std::optional<pty::WinSize> local,
                                          const ChromeOutput& out = ChromeOutput::system());

}  // namespace velomink::relay::local::chrome
