#pragma once
// One screen cell: a fixed 32-byte value. The text of a cell is one base character plus the
// combining characters drawn onto it, at most 22 bytes of UTF-8, kept inline.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace velomink::termplane {

enum class ColorKind : std::uint8_t { default_color, idx, rgb };

struct Color {
  ColorKind kind = ColorKind::default_color;
  std::uint8_t a = 0;  // palette index, or red
  std::uint8_t b = 0;  // green
  std::uint8_t c = 0;  // blue

  static constexpr Color indexed(std::uint8_t i) { return {ColorKind::idx, i, 0, 0}; }
  static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t bl) {
    return {ColorKind::rgb, r, g, bl};
  }
  [[nodiscard]] constexpr bool is_default() const { return kind == ColorKind::default_color; }
  [[nodiscard]] constexpr std::uint8_t index() const { return a; }
  [[nodiscard]] constexpr std::uint8_t red() const { return a; }
  [[nodiscard]] constexpr std::uint8_t green() const { return b; }
  [[nodiscard]] constexpr std::uint8_t blue() const { return c; }
  constexpr bool operator==(const Color&) const = default;
};

// Text-mode bits of a cell and of the drawing attributes.
namespace text_mode {
inline constexpr std::uint8_t bold = 1u << 0;
inline constexpr std::uint8_t dim = 1u << 1;
inline constexpr std::uint8_t italic = 1u << 2;
inline constexpr std::uint8_t underline = 1u << 3;
inline constexpr std::uint8_t inverse = 1u << 4;
}  // namespace text_mode

// Drawing attributes: what printed and erased cells take.
struct Attrs {
  Color fg;
  Color bg;
  std::uint8_t mode = 0;
  constexpr bool operator==(const Attrs&) const = default;
};

class Cell {
 public:
  static constexpr std::size_t kMaxContents = 22;

  constexpr Cell() = default;

  // Empty cell with the given attributes.
  static Cell blank(const Attrs& a) {
    Cell c;
    c.set_attrs(a);
    return c;
  }
  // One printable ASCII character.
  static Cell ascii(char ch, const Attrs& a) {
    Cell c = blank(a);
    c.contents_[0] = ch;
    c.bits_ = 1;
    return c;
  }
  // A character given as UTF-8 bytes (1-4); `wide` marks a double-width character.
  static Cell glyph(std::string_view utf8, bool wide, const Attrs& a) {
    Cell c = blank(a);
    std::memcpy(c.contents_.data(), utf8.data(), utf8.size());
    c.bits_ = static_cast<std::uint8_t>(utf8.size() | (wide ? kWide : 0));
    return c;
  }
  // Right half of a wide character: no contents, default colours, no text mode.
  static Cell continuation() {
    Cell c;
    c.bits_ = kContinuation;
    return c;
  }

  [[nodiscard]] std::string_view contents() const { return {contents_.data(), len()}; }
  [[nodiscard]] std::size_t len() const { return bits_ & kLenMask; }
  [[nodiscard]] bool has_contents() const { return len() != 0; }
  [[nodiscard]] bool is_wide() const { return (bits_ & kWide) != 0; }
  [[nodiscard]] bool is_wide_continuation() const { return (bits_ & kContinuation) != 0; }
  // Either half of a wide character.
  [[nodiscard]] bool is_wide_part() const { return (bits_ & (kWide | kContinuation)) != 0; }
  // One printable ASCII character (0x20-0x7E), narrow: most cells of most screens.
  [[nodiscard]] bool is_plain_ascii() const {
    return bits_ == 1 && static_cast<unsigned char>(contents_[0] - 0x20) < 0x5F;
  }
  [[nodiscard]] char first_byte() const { return contents_[0]; }
  // No contents and neither half of a wide character: shown as one blank column.
  [[nodiscard]] bool is_empty_narrow() const { return bits_ == 0; }
  // Whether text mode and both colours are those of `other`.
  [[nodiscard]] bool same_attrs(const Cell& other) const {
    return mode_ == other.mode_ &&
           (std::bit_cast<std::uint64_t>(std::array<Color, 2>{fg_, bg_}) ==
            std::bit_cast<std::uint64_t>(std::array<Color, 2>{other.fg_, other.bg_}));
  }
  [[nodiscard]] const Color& fg() const { return fg_; }
  [[nodiscard]] const Color& bg() const { return bg_; }
  [[nodiscard]] std::uint8_t text_mode() const { return mode_; }
  [[nodiscard]] bool bold() const { return (mode_ & text_mode::bold) != 0; }
  [[nodiscard]] bool dim() const { return (mode_ & text_mode::dim) != 0; }
  [[nodiscard]] bool italic() const { return (mode_ & text_mode::italic) != 0; }
  [[nodiscard]] bool underline() const { return (mode_ & text_mode::underline) != 0; }
  [[nodiscard]] bool inverse() const { return (mode_ & text_mode::inverse) != 0; }
  [[nodiscard]] Attrs attrs() const { return {fg_, bg_, mode_}; }
  // The default cell: no contents, no flags, default colours, no text mode. Contents past
  // len() are zero, so only the bytes after the contents need a look.
  [[nodiscard]] bool is_default() const {
    return (bits_ | mode_) == 0 &&
           (std::bit_cast<std::uint32_t>(fg_) | std::bit_cast<std::uint32_t>(bg_)) == 0;
  }

