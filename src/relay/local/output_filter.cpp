#include "relay/local/output_filter.hpp"

#include <array>

#include "base/text.hpp"
#include "relay/local/device_attributes.hpp"
#include "relay/local/escape_scan.hpp"
#include "relay/local/palette.hpp"

namespace velomink::relay::local::output_filter {
namespace {

namespace esc = escape_scan;
using Rgb = TerminalColor::Rgb;

constexpr Rgb kFallback{238, 238, 238};

bool is_dec_mode(std::string_view seq) {
  return seq.size() >= 4 && seq[0] == '\x1b' && seq[1] == '[' && seq[2] == '?' &&
         (seq.back() == 'h' || seq.back() == 'l');
}

// Calls fn(param) for every ';'-separated parameter of `p` (empty ones included).
template <typename Fn>
void for_each_param(std::string_view p, Fn&& fn) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t semi = p.find(';', start);
    fn(p.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (semi == std::string_view::npos) return;
    start = semi + 1;
  }
}

// ESC "[?" + the parameters `keep` accepts, joined with ';', + the final byte; nothing when
// none remains.
template <typename Keep>
std::optional<std::string> rebuild_dec_mode(std::string_view seq, Keep&& keep) {
  std::string out = "\x1b[?";
  bool any = false;
  for_each_param(seq.substr(3, seq.size() - 4), [&](std::string_view param) {
    if (!keep(param)) return;
    if (any) out += ';';
    out += param;
    any = true;
  });
  if (!any) return std::nullopt;
  out += seq.back();
  return out;
}

bool has_param(std::string_view seq, std::string_view wanted) {
  bool found = false;
  for_each_param(seq.substr(3, seq.size() - 4),
                 [&](std::string_view p) { found = found || p == wanted; });
  return found;
}

void append_hex2(std::string& out, std::uint8_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += kDigits[v >> 4];
  out += kDigits[v & 0xF];
}

std::string rgb_text(Rgb c) {
  std::string out = "rgb:";
  for (std::uint8_t v : {c.r, c.g, c.b}) {
    if (out.size() > 4) out += '/';
    append_hex2(out, v);
    append_hex2(out, v);
  }
  return out;
}

Rgb indexed_rgb(std::uint16_t i, const PaletteState& palette) {
  if (i < palette.ansi.size()) return resolve_color_rgb(palette.ansi[i], palette, 0);
  return palette::builtin_indexed_rgb(i).value_or(kFallback);
}

// A control sequence that no routing rule looks at (only the finals h, l, n, t, c, p, q, r and
// x have rules): both terminals get it as the child wrote it.
bool passes_unchanged(std::string_view csi) {
  switch (csi.back()) {
    case 'h':
    case 'l':
    case 'n':
    case 't':
    case 'c':
    case 'p':
    case 'q':
    case 'r':
    case 'x':
      return false;
    default:
      return true;
  }
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint16_t> parse_digits_u16(std::string_view text) {
  return base::parse_u16(text, base::PlusSign::Refused);
}

std::optional<std::uint16_t> parse_u16_param(std::string_view text) {
  return base::parse_u16(text, base::PlusSign::Allowed);
}

bool is_alt_screen_mode_sequence(std::string_view seq) {
  return is_dec_mode(seq) &&
         (has_param(seq, "47") || has_param(seq, "1047") || has_param(seq, "1049"));
}

std::optional<std::string> strip_focus_mode(std::string_view seq) {
  if (!is_dec_mode(seq)) return std::nullopt;
  return rebuild_dec_mode(seq, [](std::string_view p) { return p != "1004"; });
}

Rgb resolve_color_rgb(const TerminalColor& color, const PaletteState& palette, unsigned depth) {
  if (depth >= 9) return kFallback;
  if (const auto* c = std::get_if<Rgb>(&color.value)) return *c;
  if (std::holds_alternative<TerminalColor::Default>(color.value)) {
    if (std::holds_alternative<TerminalColor::Default>(palette.default_fg.value)) return kFallback;
    return resolve_color_rgb(palette.default_fg, palette, depth + 1);
  }
  const std::uint16_t i = std::get<TerminalColor::Indexed>(color.value).index;
  if (i < palette.ansi.size() && palette.ansi[i] != TerminalColor::indexed(i)) {
    return resolve_color_rgb(palette.ansi[i], palette, depth + 1);
  }
  return palette::builtin_indexed_rgb(i).value_or(kFallback);
}

std::string osc_color_reply(std::string_view number, const TerminalColor& color,
                            const PaletteState& palette) {
  std::string out = "\x1b]";
  out += number;
  out += ';';
  out += rgb_text(resolve_color_rgb(color, palette, 0));
  out += '\x07';
  return out;
}

FilterOutput LocalOutputFilter::filter(std::string_view bytes) {
  FilterOutput out;
  filter_into(bytes, out);
  return out;
}

void LocalOutputFilter::filter_into(std::string_view bytes, FilterOutput& out) {
  out.local.clear();
  out.app.clear();
  out.answers.clear();
  out.cursor_requests.clear();
  // A carried sequence grows in place, and its terminator is looked for only in what is new:
  // a sequence that comes a byte at a time costs what it costs whole.
  const bool carried = !pending_.empty();
  std::string_view d = bytes;
  if (carried) {
    pending_.append(bytes);
    d = pending_;
  }
  out.local.reserve(bytes.size());
  out.app.reserve(bytes.size());

  // Text, sequences that both terminals get unchanged and lone escapes are not copied one by
  // one: a run of them goes to both shares in one append when something else interrupts it.
  std::size_t run_start = 0;
  const auto flush_run = [&](std::size_t upto) {
    if (upto > run_start) {
      out.local.append(d.substr(run_start, upto - run_start));
      out.app.append(d.substr(run_start, upto - run_start));
    }
  };
  std::size_t i = 0;
  if (passthrough_open_) {  // nothing is carried then: the body passes on as it comes
    const auto end = continue_passthrough(d);
    if (!end) {
      flush_run(d.size());
      return;
    }
    i = *end;
  }
  // Where the search of an incomplete sequence goes on next time, when not at its end.
  std::size_t resume_at = d.size();
  while (i < d.size()) {
    i = esc::next_esc(d, i, &looked_);
    if (i >= d.size()) break;
    if (i + 1 == d.size()) break;  // a lone ESC at the end: carried
    // Only the carried sequence, at 0, has been looked at before, up to carry_looked_.
    const std::size_t from = carried && i == 0 ? carry_looked_ : 0;
    const char kind = d[i + 1];
    if (kind == '[') {
      const auto f = esc::csi_final(d, i, from, &looked_);
      if (!f) break;
      const std::string_view seq = d.substr(i, *f + 1 - i);
      if (!passes_unchanged(seq)) {
        flush_run(i);
        csi(seq, out);
        run_start = *f + 1;
      }
      i = *f + 1;
    } else if (kind == 'P' && esc::is_tmux_passthrough(d, i)) {
      // For the terminal tmux runs in, passed on whole: nothing inside it is ours to route.
      std::size_t resume = d.size();
      const auto end = esc::tmux_passthrough_end(d, i, from, &looked_, &resume);
      if (!end) {
        resume_at = resume;
        break;
      }
      i = end->end;
    } else if (kind == ']' || kind == 'P') {
      const auto end = esc::string_end(d, i, from, &looked_);
      if (!end) break;
      flush_run(i);
      string_seq(d.substr(i, end->end - i), end->terminator, out);
      i = end->end;
      run_start = i;
    } else if (kind == 'Z') {
      // DECID asks for the primary device attributes, as ESC "[c" does.
      flush_run(i);
      out.answers += device_attributes::kPrimaryAnswer;
      i += 2;
      run_start = i;
    } else {
      ++i;  // ESC 7, ESC ( and the like: plain data; the next byte is looked at on its own
    }
  }
  if (i >= d.size()) {
    flush_run(d.size());
    pending_.clear();
    return;
  }
  // An incomplete sequence from i on, looked at to the end: carried whole, or passed on as
  // data past the bound.
  const std::size_t rest = d.size() - i;
  if (rest > esc::kMaxCarry) {
    // A tmux passthrough is not given up: what follows is still its body (an image's data, and
    // sequences for the terminal tmux runs in) until its end.
    if (esc::is_tmux_passthrough(d, i)) {
      passthrough_open_ = true;
      passthrough_after_esc_ = resume_at + 1 == d.size();
    }
    flush_run(d.size());
    pending_.clear();
    return;
  }
  flush_run(i);
  if (!carried) {
    pending_.assign(d.substr(i));
  } else if (i > 0) {
    pending_.erase(0, i);  // what the carried sequence left is new bytes only
  }
  carry_looked_ = resume_at - i;
}

std::optional<std::size_t> LocalOutputFilter::continue_passthrough(std::string_view d) {
  std::size_t start = 0;
  if (passthrough_after_esc_) {
    if (d.empty()) return std::nullopt;
    passthrough_after_esc_ = false;
    if (d[0] == '\\') {
      passthrough_open_ = false;
      return 1;
    }
    start = 1;  // the partner of that ESC
  }
  std::size_t resume = d.size();
  if (const auto end = esc::tmux_body_end(d, start, &looked_, &resume)) {
    passthrough_open_ = false;
    return end->end;
  }
  passthrough_after_esc_ = resume + 1 == d.size();
  return std::nullopt;
}

bool LocalOutputFilter::cursor_from_mirror() const {
  return mirror_answers_cursor && rows != 0 && cols != 0 && local_rows != 0 && local_cols != 0 &&
         (rows != local_rows || cols != local_cols);
}

void LocalOutputFilter::csi(std::string_view seq, FilterOutput& out) const {
  const char f = seq.back();
  const std::string_view p = seq.substr(2, seq.size() - 3);
  const bool priv = !p.empty() && p.front() == '?';

  if (answer_queries_ && is_alt_screen_mode_sequence(seq)) {  // alternate screen: local only
    if (auto local = strip_focus_mode(seq)) out.local += *local;
    if (auto app = rebuild_dec_mode(seq, [](std::string_view q) {
          return q != "47" && q != "1047" && q != "1049" && q != "1004";
        })) {
      out.app += *app;
    }
    return;
  }
  if (seq == "\x1b[6n" || seq == "\x1b[?6n") {  // cursor position requests never reach the app
    if (cursor_from_mirror()) {
      out.cursor_requests.push_back(
          CursorRequest{out.answers.size(), out.local.size(), out.app.size(), priv});
    } else if (answer_queries_) {
      out.answers += priv ? "\x1b[?1;1R" : "\x1b[1;1R";
    } else {
      out.local += seq;
    }
    return;
  }
  if (seq == "\x1b[18t") {
    if (answer_queries_ && rows != 0 && cols != 0) {
      out.answers += "\x1b[8;" + std::to_string(rows) + ';' + std::to_string(cols) + 't';
    }
    return;
  }
  if (priv && f == 'c') return;
  if (is_dec_mode(seq) && has_param(seq, "1004")) {  // focus reporting is never switched on
    if (auto s = strip_focus_mode(seq)) {
      out.local += *s;
      out.app += *s;
    }
    return;
  }
  if (priv && f == 'p' && p.find('$') != std::string_view::npos) return;
  if (!priv && f == 't' && esc::digits_and_semicolons(p)) return;
  if (!priv && f == 'c') {
    // Device attributes reach neither terminal: the local terminal's answer would come back on
    // the keyboard, where it is taken out as the terminal's own, and the child would wait for
    // it, taking the user's next key for it. The primary ones are answered here, for every kind
    // of session; the secondary and tertiary ones go unanswered.
    if (p.empty() || p == "0") {
      out.answers += device_attributes::kPrimaryAnswer;
      return;
    }
    if (p == ">" || p == ">0" || p == "=" || p == "=0") return;
  }
  // For the same reason: terminal parameters (DECREQTPARM) and the terminal's version
  // (XTVERSION), whose answers the keyboard drops.
  if (!priv && f == 'x' && all_digits(p)) return;
  if (f == 'q' && (p == ">" || p == ">0")) return;
  if (f == 'r' && esc::digits_and_semicolons(p)) {
    scroll_region(seq, out.local);
    out.app += seq;
    return;
  }
  out.local += seq;
  out.app += seq;
}

// A region that reaches the PTY's last row is stretched to the last row of a taller local
// terminal, so the rows below the PTY's height do not stay frozen.
void LocalOutputFilter::scroll_region(std::string_view seq, std::string& local) const {
  const std::uint16_t r = rows;
  const std::uint16_t l = local_rows;
  const std::string_view p = seq.substr(2, seq.size() - 3);
  const std::size_t semi = p.find(';');
  const auto stretched = [&](std::string_view top) {
    const auto t = parse_u16_param(top);
    const std::uint16_t t2 = t && *t >= 1 ? *t : 1;
    local += "\x1b[" + std::to_string(t2) + ';' + std::to_string(l) + 'r';
  };
  if (r == 0 || l <= r || p.empty()) {
    local += seq;
  } else if (semi == std::string_view::npos || semi + 1 == p.size()) {
    stretched(p.substr(0, semi));
  } else if (p.find(';', semi + 1) == std::string_view::npos) {
    const auto b = parse_u16_param(p.substr(semi + 1));
    if (b && *b >= r) {
      stretched(p.substr(0, semi));
    } else {
      local += seq;
    }
  } else {
    local += seq;
  }
}

void LocalOutputFilter::string_seq(std::string_view seq, std::size_t terminator,
                                   FilterOutput& out) const {
  const bool osc = seq[1] == ']';
  const std::string_view body = seq.substr(2, seq.size() - 2 - terminator);

  if (palette_ && osc && (body == "10;?" || body == "11;?" || body == "12;?")) {
    const TerminalColor& c = body[1] == '0'   ? palette_->default_fg
                             : body[1] == '1' ? palette_->default_bg
                                              : palette_->cursor;
    out.answers += osc_color_reply(body.substr(0, 2), c, *palette_);
    return;
  }
  if (palette_ && osc && body.starts_with("4;")) {
    // (index, spec) pairs; a last unpaired field is ignored
    std::string_view fields = body.substr(2);
    bool is_query = false;
    std::string answers;
    std::size_t start = 0;
    for (;;) {
      const std::size_t s1 = fields.find(';', start);
      if (s1 == std::string_view::npos) break;
      const std::string_view index = fields.substr(start, s1 - start);
      const std::size_t s2 = fields.find(';', s1 + 1);
      const std::string_view spec = fields.substr(
          s1 + 1, s2 == std::string_view::npos ? std::string_view::npos : s2 - s1 - 1);
      if (spec == "?" && all_digits(index)) {
        is_query = true;
        if (const auto n = parse_digits_u16(index)) {
          answers += "\x1b]4;";
          answers += index;
          answers += ';';
          answers += rgb_text(indexed_rgb(*n, *palette_));
          answers += '\x07';
        }
      }
      if (s2 == std::string_view::npos) break;
      start = s2 + 1;
    }
    if (is_query) {
      out.answers += answers;
      return;
    }
  }
  if (body.find(";?") != std::string_view::npos) return;
  if (body.starts_with("+q") || body.starts_with("$q")) return;
  if (osc && body.size() >= 2 && body[1] == ';' && body[0] >= '0' && body[0] <= '2') {
    out.app += seq;  // window and icon titles belong to the app; the local title is ours
    return;
  }
  out.local += seq;
  out.app += seq;
}

}  // namespace velomink::relay::local::output_filter
