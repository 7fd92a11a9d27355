/*
 * Composes a status line from tool, project and work mode and sends it out as a window title
 * through the callbacks of ChromeOutput, where an empty callback is skipped or replaced by a
 * fallback. TerminalStatusBar lets a warning take the title's place: while hint_active_ is set
 * ordinary renders stay quiet, and a forced render clears it. The child's own titles are
 * remembered as they pass, so the latest can return when the warning goes. The rest prepares the
 * child's environment and clears the local screen.
 */
#include "relay/local/chrome.hpp"

#include <filesystem>
#include <system_error>

#include "base/text.hpp"
#include "base/width.hpp"
#include "cli/session_kind.hpp"
#include "cli/stdio.hpp"
#include "relay/local/codex_welcome.hpp"
#include "relay/local/escape_scan.hpp"
#include "relay/local/palette.hpp"
#include "relay/local/term_mode.hpp"

namespace velomink::relay::local::chrome {
namespace {

using cli::i18n::CliLanguage;

// The leading `n` Unicode scalar values of valid UTF-8 `s`.
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so just the others are counted and the cut
    // falls before a leading byte: "a·b" with n = 2 stops at byte 3 and keeps "a·" whole.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

std::uint16_t render_width(const ChromeOutput& out, pty::WinSize fallback) {
  if (out.local_size) {
    if (const auto local = out.local_size(); local && local->cols != 0 && local->rows != 0) {
      return local->cols;
    }
  }
  return fallback.cols;
}

void write_status_title(WorkMode mode, std::uint16_t cols, const TerminalChromeTitleContext& ctx,
                        const ChromeOutput& out) {
  const CliLanguage lang = out.language ? out.language() : CliLanguage::English;
  if (out.write) out.write(osc_title(status_bar_text(mode, cols, ctx, lang)));
}

bool is_title_sequence(std::string_view seq) {
  if (seq.size() < 4 || seq[1] != ']') return false;
  // The number must be a single digit: OSC 12, a colour command, has '2' where the semicolon
  // belongs.
  return seq[3] == ';' && (seq[2] == '0' || seq[2] == '1' || seq[2] == '2');
}

}  // namespace

ChromeOutput ChromeOutput::system() {
  return ChromeOutput{
      [](std::string_view bytes) { (void)cli::stdio::print_out(bytes); },
      [] { return term_mode::current_terminal_size(); },
      [] { return cli::i18n::from_system_locale(); },
  };
}

std::optional<std::string> title_text(std::string_view text) {
  std::string kept;
  // The trim positions are offsets in kept, after control characters are gone: "  a b " gives 2
  // and 5, hence "a b" with its inner space.
  std::size_t first_non_space = std::string::npos;
  std::size_t end_non_space = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = output_filter::decode_first_char(text.substr(i));
    if (!ch) {
      ++i;  // not UTF-8: nothing a title can show
      continue;
    }
    if (!base::is_control(ch->code)) {
      if (!base::is_unicode_white_space(ch->code)) {
        if (first_non_space == std::string::npos) first_non_space = kept.size();
        end_non_space = kept.size() + ch->length;
      }
      kept += text.substr(i, ch->length);
    }
    i += ch->length;
  }
  if (first_non_space == std::string::npos) return std::nullopt;
  return kept.substr(first_non_space, end_non_space - first_non_space);
}

TerminalChromeTitleContext TerminalChromeTitleContext::for_target(
    const cli::TargetCommand& target) {
  TerminalChromeTitleContext ctx;
  ctx.tool_name = title_text(target.kind);
  std::filesystem::path dir = target.project;
  if (dir.empty()) {
    auto cwd = cli::current_directory();
    if (!cwd) return ctx;
    dir = *cwd;
  }
  std::error_code ec;
  // Resolving the path gives a real last component for "." or a trailing slash; when that fails,
  // the path is used as it was given.
  if (auto real = std::filesystem::canonical(dir, ec); !ec) dir = real;
  const std::filesystem::path name = dir.filename();
  const std::string n = name.native();
  // The root directory has no last component, so project_name stays unset and the tool name alone
  // is returned.
  if (n.empty() || n == "." || n == "..") return ctx;
  // only a name that is valid UTF-8 as a whole
  for (std::size_t i = 0; i < n.size();) {
    const auto ch = output_filter::decode_first_char(std::string_view(n).substr(i));
    if (!ch) return ctx;
    i += ch->length;
  }
  ctx.project_name = title_text(n);
  return ctx;
}

