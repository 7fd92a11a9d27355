#include "relay/local/codex_welcome.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>

#include "base/width.hpp"
#include "relay/local/escape_scan.hpp"

namespace velomink::relay::local::output_filter {
namespace {

namespace esc = escape_scan;

constexpr std::string_view kTopLeft = "\xE2\x95\xAD";      // ╭
constexpr std::string_view kTopRight = "\xE2\x95\xAE";     // ╮
constexpr std::string_view kBottomLeft = "\xE2\x95\xB0";   // ╰
constexpr std::string_view kBottomRight = "\xE2\x95\xAF";  // ╯
constexpr std::string_view kHorizontal = "\xE2\x94\x80";   // ─
constexpr std::string_view kVertical = "\xE2\x94\x82";     // │
constexpr char32_t kVerticalCode = 0x2502;

// Lengths of the complete escape sequences of one line. A sequence that is not complete means
// its terminator is nowhere after it, and then none after it is complete either: the walker
// remembers where each kind of search failed, so an unterminated opener costs one scan of the
// line, not one per opener.
class EscapeWalker {
 public:
  explicit EscapeWalker(std::string_view d) : d_(d) {}

  // Length of the complete escape sequence at `i` (an ESC), or 0 when it is not complete.
  std::size_t length_at(std::size_t i) {
    if (i + 1 >= d_.size()) return 0;
    const char c = d_[i + 1];
    if (c == '[') {
      if (i + 2 >= no_final_from_) return 0;
      const auto f = esc::csi_final(d_, i);
      if (!f) no_final_from_ = i + 2;
      return f ? *f + 1 - i : 0;
    }
    if (c == ']' || c == 'P') {
      if (i + 2 >= no_terminator_from_) return 0;
      const auto end = esc::string_end(d_, i);
      if (!end) no_terminator_from_ = i + 2;
      return end ? end->end - i : 0;
    }
    return 2;
  }

