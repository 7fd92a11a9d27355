#pragma once
// Terminal input bytes to key events: characters (UTF-8), control keys, the escape sequences
// of arrows and editing keys (CSI and SS3 forms, with modifiers), focus reports (ignored) and
// bracketed paste as one event. A lone ESC is a key only once the caller has waited a short
// while with no further byte (`flush_pending`), since it also starts every sequence.

#include <chrono>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velomink::tui {

enum class Key {
  Char,
  Enter,
  Esc,
  Backspace,
  Tab,
  BackTab,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  Delete,
  Function
};

struct KeyEvent {
  Key key = Key::Char;
  char32_t ch = 0;  // the character of Key::Char, the number of Key::Function
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool operator==(const KeyEvent&) const = default;

  [[nodiscard]] bool is_char(char32_t c) const { return key == Key::Char && ch == c; }
  [[nodiscard]] bool is_ctrl_c() const {
    return key == Key::Char && ctrl && (ch == U'c' || ch == U'C');
  }
};

struct PasteEvent {
  std::string text;
  bool operator==(const PasteEvent&) const = default;
};

// Anything else the terminal reports (focus changes, unknown sequences): ignored by the screens.
struct OtherEvent {
  bool operator==(const OtherEvent&) const = default;
};

using Event = std::variant<KeyEvent, PasteEvent, OtherEvent>;

// How long a lone ESC waits for the rest of a sequence.
inline constexpr std::chrono::milliseconds kEscapeWait{50};

class KeyReader {
 public:
  // Decodes `bytes` after whatever was left over; complete events are appended to `out`.
  void feed(std::string_view bytes, std::vector<Event>& out);
  // Whether bytes wait for the rest of a sequence or character.
  [[nodiscard]] bool pending() const { return !pending_.empty(); }
  // No further byte came within the wait: a pending ESC becomes the Esc key and what follows
  // it is read as plain keys. An unfinished paste keeps waiting.
  void flush_pending(std::vector<Event>& out);

 private:
  // Decodes one event at the start of `s`: bytes used, or 0 when `s` is an unfinished start.
  std::size_t decode_one(std::string_view s, bool final, std::vector<Event>& out);
  std::string pending_;
  bool in_paste_ = false;
  std::string paste_;
};

}  // namespace velomink::tui
