// The attribute table's index and its one-entry cache of the last screen attribute.

#include "terminal_core/attr_table.hpp"

#include <gtest/gtest.h>

#include "terminal_core/limits.hpp"

namespace velomink::terminal_core {
namespace {

using protocol::CellAttr;
using protocol::TerminalColor;
using termplane::Attrs;
using termplane::Cell;
using termplane::Color;

// The i-th of many distinct screen attributes (true-colour foregrounds, every fourth bold).
Attrs nth_attrs(std::uint32_t i) {
  return Attrs{Color::rgb(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 9),
               Color{}, static_cast<std::uint8_t>(i % 4 == 0 ? termplane::text_mode::bold : 0)};
}

TEST(AttrTable, EveryEntryIsFoundAgainByItsAttributeAndItsCells) {
  AttrTable table;
  for (std::uint32_t i = 1; i < kMaxAttrEntries; ++i) {
    ASSERT_EQ(table.intern_cell(Cell::ascii('x', nth_attrs(i))), i);
  }
  ASSERT_TRUE(table.full());
  // Looked up in another order, by wire value and by cell, interleaved so the cache cannot
  // answer: every id comes back, nothing is added.
  for (std::uint32_t i = kMaxAttrEntries - 1; i >= 1; --i) {
    const Cell cell = Cell::blank(nth_attrs(i));
    EXPECT_EQ(table.peek_cell(cell), i);
    EXPECT_EQ(table.intern(cell_attr_of(cell)), i);
    EXPECT_EQ(table.intern_cell(Cell::ascii('y', Attrs{})), 0u);
    EXPECT_EQ(table.intern_cell(cell), i);
  }
  EXPECT_EQ(table.size(), kMaxAttrEntries);
  EXPECT_EQ(table.entries()[7], cell_attr_of(Cell::blank(nth_attrs(7))));
}

TEST(AttrTable, AttributeLeftOutOfAFullTableGetsAnEntryOnceThereIsRoom) {
  AttrTable table;
  for (std::uint32_t i = 1; i < kMaxAttrEntries; ++i) table.intern_cell(Cell::blank(nth_attrs(i)));
  const Cell late = Cell::ascii('z', Attrs{Color::indexed(3), Color::indexed(4), 0});
  // Asked twice in a row: the second answer may come from the cache.
  EXPECT_EQ(table.intern_cell(late), 0u);
  EXPECT_EQ(table.intern_cell(late), 0u);
  EXPECT_EQ(table.peek_cell(late), 0u);

  // A compaction keeps a few entries; the late attribute now gets its own.
  std::vector<CellAttr> kept(table.entries().begin(), table.entries().begin() + 5);
  table.replace(kept);
  EXPECT_EQ(table.peek_cell(late), std::nullopt);
  EXPECT_EQ(table.intern_cell(late), 5u);
  EXPECT_EQ(table.entries()[5], cell_attr_of(late));
  // Entries the compaction kept keep their ids, the dropped ones are new again.
  EXPECT_EQ(table.intern_cell(Cell::blank(nth_attrs(3))), 3u);
  EXPECT_EQ(table.intern_cell(Cell::blank(nth_attrs(4000))), 6u);
}

TEST(AttrTable, WireAttributesAndScreenCellsShareEntries) {
  AttrTable table;
  const CellAttr wire{TerminalColor::indexed(2), TerminalColor::rgb(1, 2, 3), true, false, true};
  const std::uint32_t id = table.intern(wire);
  EXPECT_EQ(id, 1u);
  const Cell cell =
      Cell::ascii('a', Attrs{Color::indexed(2), Color::rgb(1, 2, 3),
                             termplane::text_mode::bold | termplane::text_mode::underline});
  ASSERT_EQ(cell_attr_of(cell), wire);
  EXPECT_EQ(table.intern_cell(cell), id);
  // The default attribute is entry 0, whichever way it is asked for.
  EXPECT_EQ(table.intern(CellAttr{}), 0u);
  EXPECT_EQ(table.intern_cell(Cell{}), 0u);
  EXPECT_EQ(table.size(), 2u);
}

}  // namespace
}  // namespace velomink::terminal_core
