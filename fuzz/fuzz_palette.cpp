// The local terminal's answers to the palette queries, and the colour specs in them, on
// arbitrary bytes: a palette or nothing, never a crash. The string sequences found are whole
// ones, in order; a spec that reads is written as this program's own answers write it and reads
// back the same; a palette that reads answers the child's colour queries with its colours.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.hpp"
#include "relay/local/output_filter.hpp"
#include "relay/local/palette.hpp"

namespace {

namespace vp = velomink::relay::local::palette;
namespace of = velomink::relay::local::output_filter;
using velomink::protocol::PaletteState;
using velomink::protocol::TerminalColor;

bool is_whole_string_sequence(std::string_view s) {
  if (s.size() < 3 || s[0] != '\x1b') return false;
  return s.back() == '\x07' || (s.size() >= 4 && s.substr(s.size() - 2) == "\x1b\\");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velomink::fuzz::check;
  const std::string_view text = velomink::fuzz::as_text(data, size);

  std::size_t after = 0;
  for (const std::string_view seq : vp::split_string_sequences(text)) {
    check(is_whole_string_sequence(seq), "a string sequence cut short");
    const auto at = static_cast<std::size_t>(seq.data() - text.data());
    check(at >= after && at + seq.size() <= text.size(), "string sequences out of order");
    after = at + seq.size();
  }
  (void)vp::colorfgbg_colors(text);
  (void)vp::theme_from_env(text);

  const PaletteState fallback = vp::builtin_palette(vp::ColorSet::Dark);
  if (const auto c = vp::parse_rgb_spec(text)) {
    const std::string reply = of::osc_color_reply("10", *c, fallback);
    // ESC "]10;" spec BEL
    const std::string_view spec = std::string_view(reply).substr(5, reply.size() - 6);
    const auto again = vp::parse_rgb_spec(spec);
    check(again && *again == *c, "a colour spec that reads back differently");
  }

  const auto reported = vp::parse_palette_replies(text);
  if (!reported) return 0;
  check(reported->ansi.size() == 16, "a palette without its 16 colours");
  of::LocalOutputFilter filter(*reported, true);
  const auto out = filter.filter("\x1b]10;?\x07\x1b]11;?\x1b\\\x1b]4;0;?;9;?;15;?\x07");
  const auto answered = vp::parse_palette_replies(out.answers);
  check(answered.has_value(), "answers that do not read as a palette");
  const auto resolved = [&](const TerminalColor& c) {
    const auto rgb = of::resolve_color_rgb(c, *reported);
    return TerminalColor::rgb(rgb.r, rgb.g, rgb.b);
  };
  check(answered->default_fg == resolved(reported->default_fg), "another foreground answered");
  check(answered->default_bg == resolved(reported->default_bg), "another background answered");
  for (const std::size_t i : {0, 9, 15})
    check(answered->ansi[i] == resolved(reported->ansi[i]), "another ANSI colour answered");
  return 0;
}
