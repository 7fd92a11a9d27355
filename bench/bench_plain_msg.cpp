// End-to-end message throughput on the largest message the mirror sends: a bootstrap
// terminal_snapshot_v2 of a 200 x 60 screen of coloured cells with 288 scrollback rows.
// Writing, counting (the exact size prediction) and reading, in bytes of message per second.
#include <benchmark/benchmark.h>

#include <string>

#include "protocol/encoded_len.hpp"
#include "protocol/plain_msg.hpp"

namespace vp = velomink::protocol;

namespace {

// At 200 columns and 8 cells a run, each row holds 25 runs; 288 scrollback and 60 screen rows make
// 348 rows, or 8700 runs in the message.
constexpr std::uint16_t kCols = 200;
constexpr std::uint16_t kRows = 60;
constexpr std::size_t kScrollback = 288;
constexpr std::size_t kRunLength = 8;  // cells per attribute run

vp::TerminalRow coloured_row(std::uint64_t line_id, std::size_t attr_count) {
  // One entry is a two-byte UTF-8 character that still fills one cell, so text bytes and cell
  // counts differ.
  static constexpr std::string_view kText[] = {"a", "b", "Z", "0", "=", " ", "\xc3\xa9", "{"};
  vp::TerminalRow row;
  row.line_id = line_id;
  row.wrapped = line_id % 7 == 0;
  for (std::size_t col = 0; col < kCols; col += kRunLength) {
    vp::CellRun run;
    run.attr_id = static_cast<std::uint32_t>((line_id + col / kRunLength) % attr_count);
    // The second condition cuts the last run short if kCols stops being a multiple of kRunLength.
    for (std::size_t i = 0; i < kRunLength && col + i < kCols; ++i)
      run.cells.push_back(
          vp::TerminalCell{std::string(kText[(line_id * 31 + col + i) % std::size(kText)]), 1});
    row.cells.push_back(std::move(run));
  }
  return row;
}

vp::PlainMsg snapshot() {
  vp::TerminalSnapshotV2 s;
  s.terminal_run_id = "run-8f2c9d1e";
  s.snapshot_id = 3;
  s.state_seq = 123456;
  s.cols = kCols;
  s.rows = kRows;
  s.title = "vim src/main.cpp";
  s.cursor = vp::CursorState{12, 40, true, vp::CursorStyle::Block};
  s.palette.default_fg = vp::TerminalColor::rgb(0xe0, 0xe0, 0xe0);
  s.palette.default_bg = vp::TerminalColor::rgb(0x10, 0x10, 0x18);
  s.palette.cursor = vp::TerminalColor::default_color();
  for (std::uint16_t i = 0; i < 16; ++i)
    s.palette.ansi.push_back(vp::TerminalColor::rgb(static_cast<std::uint8_t>(i * 16), 0x80, 0x40));
  for (std::uint16_t i = 0; i < 24; ++i) {
    vp::CellAttr a;
    a.fg = i % 3 == 0 ? vp::TerminalColor::indexed(i)
                      : vp::TerminalColor::rgb(static_cast<std::uint8_t>(i * 10), 200, 30);
    // The highest index is 232 + 23 = 255, the last of a 256-colour palette.
    a.bg = i % 4 == 0 ? vp::TerminalColor::default_color()
                      : vp::TerminalColor::indexed(static_cast<std::uint16_t>(232 + i));
    a.bold = i % 2 == 0;
    a.underline = i % 5 == 0;
    s.attrs.push_back(a);
  }
  // Ids run on from scrollback into screen: 1000 to 1287, then 1288 to 1347.
  std::uint64_t line = 1000;
  // The attribute table must be filled by now, since its size bounds the ids the rows use.
  for (std::size_t i = 0; i < kScrollback; ++i)
    s.scrollback_window.push_back(coloured_row(line++, s.attrs.size()));
  for (std::size_t i = 0; i < kRows; ++i)
    s.screen_rows.push_back(coloured_row(line++, s.attrs.size()));
  return vp::PlainMsg{std::move(s)};
}

// Built once, on the first call, and shared by the benchmarks; each calls it before its loop, so
// construction is not timed.
const vp::PlainMsg& message() {
  static const vp::PlainMsg m = snapshot();
  return m;
}

void BM_WriteSnapshot(benchmark::State& state) {
  const vp::PlainMsg& m = message();
  const std::size_t size = vp::plain_msg_encoded_len(m);
  for (auto _ : state) {
    auto bytes = vp::serialize(m);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["message_bytes"] = static_cast<double>(size);
}

void BM_CountSnapshot(benchmark::State& state) {
  const vp::PlainMsg& m = message();
  const std::size_t size = vp::plain_msg_encoded_len(m);
  for (auto _ : state) {
    // Counted afresh each iteration because this call is the work measured; the size above only
    // scales the throughput.
    std::size_t n = vp::plain_msg_encoded_len(m);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_ReadSnapshot(benchmark::State& state) {
  const auto bytes = *vp::serialize(message());
  for (auto _ : state) {
    auto m = vp::decode_plain_msg(bytes);
    // Marks the run as failed, so that a rejected message is not reported as reading speed.
    if (!m) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

}  // namespace

BENCHMARK(BM_WriteSnapshot);
BENCHMARK(BM_CountSnapshot);
BENCHMARK(BM_ReadSnapshot);
BENCHMARK_MAIN();
