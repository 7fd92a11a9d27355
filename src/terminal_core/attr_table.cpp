/*
 * Gives each distinct combination of colours and text mode a small id, its position in entries_.
 * An attribute or a screen cell is packed into a 64-bit key, the key is hashed to a slot in an
 * open-addressed array, and the slot holds the id. Cell lookups try a small direct-mapped cache
 * first and fill it after a slow lookup. Interning appends while there is room, peeking leaves the
 * entries alone, and replace() rebuilds the slots and the cache together because both hold ids
 * into the old list.
 */
#include "terminal_core/attr_table.hpp"

#include <algorithm>
#include <array>
#include <bit>

#include "base/random.hpp"
#include "terminal_core/limits.hpp"

namespace velomink::terminal_core {

namespace {

using protocol::CellAttr;
using protocol::TerminalColor;

// A perfect key of a wire attribute: 26 bits per colour (kind and value) and six flag bits.
constexpr std::uint64_t kIndexedKind = 1u << 24;
// The kind sits above the 24 value bits, so indexed colour 0 (0x1000000), RGB black (0x2000000)
// and the default colour (0) keep different keys.
constexpr std::uint64_t kRgbKind = 2u << 24;

std::uint64_t color_key(const TerminalColor& c) {
  if (const auto* i = std::get_if<TerminalColor::Indexed>(&c.value)) return kIndexedKind | i->index;
  if (const auto* rgb = std::get_if<TerminalColor::Rgb>(&c.value)) {
    return kRgbKind | (std::uint64_t{rgb->r} << 16) | (std::uint64_t{rgb->g} << 8) | rgb->b;
  }
  return 0;
}

// Has to agree with the overload above for the colour that wire_color() makes, or a cell and its
// stored attribute would get different keys and the attribute would be added twice.
std::uint64_t color_key(const termplane::Color& c) {
  switch (c.kind) {
    case termplane::ColorKind::idx:
      return kIndexedKind | c.index();
    case termplane::ColorKind::rgb:
      return kRgbKind | (std::uint64_t{c.red()} << 16) | (std::uint64_t{c.green()} << 8) | c.blue();
    case termplane::ColorKind::default_color:
      break;
  }
  return 0;
}

constexpr std::uint64_t kBold = 1;
constexpr std::uint64_t kItalic = 2;
constexpr std::uint64_t kUnderline = 4;
constexpr std::uint64_t kInverse = 8;
constexpr std::uint64_t kStrike = 16;
constexpr std::uint64_t kDim = 32;

std::uint64_t attr_key(const CellAttr& a) {
  std::uint64_t flags = (a.bold ? kBold : 0u) | (a.italic ? kItalic : 0) |
                        (a.underline ? kUnderline : 0) | (a.inverse ? kInverse : 0) |
                        (a.strikethrough ? kStrike : 0) | (a.dim ? kDim : 0);
  // Foreground in bits 0 to 25, background in 26 to 51, flags from 52 to 57; bit 63 stays clear
  // for kUsed. Bold on indexed foreground 1 over the default background gives 0x0010000001000001.
  return color_key(a.fg) | (color_key(a.bg) << 26) | (flags << 52);
}

std::uint64_t cell_key(const termplane::Cell& c) {
  const std::uint8_t m = c.text_mode();
  namespace tm = termplane::text_mode;
  // No strikethrough bit here, matching cell_attr_of(), which sets that flag to false.
  std::uint64_t flags = ((m & tm::bold) ? kBold : 0) | ((m & tm::italic) ? kItalic : 0) |
                        ((m & tm::underline) ? kUnderline : 0) |
                        ((m & tm::inverse) ? kInverse : 0) | ((m & tm::dim) ? kDim : 0);
  return color_key(c.fg()) | (color_key(c.bg()) << 26) | (flags << 52);
}

TerminalColor wire_color(const termplane::Color& c) {
  switch (c.kind) {
    case termplane::ColorKind::idx:
      return TerminalColor::indexed(c.index());
    case termplane::ColorKind::rgb:
      return TerminalColor::rgb(c.red(), c.green(), c.blue());
    case termplane::ColorKind::default_color:
      break;
  }
  return TerminalColor::default_color();
}

// Per-process random keys, so that a child cannot pick attributes that collide in the index.
std::array<std::uint64_t, 2> hash_keys() {
  std::array<std::uint8_t, 16> raw{};
  // These constants stay in use when fill_random() fails: lookups still work, but the hash is then
  // the same in every process.
  std::array<std::uint64_t, 2> k{0x9e3779b97f4a7c15ULL, 0xbf58476d1ce4e5b9ULL};
  if (base::fill_random(raw)) {
    for (std::size_t i = 0; i < 8; ++i) {
      k[0] ^= std::uint64_t{raw[i]} << (8 * i);
      k[1] ^= std::uint64_t{raw[8 + i]} << (8 * i);
    }
  }
  // An odd multiplier is invertible modulo 2^64, so two different keys cannot become equal in the
  // multiplication.
  k[1] |= 1;
  return k;
}

}  // namespace

CellAttr cell_attr_of(const termplane::Cell& cell) {
  CellAttr a;
  a.fg = wire_color(cell.fg());
  a.bg = wire_color(cell.bg());
  a.bold = cell.bold();
  a.dim = cell.dim();
  a.italic = cell.italic();
  a.underline = cell.underline();
  a.inverse = cell.inverse();
  a.strikethrough = false;
  return a;
}

namespace {
// A keyed mix of an attribute key (the keys are per process, so that a child cannot pick
// attributes that collide in the index).
std::size_t keyed_hash(std::uint64_t key) {
  // Drawn once, on the first call. The keys must not change while a table has filled slots, since
  // a lookup would then start probing elsewhere.
  static const std::array<std::uint64_t, 2> k = hash_keys();
  std::uint64_t h = (key ^ k[0]) * k[1];
  // The shifts fold high bits downwards, because slot_of() uses only the low bits of the result.
  h ^= h >> 29;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 32;
  return static_cast<std::size_t>(h);
}
}  // namespace

AttrTable::AttrTable() {
  replace({CellAttr{}});
}

bool AttrTable::full() const {
  return entries_.size() >= kMaxAttrEntries;
}

void AttrTable::replace(std::vector<CellAttr> entries) {
  entries_ = std::move(entries);
  const std::size_t most = std::max<std::size_t>(entries_.size(), kMaxAttrEntries);
  // The size is a power of two so that slot_of() can mask instead of divide, and at least half the
  // slots stay empty so that its probe ends. 4096 entries get 8192 slots.
  slots_.assign(std::bit_ceil(2 * most), Slot{});
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const std::uint64_t key = attr_key(entries_[i]);
    Slot& s = slots_[slot_of(key)];
    // With duplicate entries the first keeps the slot, so lookups give the lowest id; the later
    // ones stay in entries_ to keep the positions.
    if (s.key == 0) s = Slot{key | kUsed, static_cast<std::uint32_t>(i)};
  }
  // The cache starts with the default attribute, which is always entry 0.
  cache_.fill(CacheEntry{});
  cache_[cache_slot(0, 0)] = CacheEntry{0, 0, 0, true};
}

