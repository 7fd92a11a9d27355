// The local output filter on arbitrary child output: the three shares it writes (local
// terminal, app, answers into the PTY) are the same whether the output comes whole or in
// pieces, what it carries stays within its bound, and its searches look at each byte about
// once however the output is cut (a sequence carried over many pieces is not searched again).
//
// Input layout: byte 0 switches (bit 0 answer queries, bit 1 a palette), bytes 1 to 3 columns,
// rows and local rows, byte 4 the piece length; with a palette, 19 bytes of colours (default
// foreground, background, cursor, 16 ANSI colours); then the output.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz_input.hpp"
#include "relay/local/escape_scan.hpp"
#include "relay/local/output_filter.hpp"

namespace {

namespace of = velomink::relay::local::output_filter;
using velomink::protocol::PaletteState;
using velomink::protocol::TerminalColor;

// Indexed entries may point at each other, so resolving has to stop on its own.
TerminalColor color_of(std::uint8_t b) {
  switch (b % 3) {
    case 0:
      return TerminalColor::default_color();
    case 1:
      return TerminalColor::indexed(static_cast<std::uint16_t>(b / 3 % 20));
    default:
      return TerminalColor::rgb(b, static_cast<std::uint8_t>(b * 7),
                                static_cast<std::uint8_t>(b * 13));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velomink::fuzz::check;
  if (size < 5) return 0;
  const bool answer = data[0] & 1;
  const bool with_palette = data[0] & 2;
  std::size_t pos = 5;
  std::optional<PaletteState> palette;
  if (with_palette) {
    if (size < pos + 19) return 0;
    PaletteState p;
    p.default_fg = color_of(data[pos]);
    p.default_bg = color_of(data[pos + 1]);
    p.cursor = color_of(data[pos + 2]);
    for (std::size_t k = 0; k < 16; ++k) p.ansi.push_back(color_of(data[pos + 3 + k]));
    palette = std::move(p);
    pos += 19;
  }
  const std::string_view out = velomink::fuzz::as_text(data + pos, size - pos);
  const auto make = [&] {
    of::LocalOutputFilter f(palette, answer);
    f.cols = data[1];
    f.rows = data[2];
    f.local_rows = data[3];
    return f;
  };
  of::LocalOutputFilter whole = make();
  const of::FilterOutput all = whole.filter(out);

  of::LocalOutputFilter cut = make();
  of::FilterOutput pieces;
  const std::size_t step = std::size_t{data[4]} + 1;
  for (std::size_t at = 0; at < out.size(); at += step) {
    const of::FilterOutput o = cut.filter(out.substr(at, step));
    pieces.local += o.local;
    pieces.app += o.app;
    pieces.answers += o.answers;
  }

  check(whole.pending().size() <= velomink::relay::local::escape_scan::kMaxCarry,
        "carry past its bound");
  check(whole.looked_at() <= out.size(), "bytes looked at more than once");
  check(cut.looked_at() <= 2 * out.size(), "a carried sequence searched again");
  // A carry that outgrows its bound is given up where the piece that outgrew it ends.
  if (out.size() < velomink::relay::local::escape_scan::kMaxCarry) {
    check(cut.pending() == whole.pending(), "pieces leave another carry");
    check(pieces.local == all.local, "pieces give the local terminal other bytes");
    check(pieces.app == all.app, "pieces give the app other bytes");
    check(pieces.answers == all.answers, "pieces give other answers");
  }
  return 0;
}
