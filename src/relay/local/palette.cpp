/*
 * Works out the colours a session starts with by asking the terminal for them and weighing its
 * answers against the environment. local_terminal_palette drives this: ask_terminal writes the
 * query block, read_replies gathers bytes until a deadline, and parse_palette_replies lays what it
 * understands over the Light set. choose_palette then picks one source. The terminal's own answers
 * are also kept apart from that choice, because child_color_query_palette has to tell a reported
 * palette from a fallback.
 */
#include "relay/local/palette.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "base/text.hpp"
#include "cli/session_kind.hpp"
#include "cli/stdio.hpp"
#include "relay/local/escape_scan.hpp"

namespace velomink::relay::local::palette {
namespace {

using Rgb = TerminalColor::Rgb;
namespace esc = escape_scan;

TerminalColor rgb(Rgb c) {
  return TerminalColor{c};
}

std::optional<int> hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// Scales one to four hex digits to 8 bits. A single digit is repeated, so "8" gives 8 * 17 = 136
// (0x88) and "f" gives 255; longer values keep their top 8 bits, so "abc" gives 0xab.
std::optional<std::uint8_t> rgb_component(std::string_view digits) {
  if (digits.empty() || digits.size() > 4) return std::nullopt;
  unsigned v = 0;
  for (char c : digits) {
    const auto h = hex_value(c);
    if (!h) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(*h);
  }
  switch (digits.size()) {
    case 1:
      return static_cast<std::uint8_t>(v * 17);
    case 2:
      return static_cast<std::uint8_t>(v);
    case 3:
      return static_cast<std::uint8_t>(v >> 4);
    default:
      return static_cast<std::uint8_t>(v >> 8);
  }
}

// Indexes up to 255 become fixed RGB here; larger ones have no table entry and stay indexes.
TerminalColor colorfgbg_color(std::uint16_t index) {
  if (const auto c = builtin_indexed_rgb(index)) return rgb(*c);
  return TerminalColor::indexed(index);
}

// Copies the value, since the pointer from getenv may not survive a later change to the
// environment. A variable set to nothing gives an empty string, an unset one gives nullopt.
std::optional<std::string> process_getenv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Collects the terminal's answers: at most `total` after the start, and no longer than `quiet`
// after the last byte once something has arrived.
std::string read_replies(int fd, std::chrono::milliseconds total, std::chrono::milliseconds quiet) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::optional<Clock::time_point> last;
  std::string got;
  char buf[512];
  for (;;) {
    const auto now = Clock::now();
    auto deadline = start + total;
    // The quiet limit can only shorten the wait. With 180 and 25 ms, a last byte at 40 ms ends it
    // at 65 ms, while one at 170 ms still ends at 180 ms.
    if (last && *last + quiet < deadline) deadline = *last + quiet;
    if (now >= deadline) break;
    // Rounded up: a remainder under one millisecond would otherwise become a zero timeout and spin
    // the loop until the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) continue;                  // the loop head sees the deadline
    if ((p.revents & POLLIN) == 0) break;  // hang-up or error without data
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
      last = Clock::now();
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      // EAGAIN and EINTR do not come here; they go round again, still bounded by the deadline.
      break;
    } else if (n == 0) {
      break;  // end of input: nothing more will come
    }
  }
  return got;
}

std::optional<PaletteState> ask_terminal(const PaletteIo& io) {
  // The query goes out on one descriptor and the answers come in on the other, so both must be
  // terminals; a redirected output would otherwise collect the query bytes.
  if (::isatty(io.input_fd) != 1 || ::isatty(io.output_fd) != 1) return std::nullopt;
  const std::string query = palette_query_bytes();
  {
    // Held until the whole block is written, so that no other holder of this mutex can write in
    // the middle of a query, and released before the wait for answers.
    std::lock_guard lock(cli::stdio::stdout_mutex());
    std::size_t off = 0;
    while (off < query.size()) {
      const ssize_t n = ::write(io.output_fd, query.data() + off, query.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      off += static_cast<std::size_t>(n);
    }
  }
  return parse_palette_replies(read_replies(io.input_fd, io.total_wait, io.quiet_wait));
}

}  // namespace

const std::array<Rgb, 16>& builtin_ansi_rgb() {
  static const std::array<Rgb, 16> table{{
      {12, 12, 12},
      {197, 15, 31},
      {19, 161, 14},
      {193, 156, 0},
      {0, 55, 218},
      {136, 23, 152},
      {58, 150, 221},
      {204, 204, 204},
      {118, 118, 118},
      {231, 72, 86},
      {22, 198, 12},
      {249, 241, 165},
      {59, 120, 255},
      {180, 0, 158},
      {97, 214, 214},
      {242, 242, 242},
  }};
  return table;
}