 private:
  std::string_view d_;
  std::size_t no_final_from_ = std::string_view::npos;       // no final byte at or after
  std::size_t no_terminator_from_ = std::string_view::npos;  // no BEL or ESC "\" at or after
};

bool is_sgr(std::string_view seq) {
  return seq.size() >= 3 && seq[1] == '[' && seq.back() == 'm';
}

bool is_cup(std::string_view seq) {
  return seq[1] == '[' && (seq.back() == 'H' || seq.back() == 'f');
}

// Whether a cursor-position sequence moves to the top-left corner.
bool cup_is_home(std::string_view seq) {
  const std::string_view p = seq.substr(2, seq.size() - 3);
  const std::size_t semi = p.find(';');
  const std::string_view row = p.substr(0, semi);
  const std::string_view col = semi == std::string_view::npos ? "" : p.substr(semi + 1);
  if (col.find(';') != std::string_view::npos) return false;
  const auto home = [](std::string_view v) { return v.empty() || v == "1"; };
  return home(row) && home(col);
}

// What a piece of a line says about a card starting after it: whether its text is empty and
// where the last cursor-position sequence before its first incomplete sequence went.
struct LineLook {
  bool text = false;
  std::optional<bool> cup_home;
};
LineLook look_at(std::string_view line) {
  LineLook look;
  look.text = !visible_line_text(line).empty();
  EscapeWalker walk(line);
  for (std::size_t i = esc::next_esc(line, 0); i < line.size(); i = esc::next_esc(line, i)) {
    const std::size_t n = walk.length_at(i);
    if (n == 0) break;
    const std::string_view seq = line.substr(i, n);
    if (is_cup(seq)) look.cup_home = cup_is_home(seq);
    i += n;
  }
  return look;
}

// Length of the complete escape sequence at `i` (an ESC) of a line that is still growing, or 0;
// `from` keeps where the search for its end goes on, so that only bytes appended since the last
// call are read. (The shared searches start two bytes past the index they are given.)
std::size_t growing_escape_length(std::string_view d, std::size_t i, std::size_t& from) {
  if (i + 1 >= d.size()) return 0;
  const char c = d[i + 1];
  if (c != '[' && c != ']' && c != 'P') return 2;
  const std::size_t resume = std::max(from, i + 2) - 2;
  if (c == '[') {
    if (const auto f = esc::csi_final(d, resume)) return *f + 1 - i;
    from = d.size();
    return 0;
  }
  if (const auto end = esc::string_end(d, resume)) return end->end - i;
  // an ESC at the very end may yet be followed by the "\" that ends the string
  from = d.back() == '\x1b' ? d.size() - 1 : d.size();
  return 0;
}

struct SplitLine {
  std::string_view body;
  std::string_view ending;
};
SplitLine split_ending(std::string_view line) {
  if (line.ends_with("\r\n")) return {line.substr(0, line.size() - 2), "\r\n"};
  if (line.ends_with('\n')) return {line.substr(0, line.size() - 1), "\n"};
  return {line, ""};
}

std::string content_line(std::string_view body, std::string_view ending, std::uint16_t width) {
  const std::size_t inner = static_cast<std::size_t>(width) - 2;
  EscapeWalker walk(body);
  std::string out;
  std::size_t cols = 0;
  bool visible = false;
  for (std::size_t i = 0; i < body.size();) {
    if (body[i] == '\x1b') {
      if (const std::size_t n = walk.length_at(i); n != 0) {
        const std::string_view seq = body.substr(i, n);
        if (is_sgr(seq)) out += seq;
        i += n;
        continue;
      }
    }
    const auto ch = decode_first_char(body.substr(i));
    if (!ch) {
      out += body[i];
      ++i;
      continue;
    }
    const int w = base::char_width(ch->code);
    if (ch->code == kVerticalCode && visible) break;  // the old right side
    if (cols + static_cast<std::size_t>(w) > inner) break;
    out += body.substr(i, ch->length);
    cols += static_cast<std::size_t>(w);
    visible = visible || w != 0;
    i += ch->length;
  }
  if (cols < inner) out.append(inner - cols, ' ');
  out += "\x1b[0m\x1b[2m";
  out += kVertical;
  out += "\x1b[0m";
  out += ending;
  return out;
}

}  // namespace

std::optional<DecodedChar> decode_first_char(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
  const auto len = static_cast<utf8proc_ssize_t>(std::min<std::size_t>(bytes.size(), 4));
  utf8proc_int32_t cp = 0;
  const utf8proc_ssize_t n = utf8proc_iterate(p, len, &cp);
  if (n <= 0 || cp < 0) return std::nullopt;
  return DecodedChar{static_cast<char32_t>(cp), static_cast<std::size_t>(n)};
}

std::string visible_line_text(std::string_view line) {
  EscapeWalker walk(line);
  std::string out;
  for (std::size_t i = 0; i < line.size();) {
    if (line[i] == '\x1b') {
      if (const std::size_t n = walk.length_at(i); n != 0) {
        i += n;
        continue;
      }
    }
    if (line[i] == '\r') {
      ++i;
      continue;
    }
    const auto ch = decode_first_char(line.substr(i));
    if (!ch) {
      ++i;
      continue;
    }
    out += line.substr(i, ch->length);
    i += ch->length;
  }
  return out;
}

std::string card_border_line(std::string_view line, std::uint16_t width, std::string_view left,
                             std::string_view right) {
  const auto [body, ending] = split_ending(line);
  std::string out;
  std::string sgr;
  std::size_t i = 0;
  EscapeWalker walk(body);
  while (i < body.size() && body[i] == '\x1b') {
    const std::size_t n = walk.length_at(i);
    if (n == 0) break;
    if (is_sgr(body.substr(i, n))) sgr += body.substr(i, n);
    i += n;
  }
  if (i < body.size()) out = sgr;  // a line of escape sequences only keeps none of them
  out += left;
  for (int k = 0; k < width - 3; ++k) out += kHorizontal;
  out += right;
  out += "\x1b[0m";
  out += ending;
  return out;
}

std::string redraw_card(std::string_view card, std::uint16_t width) {
  std::string out = "\r";
  std::size_t start = 0;
  while (start < card.size()) {
    const std::size_t nl = card.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? card.size() : nl + 1;
    const std::string_view line = card.substr(start, end - start);
    start = end;
    const auto [body, ending] = split_ending(line);
    const std::string text = visible_line_text(body);
    const auto first = decode_first_char(text);
    if (!first) {
      out += line;
    } else if (text.starts_with(kTopLeft)) {
      out += card_border_line(line, width, kTopLeft, kTopRight);
    } else if (text.starts_with(kBottomLeft)) {
      out += card_border_line(line, width, kBottomLeft, kBottomRight);
    } else if (text.starts_with(kVertical)) {
      out += content_line(body, ending, width);
    } else {
      out += line;
    }
  }
  return out;
}

void CodexWelcomeNormalizer::pass(std::string& out, std::string_view run) {
  out += run;
  const std::size_t nl = run.rfind('\n');
  if (nl != std::string_view::npos) {
    clear_line();
    seen_newline_ = true;
    run.remove_prefix(nl + 1);
  }
  const std::size_t room = kMaxLineTracked - line_tracker_.size();
  line_tracker_.append(run.substr(0, room));
}

void CodexWelcomeNormalizer::clear_line() {
  line_tracker_.clear();
  line_settled_ = 0;
  line_search_from_ = 0;
  line_has_text_ = false;
  line_cup_home_.reset();
}

// Reads on from where the last corner left off: the tracker only grows until it is cleared,
// and what its settled bytes say cannot change, so no byte of a line is read once per corner.
void CodexWelcomeNormalizer::settle_line() {
  const std::string_view d = line_tracker_;
  while (!line_has_text_ && line_settled_ < d.size()) {
    const std::size_t i = line_settled_;
    if (d[i] == '\x1b') {
      const std::size_t n = growing_escape_length(d, i, line_search_from_);
      if (n == 0) return;
      const std::string_view seq = d.substr(i, n);
      if (is_cup(seq)) line_cup_home_ = cup_is_home(seq);
      line_settled_ = i + n;
      line_search_from_ = 0;
      continue;
    }
    if (d[i] == '\r') {
      ++line_settled_;
      continue;
    }
    if (decode_first_char(d.substr(i))) {
      line_has_text_ = true;
      return;
    }
    if (d.size() - i < 4) return;  // a character cut off by the tracker's end may yet complete
    ++line_settled_;
  }
}

bool CodexWelcomeNormalizer::card_starts_here() {
  if (line_tracker_.empty()) return seen_newline_;
  settle_line();
  if (line_has_text_) return false;
  std::optional<bool> home = line_cup_home_;
  // What is not settled is a sequence that is not complete yet, whose ESC reads as text, or
  // the few bytes of a cut-off character.
  const std::string_view rest = std::string_view(line_tracker_).substr(line_settled_);
  if (!rest.empty()) {
    if (rest.front() == '\x1b') return false;
    const LineLook look = look_at(rest);
    if (look.text) return false;
    if (look.cup_home) home = look.cup_home;
  }
  return seen_newline_ || home.value_or(false);
}

void CodexWelcomeNormalizer::hold_byte(std::string& out, char b, std::uint16_t width) {
  const std::size_t before = held_card_.size();
  held_card_ += b;
  if (before >= kMaxHeld) {  // never completed: give it up unchanged
    pass(out, held_card_);
    held_card_.clear();
    holding_ = false;
    return;
  }
  if (held_card_.ends_with(kBottomLeft)) held_has_bottom_ = true;
  if (b != '\n' || before < 2 || !held_has_bottom_) return;
  if (held_card_.find("OpenAI Codex") != std::string::npos) {
    out += width < 4 ? held_card_ : redraw_card(held_card_, width);
    ++card_count_;
  } else {
    out += held_card_;
  }
  held_card_.clear();
  clear_line();
  holding_ = false;
  held_has_bottom_ = false;
  seen_newline_ = true;
}

std::optional<CodexWelcomeNormalizer::Clock::time_point> CodexWelcomeNormalizer::give_up_at()
    const {
  if (!holding_ && corner_match_.empty()) return std::nullopt;
  return held_since_ + kHoldLimit;
}

void CodexWelcomeNormalizer::give_up(std::string& out) {
  // Passed on as if it had never been held, so the line it belongs to is tracked as before.
  std::string held = std::move(holding_ ? held_card_ : corner_match_);
  held_card_.clear();
  corner_match_.clear();
  holding_ = false;
  held_has_bottom_ = false;
  pass(out, held);
}

std::string CodexWelcomeNormalizer::take_expired(Clock::time_point now) {
  std::string out;
  if (const auto at = give_up_at(); at && now >= *at) give_up(out);
  return out;
}

std::string CodexWelcomeNormalizer::filter(std::string_view bytes, std::uint16_t width,
                                           Clock::time_point now) {
  if (!enabled_) return std::string(bytes);
  std::string out = take_expired(now);
  now_ = now;
  out.reserve(out.size() + bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (holding_) {
      hold_byte(out, bytes[i], width);
      ++i;
      continue;
    }
    if (corner_match_.empty()) {
      // fast path: everything up to the next possible corner passes
      const void* p = std::memchr(bytes.data() + i, kTopLeft[0], bytes.size() - i);
      const std::size_t e =
          p == nullptr ? bytes.size()
                       : static_cast<std::size_t>(static_cast<const char*>(p) - bytes.data());
      if (e > i) pass(out, bytes.substr(i, e - i));
      i = e;
      if (i >= bytes.size()) break;
    }
    if (corner_match_.empty()) held_since_ = now_;
    corner_match_ += bytes[i];
    ++i;
    while (!corner_match_.empty() && !kTopLeft.starts_with(corner_match_)) {
      pass_byte(out, corner_match_.front());
      corner_match_.erase(0, 1);
    }
    if (corner_match_ == kTopLeft) {
      corner_match_.clear();
      if (card_starts_here()) {
        held_card_.assign(kTopLeft);
        holding_ = true;
        held_has_bottom_ = false;
      } else {
        pass(out, kTopLeft);
      }
    }
  }
  return out;
}

std::string CodexWelcomeNormalizer::take_held() {
  std::string out = std::move(corner_match_);
  out += held_card_;
  corner_match_.clear();
  held_card_.clear();
  holding_ = false;
  held_has_bottom_ = false;
  return out;
}

}  // namespace velomink::relay::local::output_filter
