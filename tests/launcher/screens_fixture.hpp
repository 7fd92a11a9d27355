/*
 * Runs the launcher screens on files in a temporary directory, without a terminal. A test sets the
 * configuration and the recent file first, then opens the screens, which read both through the
 * fixture, and presses keys that are handled and refreshed in turn. The screens change the
 * fixture's own configuration object, so a test can compare it with the saved file. They also call
 * back into the fixture for paths, so they must not outlive it.
 */
#pragma once
// A launcher screens fixture: a temporary configuration directory with the settings and
// recent-sessions files, a fixed current directory, and key presses by name.

#include <gtest/gtest.h>

#include "cli/test_support.hpp"
#include "launcher/select.hpp"

namespace velomink::tui::testing {

using cli::i18n::CliLanguage;
using cli::recent_store::RecentRecord;
using cli::testing::read_file;
using cli::testing::TempDir;
using cli::testing::write_file;

inline Event key(Key k) {
  return KeyEvent{.key = k};
}
inline Event chr(char32_t c) {
  return KeyEvent{.key = Key::Char, .ch = c};
}
// Ctrl-C reaches the screens as the letter c with the ctrl flag, not as the byte 0x03.
inline Event ctrl_c() {
  return KeyEvent{.key = Key::Char, .ch = U'c', .ctrl = true};
}
// The whole text is one event, so a line end in it does not act as Enter.
inline Event paste(std::string text) {
  return PasteEvent{std::move(text)};
}
inline const Event kUp = key(Key::Up), kDown = key(Key::Down), kEnter = key(Key::Enter),
                   kEsc = key(Key::Esc), kBack = key(Key::Backspace);

// The time also makes the id, as in "shell-5", so records in one test need different times. A
// larger time is newer.
inline RecentRecord recent_record(std::string project, std::string relay, std::uint64_t t) {
  return RecentRecord{"shell-" + std::to_string(t), "shell",          "sh", {},
                      std::move(project),           std::move(relay), t,    1};
}

class ScreensFixture : public ::testing::Test {
 protected:
  // Declared before the two paths, which are built from it. Neither file exists until something is
  // saved.
  TempDir dir;
  fs::path config_path = dir / "config.json";
  fs::path recent_path = dir / "recent.json";
  fs::path cwd = "/home/user/here";
  cli::config::Config config;

  // The callbacks read the members when called, so a later change to them is seen by screens
  // already open.
  Places places() {
    return Places{.current_dir = [this] { return std::optional<fs::path>(cwd); },
                  .recent_file = [this]() -> base::Result<fs::path> { return recent_path; }};
  }

  void write_recent(std::vector<RecentRecord> records) {
    // A failed save ends this helper but not the calling test, which goes on with the failure
    // recorded.
    ASSERT_TRUE(cli::recent_store::RecentStore::from_records(std::move(records)).save(recent_path));
  }

  std::vector<fs::path> recent_projects() {
    auto store = cli::recent_store::RecentStore::load(recent_path);
    std::vector<fs::path> out;
    for (const auto& r : store->records()) out.push_back(r.project);
    return out;
  }

  std::unique_ptr<select::LauncherScreens> open(std::optional<LaunchChoice> previous = std::nullopt,
                                                bool with_config_path = true,
                                                CliLanguage lang = CliLanguage::English) {
    auto s = std::make_unique<select::LauncherScreens>(
        config, with_config_path ? std::optional<fs::path>(config_path) : std::nullopt, lang,
        previous, places());
    // Loads the project list before the first key, as a pass of the event loop would.
    s->refresh();
    return s;
  }

  // Presses the keys in order, refreshing between them as the event loop does; the last step.
  static select::LauncherScreens::Step press(select::LauncherScreens& s,
                                             const std::vector<Event>& events) {
    // An empty key list returns Continue.
    auto step = select::LauncherScreens::Step::Continue;
    for (const auto& e : events) {
      step = s.handle(e);
      // Keys after a Quit or Chosen step are not delivered, and no refresh follows it.
      if (step != select::LauncherScreens::Step::Continue) break;
      s.refresh();
    }
    return step;
  }

  static std::vector<std::string> labels(const select::LauncherScreens& s) {
    std::vector<std::string> out;
    for (const auto& p : s.projects()) out.push_back(p.label);
    return out;
  }
};

}  // namespace velomink::tui::testing