  // Drops contents and both wide flags; colours and text mode stay.
  void make_empty() {
    contents_.fill(0);
    bits_ = 0;
  }
  void set_attrs(const Attrs& a) {
    fg_ = a.fg;
    bg_ = a.bg;
    mode_ = a.mode;
  }
  // Replaces the contents (at most kMaxContents bytes; the flags stay).
  void set_contents(std::string_view utf8) {
    contents_.fill(0);
    std::memcpy(contents_.data(), utf8.data(), utf8.size());
    bits_ = static_cast<std::uint8_t>((bits_ & ~kLenMask) | utf8.size());
  }
  // Appends bytes when they fit; returns whether they did.
  bool append(std::string_view utf8) {
    const std::size_t n = len();
    if (n + utf8.size() > kMaxContents) return false;
    std::memcpy(contents_.data() + n, utf8.data(), utf8.size());
    bits_ = static_cast<std::uint8_t>((bits_ & ~kLenMask) | (n + utf8.size()));
    return true;
  }

  // Equal when length, flags, text mode, colours and the used content bytes are equal.
  friend bool operator==(const Cell& x, const Cell& y) {
    return x.bits_ == y.bits_ && x.mode_ == y.mode_ && x.fg_ == y.fg_ && x.bg_ == y.bg_ &&
           std::memcmp(x.contents_.data(), y.contents_.data(), x.len()) == 0;
  }

 private:
  static constexpr std::uint8_t kLenMask = 0x1F;
  static constexpr std::uint8_t kWide = 1u << 5;
  static constexpr std::uint8_t kContinuation = 1u << 6;

  std::array<char, kMaxContents> contents_{};  // bytes past len() are zero
  std::uint8_t bits_ = 0;                      // len (5 bits), wide, continuation
  std::uint8_t mode_ = 0;
  Color fg_;
  Color bg_;
};
static_assert(sizeof(Cell) == 32);

// Bulk writes. A cell is copied through plain 64-bit words: building a 32-byte cell from byte
// fields and then storing it makes the compiler bounce it through the stack on every cell.
namespace cell_ops {

using Words = std::array<std::uint64_t, 4>;

inline Words words_of(const Cell& c) {
  Words w;
  std::memcpy(w.data(), &c, sizeof w);
  return w;
}

// Fills [first, last) with `value`.
inline void fill(Cell* first, Cell* last, const Cell& value) {
  const Words w = words_of(value);
  for (; first != last; ++first) std::memcpy(static_cast<void*>(first), w.data(), sizeof w);
}

// Writes printable ASCII characters with fixed attributes.
class AsciiStamp {
 public:
  explicit AsciiStamp(const Attrs& a) : w_(words_of(Cell::ascii(' ', a))) {}
  void put(Cell& dst, char ch) const {
    // The first word holds the character in its first byte, the rest of the contents is zero.
    const std::uint64_t byte = static_cast<unsigned char>(ch);
    const std::uint64_t head = std::endian::native == std::endian::little ? byte : byte << 56;
    std::memcpy(static_cast<void*>(&dst), &head, sizeof head);
    std::memcpy(reinterpret_cast<char*>(&dst) + 8, w_.data() + 1, 24);
  }

 private:
  Words w_;
};

}  // namespace cell_ops
static_assert(sizeof(Color) == 4);

}  // namespace velomink::termplane
