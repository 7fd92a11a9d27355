#pragma once
// The four launcher screens drawn into one frame: header, main box, the welcome panel on wide
// terminals, key hints and the update box. Pure: each function paints the whole frame from
// the state it is given and changes nothing but a list's first visible row.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/choices.hpp"
#include "launcher/tui/buffer.hpp"
#include "launcher/tui/widgets.hpp"

namespace velomink::tui::render {

struct ScreenAreas {
  Rect header;
  Rect main;
  Rect footer;
  Rect notice;
  std::optional<Rect> side;
  bool operator==(const ScreenAreas&) const = default;
};

ScreenAreas screen_areas(Rect area);

void draw_tool_screen(Buffer& frame, Rect area, std::span<const ToolChoice> tools,
                      ListState& selection, CliLanguage lang,
                      const std::optional<UpdateNotice>& notice);
void draw_project_screen(Buffer& frame, Rect area, std::string_view tool_label,
                         std::span<const ProjectChoice> projects, ListState& selection,
                         CliLanguage lang, const std::optional<UpdateNotice>& notice);
void draw_path_screen(Buffer& frame, Rect area, std::string_view tool_label,
                      std::string_view path_text, CliLanguage lang,
                      const std::optional<UpdateNotice>& notice);
void draw_relay_screen(Buffer& frame, Rect area, std::string_view tool_label,
                       std::string_view relay_text, CliLanguage lang,
                       const std::optional<UpdateNotice>& notice);

std::vector<std::string> welcome_panel(CliLanguage lang);
void draw_welcome_panel(Buffer& frame, Rect area, CliLanguage lang);
void update_notice_box(Buffer& frame, Rect area, CliLanguage lang,
                       const std::optional<UpdateNotice>& notice);

}  // namespace velomink::tui::render