std::vector<TerminalColor> builtin_ansi() {
  std::vector<TerminalColor> out;
  out.reserve(16);
  for (const Rgb& c : builtin_ansi_rgb()) out.push_back(rgb(c));
  return out;
}

std::optional<Rgb> builtin_indexed_rgb(std::uint16_t index) {
  if (index < 16) return builtin_ansi_rgb()[index];
  if (index < 232) {
    const int k = index - 16;
    // The cube steps are 0, 95, 135, 175, 215 and 255. Index 208 gives k = 192, so the levels are
    // 5, 2 and 0 and the colour is (255, 135, 0).
    const auto level = [](int l) { return static_cast<std::uint8_t>(l == 0 ? 0 : 55 + 40 * l); };
    return Rgb{level(k / 36), level((k / 6) % 6), level(k % 6)};
  }
  if (index < 256) {
    // The ramp runs from 8 at index 232 to 238 at index 255.
    const auto g = static_cast<std::uint8_t>(8 + 10 * (index - 232));
    return Rgb{g, g, g};
  }
  return std::nullopt;
}

PaletteState builtin_palette(ColorSet set) {
  PaletteState p;
  p.ansi = builtin_ansi();
  switch (set) {
    case ColorSet::GuiPipe:
      p.default_fg = TerminalColor::rgb(251, 244, 236);
      p.default_bg = TerminalColor::rgb(15, 11, 9);
      p.cursor = TerminalColor::rgb(242, 120, 63);
      break;
    case ColorSet::Light:
      p.default_fg = TerminalColor::rgb(0, 0, 0);
      p.default_bg = TerminalColor::rgb(255, 255, 255);
      p.cursor = TerminalColor::rgb(0, 0, 0);
      break;
    case ColorSet::Dark:
      p.default_fg = TerminalColor::rgb(238, 238, 238);
      p.default_bg = TerminalColor::rgb(17, 17, 17);
      p.cursor = TerminalColor::rgb(238, 238, 238);
      break;
  }
  return p;
}

std::string palette_query_bytes() {
  std::string q = "\x1b]10;?\x07\x1b]11;?\x07\x1b]12;?\x07";
  for (int n = 0; n < 16; ++n) {
    q += "\x1b]4;";
    q += std::to_string(n);
    q += ";?\x07";
  }
  return q;
}

std::vector<std::string_view> split_string_sequences(std::string_view bytes) {
  std::vector<std::string_view> out;
  // The views point into `bytes`, which must outlive the result.
  esc::for_each_string_sequence(bytes, [&](std::string_view seq) { out.push_back(seq); });
  return out;
}

std::optional<TerminalColor> parse_rgb_spec(std::string_view text) {
  if (!text.starts_with("rgb:")) return std::nullopt;
  text.remove_prefix(4);
  std::array<std::uint8_t, 3> comps{};
  for (std::size_t k = 0; k < 3; ++k) {
    const std::size_t slash = text.find('/');
    const bool last = k == 2;
    // Demands exactly two slashes: "rgb:1/2" fails on the second component, which has no slash
    // after it, and a fourth component fails on the third, which still has one.
    if (last != (slash == std::string_view::npos)) return std::nullopt;
    const auto c = rgb_component(text.substr(0, slash));
    if (!c) return std::nullopt;
    comps[k] = *c;
    if (!last) text.remove_prefix(slash + 1);
  }
  return TerminalColor::rgb(comps[0], comps[1], comps[2]);
}

