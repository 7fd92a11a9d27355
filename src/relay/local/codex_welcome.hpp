#pragma once
// The codex agent opens with a welcome card drawn for the width it was started with; on a
// mirror of another width that card breaks into a jumble of lines. The normaliser recognises
// the card, holds it until it is complete and redraws it one column narrower than the PTY; a
// card that does not complete within half a second goes out as it came.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velomink::relay::local::output_filter {

class CodexWelcomeNormalizer {
 public:
  static constexpr std::size_t kMaxHeld = 32 * 1024;
  static constexpr std::size_t kMaxLineTracked = 4096;

  using Clock = std::chrono::steady_clock;
  // A card whose closing corner has not come this long after its opening one is given up:
  // output that merely starts a line with a rounded corner is never hidden for longer.
  static constexpr std::chrono::milliseconds kHoldLimit{500};

  explicit CodexWelcomeNormalizer(bool enabled) : enabled_(enabled) {}

  // The bytes to pass on; `width` is the PTY's current column count, `now` the time of the
  // read (a hold whose time is up is given up first).
  std::string filter(std::string_view bytes, std::uint16_t width,
                     Clock::time_point now = Clock::now());

  // When what is held (a card, or the start of its corner) is to be given up; nothing when
  // nothing is held.
  [[nodiscard]] std::optional<Clock::time_point> give_up_at() const;
  // What is held, unchanged, once `now` has reached give_up_at(); nothing before.
  std::string take_expired(Clock::time_point now);

  // Cards redrawn (or found too narrow to redraw) since the last call.
  std::uint64_t take_card_count() { return std::exchange(card_count_, 0); }
  [[nodiscard]] std::uint64_t card_count() const { return card_count_; }

  // At the end of the output: whatever is still held, unchanged; the normaliser is emptied.
  std::string take_held();

 private:
  void pass(std::string& out, std::string_view run);
  void pass_byte(std::string& out, char b) { pass(out, std::string_view(&b, 1)); }
  [[nodiscard]] bool card_starts_here();
  void settle_line();
  void clear_line();
  void hold_byte(std::string& out, char b, std::uint16_t width);

  void give_up(std::string& out);

  bool enabled_;
  Clock::time_point now_{};
  Clock::time_point held_since_{};  // when the corner of what is held began
  std::string corner_match_;
  bool holding_ = false;
  bool held_has_bottom_ = false;
  std::string held_card_;
  std::string line_tracker_;
  // What the tracker's first `line_settled_` bytes say, which bytes added later cannot change:
  // whether they hold text, and where their last cursor-position sequence went.
  std::size_t line_settled_ = 0;
  std::size_t line_search_from_ = 0;  // where the search for the end of the next sequence goes on
  bool line_has_text_ = false;
  std::optional<bool> line_cup_home_;
  bool seen_newline_ = false;
  std::uint64_t card_count_ = 0;
};

// The line's text: escape sequences, carriage returns and invalid UTF-8 left out.
std::string visible_line_text(std::string_view line);

// A border rebuilt W - 1 columns wide: the line's leading SGR sequences, the left corner, W - 3
// horizontal lines, the right corner, ESC "[0m" and the line's ending.
std::string card_border_line(std::string_view line, std::uint16_t width, std::string_view left,
                             std::string_view right);

// The card redrawn at `width` (at least 4).
std::string redraw_card(std::string_view card, std::uint16_t width);

struct DecodedChar {
  char32_t code = 0;
  std::size_t length = 0;
};
// The first UTF-8 character of `bytes`, when they begin with a complete valid one.
std::optional<DecodedChar> decode_first_char(std::string_view bytes);

}  // namespace velomink::relay::local::output_filter
