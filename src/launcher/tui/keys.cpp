/*
 * Turns a stream of terminal bytes, cut at arbitrary points, into events. `feed` appends to
 * `pending_` and calls `decode_one` until the bytes run out or it returns 0 for an unfinished
 * start, which stays for the next call. A paste start marker switches `in_paste_` on, and from
 * then on bytes gather in `paste_` undecoded until the end marker. When the caller's wait runs
 * out, `flush_pending` decodes the leftovers with `final` set, which forces an answer where
 * `decode_one` would otherwise ask for more.
 */
#include "launcher/tui/keys.hpp"

#include <charconv>
#include "base/utf8.hpp"

namespace velomink::tui {

namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
constexpr std::size_t kMaxSequence = 64;

KeyEvent key(Key k) {
  return KeyEvent{.key = k};
}

// The modifier parameter of CSI sequences: 1 + (shift 1, alt 2, ctrl 4).
void apply_modifier(KeyEvent& e, int param) {
  // 0 (absent or unreadable) and 1 both mean no modifier. A parameter of 6 gives bits 5, which is
  // shift and ctrl.
  if (param < 2) return;
  const int bits = param - 1;
  e.shift = (bits & 1) != 0;
  e.alt = (bits & 2) != 0;
  e.ctrl = (bits & 4) != 0;
}

// Splits at semicolons: "1;5" gives {1, 5}. An empty or non-numeric field gives 0, so the result
// has at least one element even for an empty string.
std::vector<int> params_of(std::string_view s) {
  std::vector<int> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    auto end = s.find(';', start);
    if (end == std::string_view::npos) end = s.size();
    int v = 0;
    std::from_chars(s.data() + start, s.data() + end, v);
    out.push_back(v);
    start = end + 1;
  }
  return out;
}

Event csi_event(std::string_view params, char final) {
  const auto p = params_of(params);
  KeyEvent e;
  switch (final) {
    case 'A':
      e = key(Key::Up);
      break;
    case 'B':
      e = key(Key::Down);
      break;
    case 'C':
      e = key(Key::Right);
      break;
    case 'D':
      e = key(Key::Left);
      break;
    case 'H':
      e = key(Key::Home);
      break;
    case 'F':
      e = key(Key::End);
      break;
    case 'Z':
      return KeyEvent{.key = Key::BackTab, .shift = true};
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      // The four final bytes are consecutive letters, so 'P' gives 1 and 'S' gives 4.
      e = KeyEvent{.key = Key::Function, .ch = static_cast<char32_t>(1 + final - 'P')};
      break;
    case '~':
      switch (p.empty() ? 0 : p[0]) {
        case 1:
        case 7:
          e = key(Key::Home);
          break;
        case 2:
          e = key(Key::Insert);
          break;
        case 3:
          e = key(Key::Delete);
          break;
        case 4:
        case 8:
          e = key(Key::End);
          break;
        case 5:
          e = key(Key::PageUp);
          break;
        case 6:
          e = key(Key::PageDown);
          break;
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
          // The codes skip 16 and 22, so the offset grows by one after each gap: 15 - 10 = 5, 17 -
          // 11 = 6, 21 - 11 = 10, 23 - 12 = 11.
          e = KeyEvent{.key = Key::Function, .ch = static_cast<char32_t>(p[0] - 10 - (p[0] > 15))};
          break;
        case 17:
        case 18:
        case 19:
        case 20:
        case 21:
          e = KeyEvent{.key = Key::Function, .ch = static_cast<char32_t>(p[0] - 11)};
          break;
        case 23:
        case 24:
          e = KeyEvent{.key = Key::Function, .ch = static_cast<char32_t>(p[0] - 12)};
          break;
        default:
          return OtherEvent{};
      }
      break;
    default:
      return OtherEvent{};  // focus reports, mouse, cursor reports, ...
  }
  // The modifier is the second parameter: "1;5" before 'A' is ctrl with Up. BackTab has returned
  // already with its shift set.
  if (p.size() >= 2) apply_modifier(e, p[1]);
  return e;
}

// A byte that is not part of an escape sequence.
KeyEvent byte_key(unsigned char b) {
  // These cases come before the control letter range below, which also covers Tab, Enter and 0x08.
  switch (b) {
    case '\r':
    case '\n':
      return key(Key::Enter);
    case '\t':
      return key(Key::Tab);
    case 0x7F:
    case 0x08:
      return key(Key::Backspace);
    case 0x00:
      return KeyEvent{.key = Key::Char, .ch = U' ', .ctrl = true};
    default:
      break;
  }
  // Byte 0x03 becomes 'c' with ctrl, the form `is_ctrl_c` looks for.
  if (b >= 0x01 && b <= 0x1A)
    return KeyEvent{.key = Key::Char, .ch = static_cast<char32_t>(b - 1 + 'a'), .ctrl = true};
  if (b >= 0x1C && b <= 0x1F)
    return KeyEvent{.key = Key::Char, .ch = static_cast<char32_t>(b - 0x1C + '4'), .ctrl = true};
  return KeyEvent{.key = Key::Char, .ch = b};
}

