/*
 * Paints the launcher's screens into a frame buffer from the lists, texts and selections it is
 * handed. Each of the four screen functions prepares its texts and a callback for the main box,
 * then goes through draw_screen, which splits the area, draws the boxes around it and runs the
 * callback in between. Nothing is kept here between calls; what lasts from frame to frame is the
 * caller's ListState, passed on by reference.
 */
#include "launcher/render.hpp"

#include <array>

#include "cli/args.hpp"

namespace velomink::tui::render {

using cli::i18n::pick;

// Header, footer and notice take 3 rows each and the main part gets the rest: 15 of 24 rows. The
// parts are read below in the order of `rows`, so both must change together.
ScreenAreas screen_areas(Rect area) {
  const std::array rows = {Constraint::length(3), Constraint::min(1), Constraint::length(3),
                           Constraint::length(3)};
  const auto parts = split(area, Direction::Rows, rows);
  ScreenAreas out{parts[0], parts[1], parts[2], parts[3], std::nullopt};
  // The panel is cut from the middle strip only, so the other boxes keep the full width. At 96
  // columns the fixed 42 leave 54 for the main box; at 95 `side` stays empty.
  if (parts[1].width >= 96) {
    const std::array cols = {Constraint::min(48), Constraint::length(42)};
    const auto body = split(parts[1], Direction::Columns, cols);
    out.main = body[0];
    out.side = body[1];
  }
  return out;
}

namespace {

void one_line_box(Buffer& frame, Rect r, std::string_view title, std::string_view line) {
  const Rect inner = draw_box(frame, r, title);
  const std::array lines = {std::string(line)};
  draw_paragraph(frame, inner, lines, Align::Left, Wrap::No);
}

std::string launch_header(CliLanguage lang, std::string_view label, std::string_view en,
                          std::string_view zh) {
  std::string out(pick(lang, "Launch", "启动"));
  out += ' ';
  out += label;
  out += " — ";
  out += pick(lang, en, zh);
  return out;
}

// Everything around the main box, in drawing order before and after it.
template <class DrawMain>
void draw_screen(Buffer& frame, Rect area, CliLanguage lang,
                 const std::optional<UpdateNotice>& notice, std::string_view header,
                 std::string_view hints, DrawMain&& draw_main) {
  frame.reset(area);
  const ScreenAreas a = screen_areas(area);
  one_line_box(frame, a.header, "velomink", header);
  // Runs before draw_screen returns, which is why the callers' lambdas may capture their locals by
  // reference.
  draw_main(a.main);
  if (a.side) draw_welcome_panel(frame, *a.side, lang);
  one_line_box(frame, a.footer, {}, hints);
  update_notice_box(frame, a.notice, lang, notice);
}

// `selection` is passed on as non-const because drawing can move the first visible row, which then
// has to last until the next frame.
void draw_list_box(Buffer& frame, Rect r, std::string_view title,
                   std::span<const std::string> labels, ListState& selection) {
  const Rect inner = draw_box(frame, r, title);
  draw_list(frame, inner, labels, selection);
}

void draw_input_box(Buffer& frame, Rect r, std::string_view title, std::string_view text,
                    std::string_view hint) {
  const Rect inner = draw_box(frame, r, title);
  // The block stands in for the terminal cursor, which select_launch hides; it comes last because
  // typing and deleting work only at the end of the text.
  const std::array lines = {std::string(text) + "█", std::string(), std::string(hint)};
  draw_paragraph(frame, inner, lines, Align::Left, Wrap::No);
}

}  // namespace

void draw_tool_screen(Buffer& frame, Rect area, std::span<const ToolChoice> tools,
                      ListState& selection, CliLanguage lang,
                      const std::optional<UpdateNotice>& notice) {
  std::vector<std::string> labels;
  for (const auto& t : tools) labels.push_back(t.label);
  draw_screen(frame, area, lang, notice,
              pick(lang, "Velomink — choose a tool to launch", "Velomink — 选择要启动的工具"),
              pick(lang, "↑/↓ or j/k to move · Enter to choose project · q/Esc to quit",
                   "↑/↓ 或 j/k 移动 · Enter 选择项目 · q/Esc 退出"),
              [&](Rect main) {
                draw_list_box(frame, main, pick(lang, "Tools", "工具"), labels, selection);
              });
}

void draw_project_screen(Buffer& frame, Rect area, std::string_view tool_label,
                         std::span<const ProjectChoice> projects, ListState& selection,
                         CliLanguage lang, const std::optional<UpdateNotice>& notice) {
  std::vector<std::string> labels;
  for (const auto& p : projects) labels.push_back(p.label);
  // The header is a temporary string seen through a string_view. It lives until this whole call
  // has ended, so draw_screen must not keep the view.
  draw_screen(
      frame, area, lang, notice, launch_header(lang, tool_label, "choose a project", "选择项目"),
      pick(lang,
           "↑/↓ or j/k to move · Enter to select · f to favorite · d to delete · Esc to go back",
           "↑/↓ 或 j/k 移动 · Enter 选择 · f 收藏 · d 删除 · Esc 返回"),
      [&](Rect main) {
        draw_list_box(frame, main, pick(lang, "Project", "项目"), labels, selection);
      });
}

void draw_path_screen(Buffer& frame, Rect area, std::string_view tool_label,
                      std::string_view path_text, CliLanguage lang,
                      const std::optional<UpdateNotice>& notice) {
  draw_screen(
      frame, area, lang, notice, launch_header(lang, tool_label, "project path", "项目路径"),
      pick(lang, "Type to edit · Enter to continue · Esc to go back",
           "输入编辑 · Enter 继续 · Esc 返回"),
      [&](Rect main) {
        draw_input_box(
            frame, main, pick(lang, "Project directory path", "项目目录路径"), path_text,
            pick(lang, "Leave empty to use the current directory.", "留空则使用当前目录。"));
      });
}

void draw_relay_screen(Buffer& frame, Rect area, std::string_view tool_label,
                       std::string_view relay_text, CliLanguage lang,
                       const std::optional<UpdateNotice>& notice) {
  draw_screen(frame, area, lang, notice,
              launch_header(lang, tool_label, "relay address", "relay 地址"),
              pick(lang, "Type to edit · Enter to start · Esc to go back",
                   "输入编辑 · Enter 启动 · Esc 返回"),
              [&](Rect main) {
                draw_input_box(frame, main,
                               pick(lang, "Relay WebSocket URL (ws:// or wss://)",
                                    "Relay WebSocket URL（ws:// 或 wss://）"),
                               relay_text,
                               pick(lang, "Leave empty to start locally without pairing.",
                                    "留空则在本地启动，不进行配对。"));
              });
}

// The three lines of the figure are 5, 7 and 5 cells wide and carry no padding. Centring lines
// them up because these widths are all odd and share one middle column.
std::vector<std::string> welcome_panel(CliLanguage lang) {
  return {
      "",
      "/\\_/\\",
      "( o.o )",
      "> ^ <",
      "",
      "",
      "Velomink",
      "",
      std::string(pick(lang, "Run a shell or a coding agent here and drive it from your phone.",
                       "在这里运行终端或编程助手，并用手机远程操作。")),
      "",
      std::string(pick(lang, "1. Choose a tool", "1. 选择工具")),
      std::string(pick(lang, "2. Pick a project", "2. 选择项目")),
      std::string(pick(lang, "3. Scan QR to connect", "3. 扫码连接")),
  };
}

void draw_welcome_panel(Buffer& frame, Rect area, CliLanguage lang) {
  const Rect inner = draw_box(frame, area, "Velomink").inner(2, 2, 2, 1);
  const auto lines = welcome_panel(lang);
  // The English sentence has 64 characters and the side panel 42 columns, so this text has to
  // wrap, unlike that of the other boxes.
  draw_paragraph(frame, inner, lines, Align::Center, Wrap::Words);
}

// The command and the running version are shown even without a notice, which only appends to the
// line: "current version: 1.2.0  new version: 1.3.0" when 1.2.0 runs and 1.3.0 was found.
void update_notice_box(Buffer& frame, Rect area, CliLanguage lang,
                       const std::optional<UpdateNotice>& notice) {
  std::string line(pick(lang, "Update command:", "更新命令:"));
  line += " velomink update, ";
  line += pick(lang, "current version:", "当前版本:");
  line += ' ';
  line += cli::args::kVersion;
  if (notice) {
    line += "  ";
    line += pick(lang, "new version:", "发现新版:");
    line += ' ';
    line += notice->latest_version;
  }
  one_line_box(frame, area, {}, line);
}

}  // namespace velomink::tui::render
