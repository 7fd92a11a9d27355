/*
 * Converts a window title to valid UTF-8, bounds its length and replaces the stored one.
 */
#include "termplane/callbacks.hpp"

#include "vt/utf8.hpp"

namespace velomink::termplane {

void TerminalCallbacks::set_window_title(std::span<const std::uint8_t> bytes) {
  std::string t = vt::to_valid_utf8(bytes);
  if (t.size() > kMaxTitleBytes) {
    // A 3-byte character starting at byte 4095 moves the cut from 4096 back to 4095.
    std::size_t cut = kMaxTitleBytes;
    while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
    t.resize(cut);
  }
  title = std::move(t);
}

}  // namespace velomink::termplane
