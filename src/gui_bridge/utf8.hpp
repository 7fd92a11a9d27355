#pragma once
// The cleaning of outside text is the program's one rule (base/text.hpp); the GUI reports
// use it under this name.
#include "base/text.hpp"

namespace velomink::gui_bridge {

using base::without_control_characters;

}  // namespace velomink::gui_bridge
