#pragma once
// Turns frames into terminal output, writing only the cells that changed since the frame
// before. The first frame, and any frame of another size, clears the screen and is written
// whole.

#include <string>

#include "launcher/tui/buffer.hpp"

namespace velomink::tui {

class Renderer {
 public:
  // Appends to `out` the bytes that bring the screen from the previous frame to `next`, and
  // keeps `next` as the previous frame. Leaves the default style on.
  void render(const Buffer& next, std::string& out);
  // The next frame is written whole (the screen's contents are no longer known).
  void invalidate() { known_ = false; }

 private:
  Buffer previous_;
  bool known_ = false;
};

}  // namespace velomink::tui