std::size_t AttrTable::slot_of(std::uint64_t key) const {
  const std::size_t mask = slots_.size() - 1;
  // The default attribute has key 0, which also marks an empty slot; the top bit tells them apart.
  const std::uint64_t want = key | kUsed;
  for (std::size_t i = keyed_hash(key) & mask;; i = (i + 1) & mask) {
    const std::uint64_t k = slots_[i].key;
    if (k == want || k == 0) return i;
  }
}

std::uint32_t AttrTable::intern_key(std::uint64_t key, const CellAttr* attr,
                                    const termplane::Cell* cell) {
  Slot& s = slots_[slot_of(key)];
  if (s.key != 0) return s.id;
  // Tested after the lookup, so attributes already in the table keep their ids when it is full.
  if (full()) return 0;
  const auto id = static_cast<std::uint32_t>(entries_.size());
  // Callers pass exactly one of the two pointers; a cell is converted only when its attribute is
  // new.
  entries_.push_back(attr != nullptr ? *attr : cell_attr_of(*cell));
  // The reference is still valid here: push_back may move entries_, but slots_ is resized only in
  // replace().
  s = Slot{key | kUsed, id};
  return id;
}

std::uint32_t AttrTable::intern(const CellAttr& attr) {
  return intern_key(attr_key(attr), &attr, nullptr);
}

std::uint32_t AttrTable::intern_cell(const termplane::Cell& cell) {
  if (const CacheEntry* e = cached(cell)) return e->id;
  return intern_cell_slow(cell);
}

std::optional<std::uint32_t> AttrTable::peek_cell(const termplane::Cell& cell) const {
  if (const CacheEntry* e = cached(cell)) return e->id;
  return peek_cell_slow(cell);
}

std::uint32_t AttrTable::intern_cell_slow(const termplane::Cell& cell) {
  const std::uint64_t key = cell_key(cell);
  const std::uint32_t id = intern_key(key, nullptr, &cell);
  // A cell mapped to 0 because the table is full is cached too: while the table is full
  // nothing is added, and the compaction that makes room replaces the table and the cache.
  remember(cell, id);
  return id;
}

std::optional<std::uint32_t> AttrTable::peek_cell_slow(const termplane::Cell& cell) const {
  const Slot& s = slots_[slot_of(cell_key(cell))];
  if (s.key != 0) {
    remember(cell, s.id);
    return s.id;
  }
  if (full()) {
    remember(cell, 0);
    return 0;
  }
  // Not cached: a later intern_cell() may append this attribute and give it an id.
  return std::nullopt;
}

}  // namespace velomink::terminal_core