std::optional<PaletteState> parse_palette_replies(std::string_view bytes) {
  // Starting from a full set means a partial answer still yields a complete palette: if only the
  // background was reported, the foreground stays black. `found` tells that case from no usable
  // answer.
  PaletteState p = builtin_palette(ColorSet::Light);
  bool found = false;
  for (std::string_view seq : split_string_sequences(bytes)) {
    if (seq[1] != ']') continue;
    // BEL is one byte, ESC "\" is two; the body is what lies between ESC "]" and the terminator.
    const std::size_t term = static_cast<std::uint8_t>(seq.back()) == esc::kBel ? 1 : 2;
    std::string_view body = seq.substr(2, seq.size() - 2 - term);
    if (body.size() >= 3 && body[0] == '1' && body[2] == ';' && body[1] >= '0' && body[1] <= '2') {
      if (const auto c = parse_rgb_spec(body.substr(3))) {
        // The second digit of 10, 11 or 12 picks the slot, so "11;rgb:ffff/ffff/ffff" makes
        // default_bg white.
        TerminalColor* slot[] = {&p.default_fg, &p.default_bg, &p.cursor};
        *slot[body[1] - '0'] = *c;
        found = true;
      }
    } else if (body.starts_with("4;")) {
      body.remove_prefix(2);
      // index;colour pairs, themselves separated by ';'
      while (!body.empty()) {
        const std::size_t s1 = body.find(';');
        if (s1 == std::string_view::npos) break;
        const std::string_view index = body.substr(0, s1);
        std::string_view rest = body.substr(s1 + 1);
        const std::size_t s2 = rest.find(';');
        const std::string_view spec = rest.substr(0, s2);
        const auto n = base::parse_u16(index, base::PlusSign::Refused);
        const auto c = parse_rgb_spec(spec);
        // A pair that does not parse or has an index above 15 is skipped and the next one is still
        // read. "4;1;rgb:ff/00/00;2;rgb:00/ff/00" sets entries 1 and 2. The bound also keeps the
        // write inside the 16 entries from builtin_ansi.
        if (n && c && *n < 16) {
          p.ansi[*n] = *c;
          found = true;
        }
        if (s2 == std::string_view::npos) break;
        body = rest.substr(s2 + 1);
      }
    }
  }
  if (!found) return std::nullopt;
  return p;
}

std::optional<ColorSet> theme_from_env(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view v = *value;
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  std::string lower(v);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "light") return ColorSet::Light;
  if (lower == "dark") return ColorSet::Dark;
  return std::nullopt;
}

std::optional<FgBg> colorfgbg_colors(std::string_view value) {
  std::vector<std::uint16_t> numbers;
  std::size_t start = 0;
  // Runs one step past the end so that the last field is closed without a separator. Fields that
  // are not numbers are dropped: "15;default;0" leaves 15 and 0, giving foreground (242, 242, 242)
  // and background (12, 12, 12).
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && value[i] != ';' && value[i] != ':') continue;
    std::string_view field = value.substr(start, i - start);
    if (field.starts_with('+')) field.remove_prefix(1);
    if (const auto n = base::parse_u16(field, base::PlusSign::Refused)) numbers.push_back(*n);
    start = i + 1;
  }
  if (numbers.size() < 2) return std::nullopt;
  return FgBg{colorfgbg_color(numbers[numbers.size() - 2]), colorfgbg_color(numbers.back())};
}

PaletteState choose_palette(std::optional<ColorSet> theme,
                            const std::optional<PaletteState>& reported,
                            const std::optional<FgBg>& fgbg) {
  if (theme) return builtin_palette(*theme);
  if (reported) return *reported;
  if (fgbg) {
    PaletteState p = builtin_palette(ColorSet::Light);
    p.default_fg = fgbg->fg;
    // COLORFGBG names no cursor colour, so the cursor follows the foreground; the ANSI colours
    // stay the built-in ones.
    p.cursor = fgbg->fg;
    p.default_bg = fgbg->bg;
    return p;
  }
  return builtin_palette(ColorSet::Light);
}

LocalTerminalPalette local_terminal_palette(const PaletteIo& io) {
  if (io.gui_pipe_mode) {
    const PaletteState p = builtin_palette(ColorSet::GuiPipe);
    // The fixed set also stands as the reported palette, so the child's colour queries are
    // answered from it although no terminal was asked.
    return {p, p};
  }
  const auto getenv = io.getenv ? io.getenv : process_getenv;
  const auto theme_value = getenv("VELOMINK_TERMINAL_THEME");
  // theme_value stays alive as a named local because the view passed on points into it.
  const auto theme =
      theme_from_env(theme_value ? std::optional<std::string_view>(*theme_value) : std::nullopt);
  LocalTerminalPalette out;
  // Asked even when a theme is set: the theme decides only `palette`, while `reported` is still
  // needed for the child's queries.
  out.reported = ask_terminal(io);
  std::optional<FgBg> fgbg;
  if (const auto v = getenv("COLORFGBG")) fgbg = colorfgbg_colors(*v);
  out.palette = choose_palette(theme, out.reported, fgbg);
  return out;
}

std::optional<PaletteState> child_color_query_palette(const LocalTerminalPalette& local,
                                                      std::string_view kind) {
  if (local.reported) return local.reported;
  // Reached only without reported colours; a kind whose rules do not ask for the light palette
  // gets nullopt.
  if (cli::session_kind_rules(kind).light_palette) return builtin_palette(ColorSet::Light);
  return std::nullopt;
}

}  // namespace velomink::relay::local::palette
