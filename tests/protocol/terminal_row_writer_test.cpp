// Rows have their own composed writers (they are most of what the mirror sends); these tests
// hold them to the bytes and counts of the table writer that every other record uses. The table
// writer of a run writes its cells with the cell writer, and that of a row its runs with the run
// writer, so each level is checked against the table form over the level below it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal_test_support.hpp"

namespace velomink::protocol::test {
namespace {

// What codec C writes of v, in the named form or the positional one.
template <class C, class T>
Bytes written_by(const T& v, bool named = true) {
  Bytes out;
  mp::VecWriter w{mp::VecSink(out), named};
  C::write(w, v);
  EXPECT_TRUE(w.ok());
  return out;
}

template <class T>
void expect_same_as_table(const T& v, const std::string& what) {
  const Bytes got = written_by<mp::Codec<T>>(v);
  EXPECT_EQ(got, written_by<mp::RecordCodec<T>>(v)) << what;
  EXPECT_EQ(mp::encoded_len(v), got.size()) << what;
  auto back = mp::decode<T>(got);
  ASSERT_TRUE(back.has_value()) << what;
  EXPECT_EQ(*back, v) << what;
}

TEST(TerminalRowWriter, CellsOfEveryTextLengthAndWidthForm) {
  // Text lengths around the composed/table boundary and the str8 header; widths in the fixint,
  // uint8 and edge forms.
  for (std::size_t len : {0u, 1u, 2u, 4u, 22u, 23u, 24u, 31u, 32u, 300u}) {
    for (unsigned width : {0u, 1u, 2u, 127u, 128u, 255u}) {
      const TerminalCell c{std::string(len, 'q'), static_cast<std::uint8_t>(width)};
      expect_same_as_table(c, "text " + std::to_string(len) + " width " + std::to_string(width));
    }
  }
  expect_same_as_table(TerminalCell{"\xe4\xb8\xad", 2}, "a wide character");
}

TEST(TerminalRowWriter, RunsAndRowsOfEveryHeaderForm) {
  const auto run_of = [](std::uint32_t attr, std::size_t n) {
    CellRun run{attr, {}};
    for (std::size_t i = 0; i < n; ++i)
      run.cells.push_back(
          TerminalCell{i % 7 == 3 ? std::string(30, 'w') : std::string(1, char('a' + i % 26)),
                       static_cast<std::uint8_t>(i % 3)});
    return run;
  };
  // Cell counts at the fixarray/array16 edges and beyond one stage of composed bytes.
  for (std::size_t n : {0u, 1u, 15u, 16u, 300u, 70000u}) {
    for (std::uint32_t attr : {0u, 127u, 128u, 65535u, 65536u, 4294967295u}) {
      expect_same_as_table(run_of(attr, n),
                           "run of " + std::to_string(n) + " attr " + std::to_string(attr));
    }
  }
  for (std::uint64_t line_id : {0ull, 127ull, 128ull, 70000ull, 5000000000ull, ~0ull}) {
    for (bool wrapped : {false, true}) {
      TerminalRow row{line_id, wrapped, {}};
      expect_same_as_table(row, "empty row " + std::to_string(line_id));
      for (std::uint32_t r = 0; r < 17; ++r) row.cells.push_back(run_of(r, r * 5));
      expect_same_as_table(row, "row " + std::to_string(line_id));
    }
  }
}

// A packed patch row is written from its bytes: it must give the bytes of its row as a value,
// in both forms, and count what it writes.
TEST(TerminalRowWriter, PackedPatchRowWritesItsValue) {
  const auto expect_packed_as_value = [](const TerminalRow& row, const std::string& what) {
    const PatchRow packed(std::make_shared<const PackedRow>(PackedRow::pack(row)));
    for (bool named : {true, false}) {
      const Bytes got = written_by<mp::Codec<PatchRow>>(packed, named);
      EXPECT_EQ(got, written_by<mp::Codec<TerminalRow>>(row, named)) << what << " named " << named;
    }
    EXPECT_EQ(mp::encoded_len(packed), mp::encoded_len(row)) << what;
    auto back = mp::decode<PatchRow>(written_by<mp::Codec<PatchRow>>(packed));
    ASSERT_TRUE(back.has_value()) << what;
    EXPECT_EQ(*back, packed) << what;
    EXPECT_EQ(back->value(), row) << what;
  };
  // Every cell form the packed bytes know (a plain character, and the escape form for the rest:
  // empty and long texts, control and multi-byte characters, wide and odd widths), counts at
  // the fixarray/array16 edges, and line and attribute ids of every integer size.
  const std::vector<TerminalCell> cells{
      {"a", 1},
      {"~", 1},
      {"\x7f", 1},
      {" ", 2},
      {"", 0},
      {"\xe4\xb8\xad", 2},
      {"e\xcc\x81", 1},
      {"q", 0},
      {"q", 200},
      {std::string(23, 'x'), 1},
      {std::string(40, 'y'), 1},
  };
  for (std::uint64_t line_id : {0ull, 128ull, 70000ull, 5000000000ull}) {
    for (bool wrapped : {false, true}) {
      TerminalRow row{line_id, wrapped, {}};
      expect_packed_as_value(row, "empty row");
      std::uint32_t attr = 0;
      for (std::size_t n : {1u, 15u, 16u, 300u}) {
        CellRun run{attr, {}};
        for (std::size_t i = 0; i < n; ++i) run.cells.push_back(cells[(i * 7 + n) % cells.size()]);
        row.cells.push_back(std::move(run));
        attr = attr * 300 + 127;
      }
      expect_packed_as_value(row, "row " + std::to_string(line_id));
    }
  }
  // More runs than a fixarray holds, and more bytes than one stage of composed pieces.
  TerminalRow wide{3, false, {}};
  for (std::uint32_t r = 0; r < 40; ++r)
    wide.cells.push_back(CellRun{r, std::vector<TerminalCell>(200, {"z", 1})});
  expect_packed_as_value(wide, "40 runs of 200 cells");
}

TEST(TerminalRowWriter, PositionalFormIsTheTableForm) {
  TerminalRow row{9, true, {CellRun{2, {TerminalCell{"a", 1}, TerminalCell{"", 0}}}}};
  const Bytes composed_out = written_by<mp::Codec<TerminalRow>>(row, /*named=*/false);
  EXPECT_EQ(composed_out, written_by<mp::RecordCodec<TerminalRow>>(row, /*named=*/false));
  EXPECT_EQ(composed_out, wire("93 09 c3 91 92 02 92 92 'a' 01 92 a0 00"));
}

// A shared row keeps its bytes in its own block once they are longer than the inline room: it
// must hold the same row as the plain build, and a copy must own its bytes (it outlives the
// block here; a copy that kept pointing into it would read freed memory).
TEST(TerminalRowWriter, SharedRowHoldsTheSameRowAndCopiesOwnTheirBytes) {
  const auto build = [](const TerminalRow& row, std::string& scratch, auto&& finish) {
    PackedRowBuilder b(scratch, row.line_id, row.wrapped);
    for (const CellRun& run : row.cells) {
      b.run(run.attr_id, run.cells.size());
      for (const TerminalCell& c : run.cells) b.cell(c.width, c.text);
    }
    return finish(b);
  };
  for (const std::size_t n :
       std::vector<std::size_t>{0, 3, PackedBytes::kInline, PackedBytes::kInline + 1, 300}) {
    // One run of n - 2 plain characters: n bytes with its two-byte head.
    TerminalRow row{77, true, {}};
    if (n >= 2) row.cells.push_back(CellRun{5, std::vector<TerminalCell>(n - 2, {"k", 1})});
    if (n == 300) row.cells.push_back(CellRun{9, {{"\xe4\xb8\xad", 2}, {"", 0}}});
    std::string scratch;
    const PackedRow plain = build(row, scratch, [](PackedRowBuilder& b) { return b.finish(); });
    RowRef shared = build(row, scratch, [](PackedRowBuilder& b) { return b.finish_shared(); });
    scratch.assign(scratch.size(), '\0');  // the builder's buffer is not what the row reads
    const std::string what = "bytes " + std::to_string(plain.data().size());
    EXPECT_EQ(shared->data(), plain.data()) << what;
    EXPECT_EQ(shared->encoded_len(), plain.encoded_len()) << what;
    EXPECT_EQ(shared->cell_count(), plain.cell_count()) << what;
    EXPECT_EQ(shared->line_id(), 77u) << what;
    EXPECT_EQ(shared->unpack(), row) << what;

    PackedRow copy = *shared;
    shared.reset();
    const PackedRow moved = std::move(copy);
    EXPECT_EQ(moved.unpack(), row) << what;
    EXPECT_TRUE(moved.same_content(plain)) << what;
  }
}

}  // namespace
}  // namespace velomink::protocol::test
