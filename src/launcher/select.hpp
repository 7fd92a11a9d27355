#pragma once
// The launcher's screens: tool list, project list, typed project path and relay address, one
// after the other, ending in a choice or a quit. `LauncherScreens` is the state and its key
// handling; `select_launch` runs it on a terminal.

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/config.hpp"
#include "launcher/choices.hpp"
#include "launcher/tui/buffer.hpp"
#include "launcher/tui/keys.hpp"
#include "launcher/tui/terminal.hpp"
#include "launcher/tui/widgets.hpp"

namespace velomink::tui::select {

enum class LauncherScreen { Tools, Projects, ProjectPath, RelayAddress };

class LauncherScreens {
 public:
  enum class Step { Continue, Quit, Chosen };

  // `config_path` none: favourites changed here are not saved.
  LauncherScreens(cli::config::Config& config, std::optional<fs::path> config_path,
                  CliLanguage lang, const std::optional<LaunchChoice>& previous, Places places);

  // Once per pass: reloads the recent records and rebuilds the project list when the recent
  // file changed since the last load (its device, inode, size or modification time differ).
  // An idle launcher thus reads nothing, while another process's change shows within a pass.
  void refresh();
  // Draws the screen shown into `frame`, which covers `area`.
  void draw(Buffer& frame, Rect area, const std::optional<UpdateNotice>& notice);
  Step handle(const Event& event);

  [[nodiscard]] LauncherScreen screen() const { return screen_; }
  [[nodiscard]] const std::optional<LaunchChoice>& choice() const { return choice_; }
  [[nodiscard]] const std::vector<ToolChoice>& tools() const { return tools_; }
  [[nodiscard]] const std::vector<ProjectChoice>& projects() const { return projects_; }
  [[nodiscard]] const ListState& tool_selection() const { return tool_sel_; }
  [[nodiscard]] const ListState& project_selection() const { return project_sel_; }
  [[nodiscard]] const std::string& path_text() const { return path_text_; }
  [[nodiscard]] const std::string& relay_text() const { return relay_text_; }
  [[nodiscard]] const std::optional<fs::path>& chosen_project() const { return chosen_project_; }

 private:
  Step handle_key(const KeyEvent& key);
  void choose_project(std::optional<fs::path> project);
  void toggle_favorite();
  void forget_selected();
  void change_config(const std::function<void(cli::config::Config&)>& change);
  void rebuild_projects();
  // Loads the recent records when the file changed since the last load; whether it did.
  bool reload_recent();
  [[nodiscard]] const ToolChoice& selected_tool() const;
  [[nodiscard]] std::size_t selected_project_index() const;

  cli::config::Config& config_;
  std::optional<fs::path> config_path_;
  CliLanguage lang_;
  Places places_;
  LauncherScreen screen_ = LauncherScreen::Tools;
  std::vector<ToolChoice> tools_;
  ListState tool_sel_{0, 0};
  std::vector<cli::recent_store::RecentRecord> recent_;
  // What the recent file was at the last load; none before the first or after a failed look.
  struct FileIdentity {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
  };
  std::optional<FileIdentity> recent_identity_;
  std::vector<ProjectChoice> projects_;
  ListState project_sel_{0, 0};
  std::string path_text_;
  std::string relay_text_;
  std::optional<fs::path> chosen_project_;
  std::optional<LaunchChoice> choice_;
};

// Moves a selection of `n` entries one step, wrapping around.
void move_selection(ListState& selection, std::size_t n, bool down);
// `text` without its last UTF-8 character.
void pop_char(std::string& text);

// Sets the terminal up, runs the screens until a choice (returned), a quit (nothing) or an
// error, and gives the terminal back on every way out.
base::Result<std::optional<LaunchChoice>> select_launch(
    TerminalIo& terminal, cli::config::Config& config, const std::optional<fs::path>& config_path,
    CliLanguage lang, const std::optional<LaunchChoice>& previous, NoticeMailbox& notices,
    std::optional<UpdateNotice>& notice_slot, const Places& places = Places::system());

}  // namespace velomink::tui::select
