// The session's compression path on the terminal mirror's own output: every serialized message
// of each corpus (80x24, 8 KiB feeds, as the terminal-core benchmark builds them), compressed as
// raw DEFLATE at level 6 the way the framing does it (payloads of at least 256 bytes, kept only
// when shorter), by zlib and by libdeflate in the same run, best of five, alternating. Every
// libdeflate stream is also inflated with zlib and compared with its payload.
//
// Prints, per corpus and compressor: MB/s of message bytes, CPU milliseconds per MB of child
// output, and the framed size as a share of the stored size; then the framing's own rate.
//
// VELOMINK_BENCH_MB sets the corpus size in MB (default 20).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#define ZLIB_CONST
#include <zlib.h>

#include "protocol/compression.hpp"
#include "terminal_core_bench.hpp"

#ifdef VELOMINK_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace {

namespace bench = velomink::bench;
namespace compression = velomink::protocol::compression;
using Message = std::vector<std::uint8_t>;

constexpr int kLevel = 6;

template <class Run>
double seconds_of(Run&& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The framed size of every message: one header byte, then the stream when a compressor gave
// one shorter than the payload, else the payload.
template <class Compress>
std::size_t framed_total(const std::vector<Message>& messages, Message& out, Compress&& compress) {
  std::size_t total = 0;
  for (const Message& m : messages) {
    std::size_t n = 0;
    if (m.size() >= compression::kCompressionThreshold) {
      out.resize(m.size() - 1);
      n = compress(m, out);
    }
    total += 1 + (n != 0 ? n : m.size());
  }
  return total;
}

struct Zlib {
  z_stream z{};
  Zlib() {
    if (deflateInit2(&z, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      std::abort();
  }
  ~Zlib() { deflateEnd(&z); }
  Zlib(const Zlib&) = delete;
  Zlib& operator=(const Zlib&) = delete;
  // The stream's length, or 0 when it does not fit in `out`.
  std::size_t operator()(const Message& in, Message& out) {
    deflateReset(&z);
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    return deflate(&z, Z_FINISH) == Z_STREAM_END ? out.size() - z.avail_out : 0;
  }
};

// Inflates `stream` with zlib and compares it with `payload`.
bool inflates_to(const std::uint8_t* stream, std::size_t n, const Message& payload) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
  Message back(payload.size() + 1);
  z.next_in = stream;
  z.avail_in = static_cast<uInt>(n);
  z.next_out = back.data();
  z.avail_out = static_cast<uInt>(back.size());
  const int rc = inflate(&z, Z_FINISH);
  const std::size_t got = back.size() - z.avail_out;
  const bool whole = z.avail_in == 0;
  inflateEnd(&z);
  return rc == Z_STREAM_END && whole && got == payload.size() &&
         std::equal(payload.begin(), payload.end(), back.begin());
}

}  // namespace

int main() {
  std::size_t corpus_bytes = 20'000'000;
  if (const char* mb = std::getenv("VELOMINK_BENCH_MB"))
    corpus_bytes = std::strtoull(mb, nullptr, 10) * 1'000'000;
  std::printf("%-14s %-10s %9s %10s %8s %8s\n", "corpus", "deflater", "msg MB/s", "ms/MB out",
              "framed", "msgMB");
  Message out;
  Zlib zlib;
#ifdef VELOMINK_HAVE_LIBDEFLATE
  libdeflate_compressor* ld = libdeflate_alloc_compressor(kLevel);
  if (ld == nullptr) std::abort();
  const auto libdeflate = [&](const Message& in, Message& o) {
    return libdeflate_deflate_compress(ld, in.data(), in.size(), o.data(), o.size());
  };
#endif
  for (const auto& corpus : bench::terminal_corpora(corpus_bytes, 80, 24)) {
    std::vector<Message> messages;
    std::size_t stored = 0;
    bench::run_mirror(
        corpus.data, 80, 24, 8192,
        [&](std::span<const std::uint8_t> m) {
          messages.emplace_back(m.begin(), m.end());
          stored += 1 + m.size();
        },
        [](std::size_t) {});
    const double in_mb = static_cast<double>(corpus.data.size()) / 1e6;
    const double msg_mb = static_cast<double>(stored) / 1e6;
    double t_zlib = 1e30;
    double t_ld = 1e30;
    double t_frame = 1e30;
    std::size_t n_zlib = 0;
    std::size_t n_ld = 0;
    std::size_t n_frame = 0;
    for (int i = 0; i < 5; ++i) {
      t_zlib = std::min(t_zlib, seconds_of([&] { n_zlib = framed_total(messages, out, zlib); }));
#ifdef VELOMINK_HAVE_LIBDEFLATE
      t_ld = std::min(t_ld, seconds_of([&] { n_ld = framed_total(messages, out, libdeflate); }));
#endif
      t_frame = std::min(t_frame, seconds_of([&] {
                           n_frame = 0;
                           for (const Message& m : messages) {
                             compression::frame_payload_into(m, true, out);
                             n_frame += out.size();
                           }
                         }));
    }
    const auto row = [&](const char* who, double t, std::size_t n) {
      std::printf("%-14s %-10s %9.1f %10.2f %7.1f%% %8.1f\n", corpus.name, who, msg_mb / t,
                  t * 1e3 / in_mb, 100.0 * static_cast<double>(n) / static_cast<double>(stored),
                  msg_mb);
    };
    row("zlib", t_zlib, n_zlib);
#ifdef VELOMINK_HAVE_LIBDEFLATE
    row("libdeflate", t_ld, n_ld);
    std::size_t bad = 0;
    for (const Message& m : messages) {
      if (m.size() < compression::kCompressionThreshold) continue;
      out.resize(m.size() - 1);
      const std::size_t n = libdeflate(m, out);
      if (n != 0 && !inflates_to(out.data(), n, m)) ++bad;
    }
    if (bad != 0)
      std::printf("  %zu libdeflate streams did not inflate with zlib to their payload\n", bad);
#endif
    row("framing", t_frame, n_frame);
    benchmark::DoNotOptimize(n_frame);
  }
#ifdef VELOMINK_HAVE_LIBDEFLATE
  libdeflate_free_compressor(ld);
#endif
  return 0;
}
