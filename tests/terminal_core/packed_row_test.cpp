// Packed rows: the stores' form of a wire row must give the row back unchanged, and its size
// must be the record counter's.

#include <gtest/gtest.h>

#include <random>

#include "protocol/terminal/encoded_len.hpp"
#include "terminal_core/packed_row.hpp"

namespace velomink::terminal_core {
namespace {

using protocol::CellRun;
using protocol::TerminalCell;
using protocol::TerminalRow;

TerminalRow random_row(std::mt19937_64& rng) {
  const auto below = [&rng](std::uint64_t n) { return rng() % n; };
  static const char* texts[] = {"",
                                " ",
                                "a",
                                "~",
                                "\x7f",
                                "\x01",
                                "\xc3\xa9",
                                "e\xcc\x81",
                                "\xe4\xb8\xad",
                                "\xf0\x9f\x99\x82"};
  const std::uint64_t line_ids[] = {0, 1, 127, 128, 65535, 1ull << 40, ~0ull};
  TerminalRow row{line_ids[below(7)], below(2) == 0, {}};
  const std::uint32_t attrs[] = {0, 1, 127, 128, 255, 4095, 65536, 0xffffffffu};
  for (std::uint64_t r = 0, n = below(5); r < n; ++r) {
    CellRun run{attrs[below(8)], {}};
    for (std::uint64_t c = 0, m = below(40); c < m; ++c) {
      std::string text = below(20) == 0 ? std::string(below(300), 'x') : texts[below(10)];
      const std::uint8_t widths[] = {0, 1, 2, 255};
      run.cells.push_back(TerminalCell{std::move(text), widths[below(4)]});
    }
    row.cells.push_back(std::move(run));
  }
  return row;
}

TEST(PackedRow, RoundTripAndCounterSize) {
  std::mt19937_64 rng(20240601);
  for (int i = 0; i < 400; ++i) {
    const TerminalRow row = random_row(rng);
    const PackedRow packed = PackedRow::pack(row);
    ASSERT_EQ(packed.unpack(), row) << i;
    EXPECT_EQ(packed.encoded_len(), protocol::terminal_row_v2_encoded_len(row)) << i;
    std::uint64_t cells = 0;
    for (const auto& run : row.cells) cells += run.cells.size();
    EXPECT_EQ(packed.cell_count(), cells);
    EXPECT_EQ(packed.has_runs(), !row.cells.empty());
  }
}

TEST(PackedRow, PlainCellsInBulkPackAsOneByOne) {
  // Plain characters handed over in pieces, between cells of other kinds, give the bytes and
  // size of the same row packed cell by cell.
  TerminalRow row{77, false, {CellRun{0, {}}, CellRun{300, {}}}};
  std::string plain;
  for (int i = 0; i < 200; ++i) plain.push_back(static_cast<char>(0x20 + i % 95));
  std::string scratch;
  PackedRowBuilder b(scratch, row.line_id, row.wrapped);
  b.run(0, 203);
  b.plain_cells(plain.data(), 150);
  b.cell(2, "\xe4\xb8\xad");
  b.cell(0, "");
  b.plain_cells(plain.data() + 150, 50);
  b.cell(1, "\x7f");
  b.run(300, 1);
  b.plain_cells("z", 1);
  const PackedRow built = b.finish();
  for (int i = 0; i < 150; ++i) row.cells[0].cells.push_back(TerminalCell{plain.substr(i, 1), 1});
  row.cells[0].cells.push_back(TerminalCell{"\xe4\xb8\xad", 2});
  row.cells[0].cells.push_back(TerminalCell{"", 0});
  for (int i = 150; i < 200; ++i) row.cells[0].cells.push_back(TerminalCell{plain.substr(i, 1), 1});
  row.cells[0].cells.push_back(TerminalCell{"\x7f", 1});
  row.cells[1].cells.push_back(TerminalCell{"z", 1});
  const PackedRow one_by_one = PackedRow::pack(row);
  EXPECT_EQ(built.data(), one_by_one.data());
  EXPECT_EQ(built.encoded_len(), protocol::terminal_row_v2_encoded_len(row));
  EXPECT_EQ(built.unpack(), row);
}

TEST(PackedRow, ContentEqualityIgnoresOnlyTheLineId) {
  const TerminalRow a{1, false, {{0, {{"a", 1}, {"b", 1}}}, {2, {{"c", 1}}}}};
  TerminalRow b = a;
  b.line_id = 9;
  EXPECT_TRUE(PackedRow::pack(a).same_content(PackedRow::pack(b)));
  const auto differs = [&](auto change) {
    TerminalRow c = a;
    change(c);
    return !PackedRow::pack(a).same_content(PackedRow::pack(c));
  };
  EXPECT_TRUE(differs([](TerminalRow& r) { r.wrapped = true; }));
  EXPECT_TRUE(differs([](TerminalRow& r) { r.cells[1].attr_id = 3; }));
  EXPECT_TRUE(differs([](TerminalRow& r) { r.cells[0].cells[1].width = 2; }));
  EXPECT_TRUE(differs([](TerminalRow& r) { r.cells[0].cells[1].text = "B"; }));
  // The same cells split into other runs are another row.
  EXPECT_TRUE(differs([](TerminalRow& r) {
    r.cells = {{0, {{"a", 1}}}, {0, {{"b", 1}}}, {2, {{"c", 1}}}};
  }));
}

TEST(PackedRow, Remapped) {
  const TerminalRow row{4, true, {{0, {{"a", 1}}}, {5, {{"b", 1}}}, {9, {{"c", 2}}}}};
  const std::vector<std::uint32_t> map{0, 0, 0, 0, 0, 1};
  const PackedRow r = PackedRow::pack(row).remapped(map);
  const TerminalRow want{4, true, {{0, {{"a", 1}}}, {1, {{"b", 1}}}, {0, {{"c", 2}}}}};
  EXPECT_EQ(r.unpack(), want);
  EXPECT_EQ(r.encoded_len(), protocol::terminal_row_v2_encoded_len(want));
}

// Rows built in a pool: the same rows as the plain build; a block comes back only when the
// last holder of its row lets go, and a row outlives the pool's owner.
RowRef pooled(RowPool& pool, const TerminalRow& row, std::string& scratch) {
  PackedRowBuilder b(scratch, row.line_id, row.wrapped);
  for (const CellRun& run : row.cells) {
    b.run(run.attr_id, run.cells.size());
    for (const TerminalCell& c : run.cells) b.cell(c.width, c.text);
  }
  return b.finish_shared(pool);
}

TEST(RowPool, PooledRowsAreThePlainRowsAndBlocksComeBackWhenUnheld) {
  RowPool pool;
  std::string scratch;
  std::mt19937_64 rng(11);
  std::vector<RowRef> held;
  for (int i = 0; i < 300; ++i) {
    const TerminalRow row = random_row(rng);
    const RowRef r = pooled(pool, row, scratch);
    const PackedRow plain = PackedRow::pack(row);
    ASSERT_EQ(r->data(), plain.data()) << i;
    ASSERT_EQ(r->encoded_len(), plain.encoded_len()) << i;
    ASSERT_EQ(r->unpack(), row) << i;
    if (i % 3 == 0) held.push_back(r);
  }
  EXPECT_EQ(pool.blocks_out(), held.size());

  // A row another store still holds keeps its block; once dropped, a row of the same size
  // takes that block again instead of a new one.
  const TerminalRow line{5, false, {{3, std::vector<TerminalCell>(70, {"q", 1})}}};
  RowRef first = pooled(pool, line, scratch);
  RowRef shared = first;
  const PackedRow* at = first.get();
  first.reset();
  RowRef second = pooled(pool, line, scratch);
  EXPECT_NE(second.get(), at);
  EXPECT_EQ(shared->unpack(), line);
  second.reset();
  shared.reset();
  const std::size_t slabs = pool.slabs();
  for (int i = 0; i < 1000; ++i) {
    const RowRef again = pooled(pool, line, scratch);
    ASSERT_EQ(again.get(), at) << i;
  }
  EXPECT_EQ(pool.slabs(), slabs);
  held.clear();
  EXPECT_EQ(pool.blocks_out(), 0u);
}

TEST(RowPool, RowsOutliveTheOwnerAndLargeRowsLeaveThePool) {
  std::string scratch;
  RowRef small;
  RowRef large;
  const TerminalRow a{1, true, {{2, {{"a", 1}, {"\xe4\xb8\xad", 2}, {"", 0}}}}};
  const TerminalRow b{2, false, {{9, std::vector<TerminalCell>(4000, {"\xe4\xb8\xad", 2})}}};
  {
    RowPool pool;
    small = pooled(pool, a, scratch);
    large = pooled(pool, b, scratch);
    // Copies of the owner start pools of their own.
    RowPool copy = pool;
    EXPECT_NE(copy.state(), pool.state());
    EXPECT_EQ(copy.blocks_out(), 0u);
  }
  scratch.assign(scratch.size(), '\0');
  EXPECT_EQ(small->unpack(), a);
  EXPECT_EQ(large->unpack(), b);
}

}  // namespace
}  // namespace velomink::terminal_core
