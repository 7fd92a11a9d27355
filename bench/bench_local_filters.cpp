// Throughput of the local terminal's filters on the bench corpora, next to a plain memcpy of
// the same bytes: the output filter (child output split between the local terminal and the
// app) and the input filter (keyboard bytes cleaned of the terminal's own answers). Both are
// fed 8 KiB pieces, as the PTY reader and the keyboard thread read them, and reuse their result
// buffers the way the reader does. The bytes/s column is the figure to read; the output filter
// on plain text should stay above 1 GB/s so it never limits a session.
//
// A sequence that comes in small pieces is carried from one call to the next until it ends:
// 64 KiB of an OSC title (or of a control sequence's parameters), ended at the last byte, fed
// in 1-byte and 16-byte pieces and whole, next to 64 KiB of plain text cut the same way. A
// carried sequence should cost about what plain text costs.
//
// The codex welcome normaliser is fed output built to make a rescanning normaliser slow: a
// line of unterminated OSC openers followed by thousands of top-left corners, whole and in
// 8 KiB pieces. It must pass the 64 KB in well under a second of CPU.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "relay/local/codex_welcome.hpp"
#include "relay/local/input_filter.hpp"
#include "relay/local/output_filter.hpp"
#include "terminal_core_corpus.hpp"

namespace {

namespace corpus = velomink::bench::corpus;
using velomink::relay::local::input_filter::LocalInputFilter;
using velomink::relay::local::output_filter::CodexWelcomeNormalizer;
using velomink::relay::local::output_filter::FilterOutput;
using velomink::relay::local::output_filter::LocalOutputFilter;

constexpr std::size_t kCorpusBytes = 8'000'000;
constexpr std::size_t kChunk = 8192;

enum Corpus : int { kPlain, kLs, kRedraws, kRunDense };

const std::string& corpus_of(int which) {
  static const std::vector<std::string> all = {
      corpus::plain_lines(kCorpusBytes),
      corpus::ls_lines(kCorpusBytes),
      corpus::redraws(kCorpusBytes, 80, 24),
      corpus::run_dense_lines(kCorpusBytes),
  };
  return all[static_cast<std::size_t>(which)];
}

const char* name_of(int which) {
  switch (which) {
    case kPlain:
      return "plain lines";
    case kLs:
      return "ls -l with SGR colours";
    case kRedraws:
      return "full-screen redraws";
    default:
      return "run-dense lines";
  }
}

template <class Piece>
void each_chunk(const std::string& data, Piece&& piece) {
  for (std::size_t pos = 0; pos < data.size(); pos += kChunk)
    piece(std::string_view(data).substr(pos, std::min(kChunk, data.size() - pos)));
}

void BM_Memcpy(benchmark::State& state) {
  const std::string& data = corpus_of(static_cast<int>(state.range(0)));
  std::string sink(kChunk, '\0');
  for (auto _ : state) {
    each_chunk(data, [&](std::string_view piece) {
      std::memcpy(sink.data(), piece.data(), piece.size());
      benchmark::ClobberMemory();
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.SetLabel(name_of(static_cast<int>(state.range(0))));
}

void BM_OutputFilter(benchmark::State& state) {
  const std::string& data = corpus_of(static_cast<int>(state.range(0)));
  // A shell session (queries pass to the local terminal) on a PTY shorter than the local
  // window, so scroll regions are looked at too.
  LocalOutputFilter filter(std::nullopt, false);
  filter.cols = 80;
  filter.rows = 24;
  filter.local_rows = 50;
  FilterOutput out;
  for (auto _ : state) {
    each_chunk(data, [&](std::string_view piece) {
      out.local.clear();
      out.app.clear();
      out.answers.clear();
      filter.filter_into(piece, out);
      benchmark::DoNotOptimize(out.local.data());
      benchmark::DoNotOptimize(out.app.data());
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.SetLabel(name_of(static_cast<int>(state.range(0))));
}

void BM_InputFilter(benchmark::State& state) {
  const std::string& data = corpus_of(static_cast<int>(state.range(0)));
  LocalInputFilter filter;
  for (auto _ : state) {
    each_chunk(data, [&](std::string_view piece) {
      auto out = filter.filter(piece);
      benchmark::DoNotOptimize(out.bytes.data());
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.SetLabel(name_of(static_cast<int>(state.range(0))));
}

void corpora(benchmark::internal::Benchmark* b) {
  for (int c : {kPlain, kLs, kRedraws, kRunDense}) b->Arg(c);
  b->Unit(benchmark::kMillisecond);
}

// A newline, 2,048 unterminated ESC "]" and 20,000 corners: 64 KB that never start a card.
std::string hostile_corners() {
  std::string s = "\n";
  for (int i = 0; i < 2048; ++i) s += "\x1b]";
  for (int i = 0; i < 20000; ++i) s += "\xE2\x95\xAD";
  return s;
}

// A card held to its 32 KiB limit whose lines are unterminated ESC "]" openers, completed by
// a bottom line and "OpenAI Codex", so the whole card is redrawn: the redraw walks each line.
std::string hostile_card() {
  std::string s = "\n\xE2\x95\xAD\n\xE2\x94\x82";
  for (int i = 0; i < 16000; ++i) s += "\x1b]";
  s += "OpenAI Codex\n\xE2\x95\xB0\xE2\x95\xAF\n";
  return s;
}

void BM_CodexWelcome(benchmark::State& state) {
  const std::string data = state.range(0) == 0 ? hostile_corners() : hostile_card();
  const std::size_t piece = state.range(1) == 0 ? data.size() : kChunk;
  std::size_t passed = 0;
  for (auto _ : state) {
    CodexWelcomeNormalizer n(true);
    for (std::size_t pos = 0; pos < data.size(); pos += piece) {
      const auto out = n.filter(std::string_view(data).substr(pos, piece), 80);
      passed += out.size();
      benchmark::DoNotOptimize(out.data());
    }
    passed += n.take_held().size();
  }
  benchmark::DoNotOptimize(passed);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.SetLabel(
      std::string(state.range(0) == 0 ? "corners after OSC openers" : "card of OSC openers") +
      (state.range(1) == 0 ? ", whole" : ", 8 KiB pieces"));
}

enum Carried : int { kTitle, kParams, kText };

// 64 KiB, within the carry bound, whose only sequence (if any) ends with its last byte.
const std::string& carried_input(int which) {
  static const std::vector<std::string> all = [] {
    constexpr std::size_t kSize = 64 * 1024 - 16;
    std::string title = "\x1b]0;";
    while (title.size() + 1 < kSize) title += "a title ";
    title.resize(kSize - 1);
    title += '\x07';
    std::string params = "\x1b[";
    while (params.size() + 1 < kSize) params += "1;";
    params.resize(kSize - 1);
    params += 'm';
    std::string text;
    while (text.size() < kSize) text += "plain text\r\n";
    text.resize(kSize);
    return std::vector<std::string>{title, params, text};
  }();
  return all[static_cast<std::size_t>(which)];
}

std::string carried_label(const benchmark::State& state) {
  static const char* const kNames[] = {"OSC title", "CSI parameters", "plain text"};
  const std::string pieces =
      state.range(1) == 0 ? ", whole" : ", " + std::to_string(state.range(1)) + "-byte pieces";
  return kNames[state.range(0)] + pieces;
}

template <class Feed>
void each_piece(const std::string& data, std::size_t piece, Feed&& feed) {
  if (piece == 0) piece = data.size();
  for (std::size_t pos = 0; pos < data.size(); pos += piece)
    feed(std::string_view(data).substr(pos, piece));
}

void BM_OutputFilterCarry(benchmark::State& state) {
  const std::string& data = carried_input(static_cast<int>(state.range(0)));
  const auto piece = static_cast<std::size_t>(state.range(1));
  FilterOutput out;
  for (auto _ : state) {
    LocalOutputFilter filter(std::nullopt, false);
    filter.rows = 24;
    filter.cols = 80;
    each_piece(data, piece, [&](std::string_view p) {
      filter.filter_into(p, out);
      benchmark::DoNotOptimize(out.app.data());
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.SetLabel(carried_label(state));
}

void BM_InputFilterCarry(benchmark::State& state) {
  const std::string& data = carried_input(static_cast<int>(state.range(0)));
  const auto piece = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    LocalInputFilter filter;
    each_piece(data, piece, [&](std::string_view p) {
      auto out = filter.filter(p);
      benchmark::DoNotOptimize(out.bytes.data());
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.SetLabel(carried_label(state));
}

void carried(benchmark::internal::Benchmark* b) {
  b->ArgsProduct({{kTitle, kParams, kText}, {1, 16, 0}});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Memcpy)->Apply(corpora);
BENCHMARK(BM_OutputFilter)->Apply(corpora);
BENCHMARK(BM_InputFilter)->Apply(corpora);
BENCHMARK(BM_OutputFilterCarry)->Apply(carried);
BENCHMARK(BM_InputFilterCarry)->Apply(carried);
BENCHMARK(BM_CodexWelcome)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