// The length of the UTF-8 character that starts with `lead` (1 for a stray byte).
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  // 0xC0 and 0xC1 could only start overlong forms, so they count as stray bytes, like a
  // continuation byte without a lead.
  if (lead >= 0xC2) return 2;
  return 1;
}

}  // namespace

// `s` must not be empty. With `final` set the result is at least 1, and the loop in
// `flush_pending` relies on that to end.
std::size_t KeyReader::decode_one(std::string_view s, bool final, std::vector<Event>& out) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == 0x1B) {
    if (s.size() == 1) {
      if (!final) return 0;
      out.emplace_back(key(Key::Esc));
      return 1;
    }
    const char b1 = s[1];
    if (b1 == '[') {
      std::size_t i = 2;
      while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7E)) ++i;
      if (i > kMaxSequence) {
        // No key sequence is this long: drop it rather than hold input back for ever.
        out.emplace_back(OtherEvent{});
        return i;
      }
      if (i == s.size()) {
        // Sequences may arrive in pieces, so the ESC is not yet a key. On a flush, ESC followed by
        // "[1" becomes Esc, '[' and '1'.
        if (!final) return 0;
        out.emplace_back(key(Key::Esc));  // not a sequence after all: ESC, then plain keys
        return 1;
      }
      const std::string_view params = s.substr(2, i - 2);
      // The marker yields no event of its own; `feed` sees the flag on its next pass and stops
      // decoding keys.
      if (s.substr(0, i + 1) == kPasteStart) {
        in_paste_ = true;
        paste_.clear();
      } else {
        out.push_back(csi_event(params, s[i]));
      }
      return i + 1;
    }
    if (b1 == 'O') {
      if (s.size() == 2) {
        if (!final) return 0;
        out.emplace_back(KeyEvent{.key = Key::Char, .ch = U'O', .alt = true});
        return 2;
      }
      // The SS3 form has no parameters, so it shares the letter table and gets no modifier.
      out.push_back(csi_event({}, s[2]));
      return 3;
    }
    // Only the first ESC is used up, so ESC ESC [ A reads as Esc and then Up. This also keeps the
    // recursion below to a single level.
    if (b1 == 0x1B) {
      out.emplace_back(key(Key::Esc));
      return 1;
    }
    // ESC before a key: that key with Alt.
    std::vector<Event> inner;
    const std::size_t used = decode_one(s.substr(1), final, inner);
    // The key after ESC is itself unfinished, such as the first byte of a UTF-8 character, so the
    // ESC must stay pending with it.
    if (used == 0) return 0;
    for (auto& e : inner) {
      if (auto* k = std::get_if<KeyEvent>(&e)) k->alt = true;
      out.push_back(std::move(e));
    }
    return used + 1;
  }
  if (b0 < 0x80) {
    out.emplace_back(byte_key(b0));
    return 1;
  }
  const std::size_t len = utf8_length(b0);
  if (s.size() < len && !final) {
    // Wait for the rest unless what came already cannot start a character.
    bool valid = true;
    // E2 82 may still become a three-byte character and waits; E2 41 cannot, and is decoded at
    // once.
    for (std::size_t i = 1; i < s.size(); ++i)
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) valid = false;
    if (valid) return 0;
  }
  std::size_t i = 0;
  const char32_t c = base::decode_utf8_next(s, i);
  out.emplace_back(KeyEvent{.key = Key::Char, .ch = c});
  return i;
}

void KeyReader::feed(std::string_view bytes, std::vector<Event>& out) {
  pending_.append(bytes);
  std::size_t pos = 0;
  while (pos < pending_.size()) {
    if (in_paste_) {
      const auto end = pending_.find(kPasteEnd, pos);
      if (end == std::string::npos) {
        // Keep a tail that may be the start of the end marker.
        std::size_t keep = 0;
        // Looks for the longest tail that begins the end marker. If the data ends in "ab", ESC,
        // "[20", then "ab" joins the paste and the last four bytes stay pending, so a marker split
        // across reads is still found.
        for (std::size_t k = std::min(kPasteEnd.size() - 1, pending_.size() - pos); k > 0; --k)
          if (kPasteEnd.starts_with(std::string_view(pending_).substr(pending_.size() - k))) {
            keep = k;
            break;
          }
        paste_.append(pending_, pos, pending_.size() - pos - keep);
        pos = pending_.size() - keep;
        break;
      }
      paste_.append(pending_, pos, end - pos);
      out.emplace_back(PasteEvent{std::move(paste_)});
      // A moved-from string has an unspecified value, so it is emptied explicitly before the next
      // paste.
      paste_.clear();
      in_paste_ = false;
      pos = end + kPasteEnd.size();
      continue;
    }
    const std::size_t used = decode_one(std::string_view(pending_).substr(pos), false, out);
    if (used == 0) break;
    pos += used;
  }
  // Erased once after the loop, since `pos` indexes into `pending_` throughout; what remains is an
  // unfinished start or a possible marker tail.
  pending_.erase(0, pos);
}

void KeyReader::flush_pending(std::vector<Event>& out) {
  // Flushing here would read a partly received end marker as keys.
  if (in_paste_) return;
  std::size_t pos = 0;
  while (pos < pending_.size())
    pos += decode_one(std::string_view(pending_).substr(pos), true, out);
  pending_.clear();
}

}  // namespace velomink::tui