std::string status_bar_text(WorkMode mode, std::uint16_t columns,
                            const TerminalChromeTitleContext& context, CliLanguage lang) {
  std::string title;
  if (!context.tool_name) {
    title = context.project_name.value_or("velomink");
  } else if (!context.project_name || *context.project_name == *context.tool_name) {
    title = *context.tool_name;
  } else {
    title = *context.tool_name + "\u00B7" + *context.project_name;
  }
  const std::string_view mode_text = mode == WorkMode::Remote
                                         ? cli::i18n::pick(lang, "Remote/App on", "远程/App开")
                                         : cli::i18n::pick(lang, "Local/App off", "本地/App关");
  std::string text = title + " 【";
  text += mode_text;
  text += "】";
  text += cli::i18n::pick(lang, "Ctrl+G to toggle", "按 Ctrl+G 切换");
  // One column stays free, and at least one character is kept: 80 columns give 79, while 0 and 1
  // give 1. Characters are counted, not cells, so the Chinese text takes more columns than this
  // number.
  const std::size_t keep = columns > 1 ? static_cast<std::size_t>(columns) - 1 : 1;
  return first_chars(text, keep);
}

std::string osc_title(std::string_view text) {
  std::string out = "\x1b]2;";
  out += text;
  out += '\x07';
  return out;
}

void TerminalStatusBar::set_hint(std::string_view text) {
  // The exchange tests and sets in one step, so of several threads just one writes; a different
  // text while a warning shows is ignored.
  if (hint_active_.exchange(true)) return;
  if (output_.write) output_.write(osc_title(text));
}

void TerminalStatusBar::clear_hint() {
  if (!hint_active_.exchange(false)) return;
  // Copied before the write, so child_title_mutex_ is not held while output_.write runs. The
  // stored title is a whole sequence and goes out as it is.
  std::optional<std::string> title = child_title();
  if (output_.write) output_.write(title ? *title : osc_title(""));
}

std::optional<std::string> TerminalStatusBar::child_title() const {
  std::lock_guard lock(child_title_mutex_);
  return child_title_;
}

void TerminalStatusBar::observe_child_output(std::string_view bytes) {
  // Every piece of child output passes here: no list of sequences is built.
  std::optional<std::string_view> last;
  escape_scan::for_each_string_sequence(bytes, [&](std::string_view seq) {
    if (is_title_sequence(seq)) last = seq;
  });
  if (!last) return;
  std::lock_guard lock(child_title_mutex_);
  child_title_ = std::string(*last);
}

void init_terminal_chrome(WorkMode mode, pty::WinSize size, const TerminalChromeTitleContext& ctx,
                          const ChromeOutput& out) {
  write_status_title(mode, size.cols, ctx, out);
}

void render_terminal_chrome_for_status_bar(WorkMode mode, const TerminalStatusBar& bar,
                                           pty::WinSize size,
                                           const TerminalChromeTitleContext& ctx) {
  if (bar.hint_active()) return;
  write_status_title(mode, render_width(bar.output(), size), ctx, bar.output());
}

void force_render_terminal_chrome_for_status_bar(WorkMode mode, TerminalStatusBar& bar,
                                                 pty::WinSize size,
                                                 const TerminalChromeTitleContext& ctx) {
  // With the flag cleared, a later clear_hint does nothing and cannot put the child's title over
  // this one.
  bar.hint_active_.store(false);
  write_status_title(mode, render_width(bar.output(), size), ctx, bar.output());
}

void clear_terminal_chrome(const ChromeOutput& out) {
  if (out.write) out.write(osc_title("velomink"));
}

void configure_child_terminal_env(pty::CommandBuilder& command, std::string_view kind) {
  command.env("TERM", "xterm-256color");
  // Programs may trust these two over the size of the PTY, which can change while they run.
  command.env_remove("COLUMNS");
  command.env_remove("LINES");
  // Emptied, not removed: zsh uses its default mark when PROMPT_EOL_MARK is unset and prints none
  // when it is empty.
  for (const char* name : {"PROMPT_EOL_MARK", "TERM_PROGRAM", "TERM_SESSION_ID", "ITERM_SESSION_ID",
                           "ITERM_SHELL_INTEGRATION_INSTALLED"}) {
    command.env(name, "");
  }
  command.env("DISABLE_AUTO_TITLE", "true");
  // The GUI host's links belong to this process; their tokens must not leak to the child.
  for (const char* name :
       {"VELOMINK_GUI_STATE_ADDR", "VELOMINK_GUI_STATE_TOKEN",
        "VELOMINK_GUI_WORKSPACE_TERMINAL_ADDR", "VELOMINK_GUI_WORKSPACE_TERMINAL_TOKEN"}) {
    command.env_remove(name);
  }
  if (cli::session_kind_rules(kind).light_palette) {
    command.env_remove("VELOMINK_TERMINAL_THEME");
    command.env_remove("COLORFGBG");
  }
}

void clear_host_terminal_for_remote_clamp(std::uint16_t columns, std::uint16_t rows,
                                          std::optional<pty::WinSize> local,
                                          const ChromeOutput& out) {
  // Being larger in one dimension is enough: 120 columns by 30 rows against 80 by 40 clears. An
  // unknown local size leaves the screen alone.
  if (!local || (local->rows <= rows && local->cols <= columns)) return;
  // Attributes are reset first, since many terminals erase with the current background; 2J does
  // not move the cursor, so H sends it home.
  if (out.write) out.write("\x1b[0m\x1b[2J\x1b[H");
}

}  // namespace velomink::relay::local::chrome
