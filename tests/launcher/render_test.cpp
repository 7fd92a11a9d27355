// The launcher screens as drawn: golden frames of each screen at three sizes in both
// languages, and the layout and cutting rules checked directly.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "launcher/choices.hpp"
#include "launcher/render.hpp"
#include "launcher/select.hpp"

namespace velomink::tui {
namespace {

using cli::i18n::CliLanguage;

// The single custom tool comes after the six built-in ones, so it is tools[6] in the frames below.
// Its long label is there to be cut at the narrower sizes.
std::vector<ToolChoice> sample_tools(CliLanguage lang) {
  cli::config::Config config;
  config.tools.push_back({"mytool",
                          std::string("A custom tool with a rather long label that will not fit"),
                          "mytool",
                          {}});
  return tool_choices(config, lang);
}

// Gives five entries: the current directory, the favourite, the two recent projects and the custom
// path entry. The first recent path has double-width characters and the second is too long for a
// narrow list. The current directory is a fixed path, so the stored frames do not depend on where
// the tests run.
std::vector<ProjectChoice> sample_projects(CliLanguage lang) {
  std::vector<cli::recent_store::RecentRecord> recent(2);
  recent[0].project = "/srv/项目/app";
  recent[1].project =
      "/home/user/work/an/unusually/deep/directory/tree/that/keeps/going/and/going/project";
  return project_choices(recent, {"/home/user/fav"}, lang, fs::path("/home/user/velomink"));
}

// The frame's text, and its styles when any cell is styled.
std::string snapshot(const Buffer& b) {
  std::string out = b.text();
  const std::string mask = b.style_mask();
  // A mask without an 'R' is left out, so the golden file of such a frame has no [styles] section.
  if (mask.find('R') != std::string::npos) out += "[styles]\n" + mask;
  return out;
}

// With VELOMINK_UPDATE_GOLDEN set, even to an empty value, the frame is stored first and then read
// back, so the comparison passes and the new file has to be checked by eye. Without it a missing
// file reads as an empty string, and the test fails with the whole frame as the difference.
std::string read_or_update_golden(const std::string& name, const std::string& actual) {
  const auto path = std::filesystem::path(VELOMINK_TEST_DATA) / "frames" / (name + ".txt");
  if (std::getenv("VELOMINK_UPDATE_GOLDEN")) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << actual;
  }
  // The writing stream above is a temporary closed at the end of its statement, so its bytes are
  // in the file before this opens it. Both sides use binary mode to keep line ends as drawn.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One golden frame: the screen name picks the draw call in the test, and all four values go into
// the file name.
struct FrameCase {
  std::string screen;
  std::uint16_t cols, rows;
  CliLanguage lang;
};

class GoldenFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(GoldenFrames, MatchTheStoredFrame) {
  const FrameCase& c = GetParam();
  const Rect area{0, 0, c.cols, c.rows};
  // The largest size also shows an update notice.
  const std::optional<UpdateNotice> notice =
      c.cols == 200 ? std::optional<UpdateNotice>(UpdateNotice{"0.2.0"}) : std::nullopt;
  Buffer frame;
  const auto tools = sample_tools(c.lang);
  const auto projects = sample_projects(c.lang);
  // Row 2 is the third tool on the tool screen and "/srv/项目/app" on the project screen, after the
  // current directory and the favourite.
  ListState sel{2, 0};
  if (c.screen == "tools") render::draw_tool_screen(frame, area, tools, sel, c.lang, notice);
  if (c.screen == "projects")
    render::draw_project_screen(frame, area, tools[2].label, projects, sel, c.lang, notice);
  // Index 6 is the custom tool with the long label; another built-in tool would shift it and
  // change this frame.
  if (c.screen == "path")
    render::draw_path_screen(frame, area, tools[6].label, "/srv/项目/app", c.lang, notice);
  if (c.screen == "relay")
    render::draw_relay_screen(frame, area, "Codex", "wss://relay.example.com", c.lang, notice);
  // For example "tools_80x24_en" or "relay_200x60_zh". Renaming a screen or changing a size needs
  // a new stored file.
  const std::string name = c.screen + "_" + std::to_string(c.cols) + "x" + std::to_string(c.rows) +
                           "_" + (c.lang == CliLanguage::English ? "en" : "zh");
  const std::string actual = snapshot(frame);
  EXPECT_EQ(actual, read_or_update_golden(name, actual)) << name;
}

// Four screens, three sizes and two languages make 24 cases. The width 200 is also what turns the
// update notice on in the test, so the two must change together.
std::vector<FrameCase> frame_cases() {
  std::vector<FrameCase> out;
  for (const char* screen : {"tools", "projects", "path", "relay"})
    for (auto [w, h] : {std::pair<std::uint16_t, std::uint16_t>{80, 24}, {40, 12}, {200, 60}})
      for (auto lang : {CliLanguage::English, CliLanguage::Chinese})
        out.push_back({screen, w, h, lang});
  return out;
}

// The generated test name is the same text as the golden file name, so a failing case points to
// its file. GoogleTest wants these names unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Screens, GoldenFrames, ::testing::ValuesIn(frame_cases()),
                         [](const auto& param_info) {
                           const FrameCase& c = param_info.param;
                           return c.screen + "_" + std::to_string(c.cols) + "x" +
                                  std::to_string(c.rows) +
                                  (c.lang == CliLanguage::English ? "_en" : "_zh");
                         });

// With no recent projects and no favourites, just the current directory and the custom path entry
// remain; the latter is selected here.
TEST(GoldenFrame, ShortestProjectList) {
  const auto projects =
      project_choices({}, {}, CliLanguage::English, fs::path("/home/user/velomink"));
  ASSERT_EQ(projects.size(), 2u);
  ListState sel{1, 0};
  Buffer frame;
  render::draw_project_screen(frame, Rect{0, 0, 80, 24}, "Shell", projects, sel,
                              CliLanguage::English, std::nullopt);
  const std::string actual = snapshot(frame);
  EXPECT_EQ(actual, read_or_update_golden("projects_two_entries_80x24_en", actual));
}

// Of 24 rows the header, footer and notice take 3 each, which leaves 24 - 9 = 15 for the main
// area, starting at row 3. At 96 columns that area splits into 54 + 42; at 95 it keeps the full
// width.
TEST(ScreenAreas, SidePanelFromNinetySixColumns) {
  const auto narrow = render::screen_areas(Rect{0, 0, 95, 24});
  EXPECT_FALSE(narrow.side);
  EXPECT_EQ(narrow.main, (Rect{0, 3, 95, 15}));
  const auto wide = render::screen_areas(Rect{0, 0, 96, 24});
  // Must stop the test on failure, because the side area is dereferenced below.
  ASSERT_TRUE(wide.side);
  EXPECT_EQ(wide.main, (Rect{0, 3, 54, 15}));
  EXPECT_EQ(*wide.side, (Rect{54, 3, 42, 15}));
  EXPECT_EQ(wide.footer, (Rect{0, 18, 96, 3}));
  EXPECT_EQ(wide.notice, (Rect{0, 21, 96, 3}));
}

// Row 4 is the first row inside the border, which starts at row 3. A width of 40 leaves 38 cells
// of text: the 56-character address is cut to its first 38, and the cursor block, which follows
// the text, no longer fits.
TEST(InputScreens, CursorBlockAndCutAtTheBorder) {
  Buffer frame;
  const Rect area{0, 0, 40, 12};
  render::draw_relay_screen(frame, area, "Shell", "", CliLanguage::English, std::nullopt);
  EXPECT_EQ(frame.lines()[4], "│█                                     │");
  const std::string long_relay = "wss://relay.example.com/a/very/long/path/that/never/ends";
  render::draw_relay_screen(frame, area, "Shell", long_relay, CliLanguage::English, std::nullopt);
  EXPECT_EQ(frame.lines()[4], "│wss://relay.example.com/a/very/long/pa│");
  EXPECT_EQ(frame.text().find("█"), std::string::npos);
}

// One Buffer is reused for all the draws, so the last one also shows that no "new version" text
// stays behind once the notice is gone. The expected lines have the current version 0.1.4 written
// out and must change with it.
TEST(UpdateBox, NoticeShownOnEveryScreenAndTheSameForAnyUpdate) {
  const Rect area{0, 0, 120, 24};
  const std::optional<UpdateNotice> notice = UpdateNotice{"0.1.5"};
  const auto tools = sample_tools(CliLanguage::English);
  const auto projects = sample_projects(CliLanguage::English);
  ListState sel{0, 0};
  Buffer frame;
  const std::string en =
      "│Update command: velomink update, current version: 0.1.4  new version: 0.1.5";
  // The notice box covers rows 21 to 23 of 24, so its text is on row 22. The lambda reads the
  // frame anew at each call and so sees the latest draw.
  auto notice_line = [&] { return frame.lines()[22]; };
  render::draw_tool_screen(frame, area, tools, sel, CliLanguage::English, notice);
  EXPECT_TRUE(notice_line().starts_with(en));
  render::draw_project_screen(frame, area, "Shell", projects, sel, CliLanguage::English, notice);
  EXPECT_TRUE(notice_line().starts_with(en));
  render::draw_path_screen(frame, area, "Shell", "", CliLanguage::English, notice);
  EXPECT_TRUE(notice_line().starts_with(en));
  render::draw_relay_screen(frame, area, "Shell", "", CliLanguage::Chinese, notice);
  EXPECT_TRUE(
      notice_line().starts_with("│更新命令: velomink update, 当前版本: 0.1.4  发现新版: 0.1.5"));
  render::draw_relay_screen(frame, area, "Shell", "", CliLanguage::English, std::nullopt);
  EXPECT_TRUE(
      notice_line().starts_with("│Update command: velomink update, current version: 0.1.4 "));
  EXPECT_EQ(notice_line().find("new version"), std::string::npos);
}

// The 198 recent projects plus the current directory and the custom path entry make 200. The same
// ListState goes through all the moves, since each draw starts from the offset the one before it
// left.
TEST(ProjectList, TwoHundredEntriesScrolledToTheEndOneMoveAtATime) {
  std::vector<cli::recent_store::RecentRecord> recent(198);
  for (std::size_t i = 0; i < recent.size(); ++i) recent[i].project = "/p/" + std::to_string(i);
  const auto projects = project_choices(recent, {}, CliLanguage::English, fs::path("/home/u"));
  ASSERT_EQ(projects.size(), 200u);
  const Rect area{0, 0, 200, 60};
  const std::size_t visible = 60 - 9 - 2;  // body rows inside the border
  ListState sel{0, 0};
  Buffer frame;
  for (std::size_t step = 1; step < projects.size(); ++step) {
    select::move_selection(sel, projects.size(), true);
    render::draw_project_screen(frame, area, "Shell", projects, sel, CliLanguage::English,
                                std::nullopt);
    // The list scrolls just far enough to keep the selection on the bottom row. With 49 visible
    // rows, step 48 still has offset 0, step 49 gives 49 + 1 - 49 = 1, and the last step, 199,
    // gives 151.
    const std::size_t expected_offset = step < visible ? 0 : step + 1 - visible;
    // A wrong offset has to stop the test here, because the row index below is computed from it
    // and could leave the frame.
    ASSERT_EQ(sel.offset, expected_offset) << "after move " << step;
    // The selected row is the one drawn with the mark, on the row the offset puts it.
    const std::string row = frame.lines()[4 + step - sel.offset];
    ASSERT_TRUE(row.starts_with("│> " + projects[step].label)) << row;
  }
  EXPECT_TRUE(frame.lines()[4 + visible - 1].starts_with("│> Enter a custom path…"));
  // Wrapping from the last entry to the first scrolls straight back to the top.
  select::move_selection(sel, projects.size(), true);
  // Moving the selection takes no screen height, so it is the draw that brings the offset from 151
  // back to 0.
  render::draw_project_screen(frame, area, "Shell", projects, sel, CliLanguage::English,
                              std::nullopt);
  EXPECT_EQ(sel.offset, 0u);
  EXPECT_TRUE(frame.lines()[4].starts_with("│> Current directory  (/home/u)"));
}

// The sizes are smaller than the borders and fixed rows need, and a double-width character cannot
// fit in one column. Getting through both draws is the main check.
TEST(Frames, TinyTerminalsDrawWithoutFault) {
  const auto tools = sample_tools(CliLanguage::Chinese);
  for (auto [w, h] :
       {std::pair<std::uint16_t, std::uint16_t>{1, 1}, {2, 3}, {1, 40}, {300, 1}, {0, 0}}) {
    Buffer frame;
    ListState sel{5, 0};
    render::draw_tool_screen(frame, Rect{0, 0, w, h}, tools, sel, CliLanguage::Chinese,
                             UpdateNotice{"9"});
    render::draw_relay_screen(frame, Rect{0, 0, w, h}, "中文", "中文", CliLanguage::Chinese,
                              std::nullopt);
    // The frame has as many lines as the area has rows, down to none at 0x0.
    EXPECT_EQ(frame.lines().size(), h);
  }
}

}  // namespace
}  // namespace velomink::tui
