#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace velomink::termplane {

// What the child signals beside the screen: its window title and the bell. The owner reads
// both after a feed and clears `bell` once it has reported it.
struct TerminalCallbacks {
  static constexpr std::size_t kMaxTitleBytes = 4096;

  std::string title;
  bool bell = false;

  // OSC 0 / OSC 2: the title as UTF-8 (ill-formed sequences become U+FFFD), cut to at most
  // kMaxTitleBytes on a character boundary.
  void set_window_title(std::span<const std::uint8_t> bytes);
};

}  // namespace velomink::termplane
