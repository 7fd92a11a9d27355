// Feeds arbitrary bytes through the parser and the screen model, in pieces and with resizes,
// and aborts when the model breaks an invariant (cursor out of range, a row not exactly `cols`
// wide, a lone half of a wide character, ...). Reading every cell of the shown grid after each
// piece lets ASan catch any access past the grid.
//
// Input layout: byte 0 columns, byte 1 rows, byte 2 piece length and resize switch, then the
// terminal output.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "termplane/invariants.hpp"
#include "termplane/parser.hpp"

namespace {

using velomink::termplane::Parser;
using velomink::termplane::Size;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "screen invariant broken: %s\n", what.c_str());
  std::abort();
}

void check(Parser& parser) {
  const auto& screen = parser.screen();
  if (std::string broken = velomink::termplane::check_invariants(screen); !broken.empty())
    fail(broken);
  const auto& grid = screen.shown_grid();
  std::size_t bytes = 0;
  for (std::size_t r = 0; r < grid.rows(); ++r) {
    for (const auto& cell : grid.row(r).cells()) bytes += cell.contents().size();
  }
  if (bytes > std::size_t{grid.rows()} * grid.cols() * 22) fail("cell contents too long");
  for (const auto& rec : parser.screen().take_captured_rows()) {
    if (rec.width == 0) fail("captured row without width");
  }
  (void)parser.screen().take_reset_pending();
  parser.callbacks().bell = false;
  if (parser.callbacks().title.size() > velomink::termplane::TerminalCallbacks::kMaxTitleBytes) {
    fail("title too long");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const Size size0{static_cast<std::uint16_t>(1 + data[1] % 24),
                   static_cast<std::uint16_t>(1 + data[0] % 48)};
  const std::size_t piece = 1 + (data[2] & 0x3F);
  const bool resize = (data[2] & 0x40) != 0;
  Parser parser(size0, 1 + data[0] % 64);
  std::size_t pos = 3;
  std::size_t pieces = 0;
  while (pos < size) {
    const std::size_t n = std::min(piece, size - pos);
    parser.process({data + pos, n});
    check(parser);
    pos += n;
    if (resize && ++pieces % 4 == 0 && pos < size) {
      // The next byte of the input chooses the new size.
      const std::uint8_t b = data[pos - 1];
      parser.screen().set_size(
          {static_cast<std::uint16_t>(b % 24), static_cast<std::uint16_t>(b / 4 % 48)});
      parser.screen().normal_grid().set_scrollback_limit(b % 8);
      check(parser);
    }
  }
  return 0;
}
