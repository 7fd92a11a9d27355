/*
 * Runs the launcher's screens as a small state machine on a terminal. select_launch loops: it
 * refreshes the project list, draws the screen shown, waits briefly for an event and hands it to
 * LauncherScreens::handle, whose Step says whether to go on, quit or return the choice. The
 * screens share the chosen tool, project and relay text, and `screen_` decides what a key means.
 * Favourites and recent projects come from files that other processes may change, so lists are
 * rebuilt while selections stay plain row numbers that are clamped when used.
 */
#include "launcher/select.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "cli/recent_store.hpp"
#include "launcher/render.hpp"
#include "launcher/terminal_signals.hpp"
#include "launcher/tui/renderer.hpp"

namespace velomink::tui::select {

using cli::config::paths_equal;

namespace {

// Bad bytes, which a paste may bring in, are replaced before trimming. The result is copied into a
// string of its own because `valid` ends with this function.
std::string trimmed(const std::string& text) {
  const std::string valid = base::utf8_lossy(text);
  return std::string(base::trim_unicode_whitespace(valid));
}

void append_char(std::string& text, char32_t c) {
  base::append_utf8(text, c);
}

}  // namespace

// With nothing selected, down acts as if the first row were current and up goes to the last. A row
// beyond a shrunken list is clamped first: row 7 of 5 entries counts as 4, so down gives 0 and up
// gives 3. Adding n before subtracting 1 keeps the unsigned sum from wrapping at row 0.
void move_selection(ListState& selection, std::size_t n, bool down) {
  if (n == 0) return;
  if (!selection.selected) {
    selection.selected = down ? std::min<std::size_t>(1, n - 1) : n - 1;
    return;
  }
  const std::size_t i = std::min(*selection.selected, n - 1);
  selection.selected = down ? (i + 1) % n : (i + n - 1) % n;
}

void pop_char(std::string& text) {
  if (text.empty()) return;
  // For "aé", bytes 61 C3 A9, `i` moves from 2 back to 1 and the erase leaves "a".
  std::size_t i = text.size() - 1;
  // Back over continuation bytes to the start of the last character (at most three).
  for (int k = 0; k < 3 && i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; ++k) --i;
  text.erase(i);
}

LauncherScreens::LauncherScreens(cli::config::Config& config, std::optional<fs::path> config_path,
                                 CliLanguage lang, const std::optional<LaunchChoice>& previous,
                                 Places places)
    : config_(config),
      config_path_(std::move(config_path)),
      lang_(lang),
      places_(std::move(places)) {
  tools_ = tool_choices(config_, lang_);
  auto first_with_kind = [&](const std::string& kind) -> std::size_t {
    for (std::size_t i = 0; i < tools_.size(); ++i)
      if (tools_[i].tool.name == kind) return i;
    return 0;
  };
  // Must come before the project lookup below. No identity is recorded yet, so this first call
  // always loads the records and builds the list.
  refresh();
  if (!previous) {
    if (config_.default_tool) tool_sel_.selected = first_with_kind(*config_.default_tool);
    return;
  }
  screen_ = LauncherScreen::RelayAddress;
  tool_sel_.selected = first_with_kind(previous->tool.name);
  chosen_project_ = previous->project;
  relay_text_ = previous->relay.value_or("");
  // Used when no row matches, for example because the earlier project is no longer listed. No
  // earlier project means the current directory, so that row is looked for instead.
  std::size_t index = projects_.size() - 1;  // the custom path entry
  for (std::size_t i = 0; i < projects_.size(); ++i) {
    const auto& p = projects_[i];
    if (!chosen_project_
            ? p.kind == ProjectChoiceKind::CurrentDirectory
            : p.kind == ProjectChoiceKind::Path && paths_equal(p.path, *chosen_project_)) {
      index = i;
      break;
    }
  }
  project_sel_.selected = index;
}

void LauncherScreens::refresh() {
  if (reload_recent()) rebuild_projects();
}

// A missing file is a known state with `present` false, so a file that stays missing is not loaded
// again on each pass. The file is looked at before it is loaded: a change that lands between the
// two still shows as a difference next time, while the other order would miss it.
bool LauncherScreens::reload_recent() {
  std::optional<FileIdentity> now;
  if (auto file = places_.recent_file()) {
    struct stat st {};
    if (::stat(file->c_str(), &st) == 0)
      now = FileIdentity{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    else if (errno == ENOENT || errno == ENOTDIR)
      now = FileIdentity{};
  }
  auto same = [](const FileIdentity& a, const FileIdentity& b) {
    return a.present == b.present && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
           a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
  };
  if (now && recent_identity_ && same(*now, *recent_identity_)) return false;
  recent_ = load_recent(places_);
  // A file that could not be looked at is looked at again on the next pass.
  recent_identity_ = now;
  return true;
}

void LauncherScreens::rebuild_projects() {
  projects_ = project_choices(recent_, config_.favorites, lang_, places_.current_dir());
}

const ToolChoice& LauncherScreens::selected_tool() const {
  return tools_[std::min(tool_sel_.selected.value_or(0), tools_.size() - 1)];
}

// The list may have become shorter since the row was chosen, so the index is clamped; no selection
// counts as row 0. The list must not be empty, or size() - 1 would wrap.
std::size_t LauncherScreens::selected_project_index() const {
  return std::min(project_sel_.selected.value_or(0), projects_.size() - 1);
}

void LauncherScreens::draw(Buffer& frame, Rect area, const std::optional<UpdateNotice>& notice) {
  switch (screen_) {
    case LauncherScreen::Tools:
      render::draw_tool_screen(frame, area, tools_, tool_sel_, lang_, notice);
      break;
    case LauncherScreen::Projects:
      render::draw_project_screen(frame, area, selected_tool().label, projects_, project_sel_,
                                  lang_, notice);
      break;
    case LauncherScreen::ProjectPath:
      render::draw_path_screen(frame, area, selected_tool().label, path_text_, lang_, notice);
      break;
    case LauncherScreen::RelayAddress:
      render::draw_relay_screen(frame, area, selected_tool().label, relay_text_, lang_, notice);
      break;
  }
}

LauncherScreens::Step LauncherScreens::handle(const Event& event) {
  if (const auto* key = std::get_if<KeyEvent>(&event)) return handle_key(*key);
  if (const auto* paste = std::get_if<PasteEvent>(&event)) {
    // Pasted text is added whole, so a line break in it does not act as Enter. The list screens
    // ignore a paste, and a pasted "q" cannot quit.
    if (screen_ == LauncherScreen::ProjectPath) path_text_ += paste->text;
    if (screen_ == LauncherScreen::RelayAddress) relay_text_ += paste->text;
  }
  return Step::Continue;
}

void LauncherScreens::choose_project(std::optional<fs::path> project) {
  chosen_project_ = std::move(project);
  // Reads the project stored just above, so the order matters. Any relay text typed for an earlier
  // project is replaced.
  relay_text_ =
      prefill_relay(recent_, chosen_project_, config_, places_.current_dir()).value_or("");
  screen_ = LauncherScreen::RelayAddress;
}

// `change` may run on a copy loaded from disk and then again on `config_`, so it must touch only
// the Config it is given.
void LauncherScreens::change_config(const std::function<void(cli::config::Config&)>& change) {
  // The file is changed as it stands on disk (another launcher or an editor may have changed
  // it since this one started), and this copy follows what was saved. When the file cannot be
  // loaded nothing is written over it, and the change holds for this run only.
  if (config_path_) {
    if (auto changed = cli::config::Config::change_file(*config_path_, change)) {
      config_ = std::move(changed->config);
      return;
    }
  }
  change(config_);
}

void LauncherScreens::toggle_favorite() {
  const auto path = project_choice_path(projects_[selected_project_index()], places_.current_dir());
  if (!path) return;
  change_config([&](cli::config::Config& c) { c.toggle_favorite(*path); });
  rebuild_projects();
  // The row number is kept, not the project: with row 6 selected and 5 entries left, the selection
  // becomes 4.
  if (project_sel_.selected)
    project_sel_.selected = std::min(*project_sel_.selected, projects_.size() - 1);
}

void LauncherScreens::forget_selected() {
  const ProjectChoice entry = projects_[selected_project_index()];
  if (entry.kind != ProjectChoiceKind::Path) return;
  change_config([&](cli::config::Config& c) { c.remove_favorite(entry.path); });
  // A failure to update the recent file is ignored; the reload below then shows what the file
  // still holds.
  if (auto file = places_.recent_file()) [[maybe_unused]]
    auto r = cli::recent_store::forget_recent_project_at(*file, entry.path);
  // The favourites changed as well: the list is rebuilt whether or not the file did.
  reload_recent();
  rebuild_projects();
  project_sel_.selected = std::min(project_sel_.selected.value_or(0), projects_.size() - 1);
}

// Ctrl-C quits from every screen, so it is tested before the rest. j, k, q, f and d act only in
// the list cases; on the two text screens they are typed like other letters.
LauncherScreens::Step LauncherScreens::handle_key(const KeyEvent& key) {
  if (key.is_ctrl_c()) return Step::Quit;
  const bool down = key.key == Key::Down || key.is_char(U'j');
  const bool up = key.key == Key::Up || key.is_char(U'k');
  switch (screen_) {
    case LauncherScreen::Tools:
      if (down || up) move_selection(tool_sel_, tools_.size(), down);
      if (key.key == Key::Enter) screen_ = LauncherScreen::Projects;
      if (key.key == Key::Esc || key.is_char(U'q')) return Step::Quit;
      break;
    case LauncherScreen::Projects: {
      if (down || up) move_selection(project_sel_, projects_.size(), down);
      if (key.key == Key::Esc) screen_ = LauncherScreen::Tools;
      if (key.is_char(U'f')) toggle_favorite();
      if (key.is_char(U'd')) forget_selected();
      if (key.key != Key::Enter) break;
      const ProjectChoice& entry = projects_[selected_project_index()];
      switch (entry.kind) {
        case ProjectChoiceKind::CurrentDirectory:
          choose_project(std::nullopt);
          break;
        case ProjectChoiceKind::Path:
          choose_project(entry.path);
          break;
        case ProjectChoiceKind::CustomPath:
          path_text_.clear();
          screen_ = LauncherScreen::ProjectPath;
          break;
      }
      break;
    }
    case LauncherScreen::ProjectPath:
    case LauncherScreen::RelayAddress: {
      std::string& text = screen_ == LauncherScreen::ProjectPath ? path_text_ : relay_text_;
      if (key.key == Key::Char) append_char(text, key.ch);
      if (key.key == Key::Backspace) pop_char(text);
      if (key.key == Key::Esc) screen_ = LauncherScreen::Projects;
      // Esc has changed `screen_` by now but leaves here, so past this line `screen_` is still the
      // screen that Enter was pressed on.
      if (key.key != Key::Enter) break;
      if (screen_ == LauncherScreen::ProjectPath) {
        const std::string path = trimmed(path_text_);
        // "~/myproj" means the home directory's myproj, never a directory named "~" here.
        const char* home = std::getenv("HOME");
        // A path of blanks only is empty after trimming and gives no project, which means the
        // current directory.
        choose_project(path.empty()
                           ? std::nullopt
                           : std::optional<fs::path>(expand_typed_path(
                                 path, home ? std::optional<std::string>(home) : std::nullopt)));
        break;
      }
      const std::string relay = trimmed(relay_text_);
      choice_ = LaunchChoice{selected_tool().tool, chosen_project_,
                             relay.empty() ? std::nullopt : std::optional<std::string>(relay)};
      return Step::Chosen;
    }
  }
  return Step::Continue;
}

base::Result<std::optional<LaunchChoice>> select_launch(
    TerminalIo& terminal, cli::config::Config& config, const std::optional<fs::path>& config_path,
    CliLanguage lang, const std::optional<LaunchChoice>& previous, NoticeMailbox& notices,
    std::optional<UpdateNotice>& notice_slot, const Places& places) {
  auto guard = VM_TRY(TerminalGuard::set_up(terminal));
  LauncherScreens screens(config, config_path, lang, previous, places);
  EventReader events(terminal);
  Renderer renderer;
  Buffer frame;
  std::string out;
  bool cursor_hidden = false;
  unsigned resumes = terminal_resumes();
  for (;;) {
    // Back from a job-control stop: the screen holds whatever was drawn meanwhile.
    if (const unsigned now = terminal_resumes(); now != resumes) {
      resumes = now;
      renderer.invalidate();
      cursor_hidden = false;
    }
    // A notice stays in the caller's slot once taken, so it is drawn on every later pass.
    if (!notice_slot) notice_slot = notices.try_take();
    screens.refresh();
    auto size = terminal.size();
    if (!size) return base::fail(std::move(size).error().context("failed to draw TUI"));
    const Rect area{0, 0, size->cols, size->rows};
    screens.draw(frame, area, notice_slot);
    out.clear();
    // Sent in the same write as the frame, and not repeated once that write and its flush have
    // succeeded.
    if (!cursor_hidden) out += "\x1b[?25l";
    renderer.render(frame, out);
    auto written = terminal.write(out);
    if (written) written = terminal.flush();
    if (!written) return base::fail(std::move(written).error().context("failed to draw TUI"));
    cursor_hidden = true;
    // The wait is limited so that a new notice, a changed recent file or a new terminal size shows
    // within about a quarter of a second without a key press.
    auto event = VM_TRY(events.next(std::chrono::milliseconds(250)));
    if (!event) continue;
    switch (screens.handle(*event)) {
      case LauncherScreens::Step::Continue:
        break;
      case LauncherScreens::Step::Quit:
        // Quitting is a success with no choice in it, which callers can tell from an error.
        return std::optional<LaunchChoice>{};
      case LauncherScreens::Step::Chosen:
        return screens.choice();
    }
  }
}

}  // namespace velomink::tui::select
