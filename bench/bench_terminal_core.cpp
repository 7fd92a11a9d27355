// Throughput of the whole terminal mirror against libvterm on the screen-model benchmark's
// corpora: 20 MB each, fed in 8 KiB pieces to an 80x24 terminal. The velomink side is the
// output task's work per flush: parse, screen model, row sync, patches within the relay
// budget with their exact sizes, and the serialization of every message. The app is modelled as
// the one this system pairs with: it lists incremental attributes (patches carry only the new
// table entries) and acknowledges what it rendered after each feed. libvterm only parses into
// its screen, with a scrollback callback that counts rows.
//
// Prints MB/s (10^6 bytes of child output per second, best of several runs), the ratio, and the
// bytes of serialized messages per MB of child output, stored and with payload compression.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <span>
#include <string>

#include "corpus.hpp"
#include "protocol/compression.hpp"
#include "protocol/plain_msg.hpp"
#include "terminal_core/core.hpp"

#ifdef VELOMINK_HAVE_LIBVTERM
#include <vterm.h>
#endif

namespace {

namespace tc = velomink::terminal_core;
namespace protocol = velomink::protocol;

constexpr std::size_t kCorpusBytes = 20'000'000;
constexpr std::size_t kChunk = 8192;
constexpr std::uint16_t kCols = 80;
constexpr std::uint16_t kRows = 24;
constexpr int kRuns = 5;

template <class Feed>
void feed_chunks(const std::string& data, Feed&& feed) {
  for (std::size_t pos = 0; pos < data.size(); pos += kChunk) {
    const std::size_t n = std::min(kChunk, data.size() - pos);
    feed(reinterpret_cast<const std::uint8_t*>(data.data()) + pos, n);
  }
}

double seconds_of(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Totals {
  std::size_t messages = 0;
  std::size_t bytes = 0;
  std::size_t compressed = 0;
};

// One pass of the mirror over the corpus. With `compress`, every message is also framed with
// payload compression, for the size column only: those passes are not timed (their cost is
// zlib's, not the mirror's).
Totals run_velomink(const std::string& data, bool compress) {
  tc::TerminalCore core(tc::TerminalCoreConfig{"bnch", 4096, kCols, kRows});
  core.incremental_attrs->store(true);
  Totals t;
  velomink::base::Bytes buf;
  feed_chunks(data, [&](const std::uint8_t* p, std::size_t n) {
    auto batch = core.feed_vt_bytes_transport_batch({p, n});
    if (!batch) {
      std::fprintf(stderr, "feed failed: %s\n", batch.error().message.c_str());
      std::abort();
    }
    for (const protocol::PlainMsg& m : std::move(*batch).into_messages()) {
      buf.clear();
      protocol::msgpack::VecWriter w{protocol::msgpack::VecSink(buf)};
      protocol::serialize(w, m);
      ++t.messages;
      t.bytes += buf.size();
      if (compress) t.compressed += protocol::compression::frame_payload(buf, true).size();
    }
    core.ack_render(protocol::RenderAckV2{"bnch", core.snapshot_id(), core.state_seq()});
  });
  benchmark::DoNotOptimize(core.cursor());
  return t;
}

#ifdef VELOMINK_HAVE_LIBVTERM
int count_pushline(int /*cols*/, const VTermScreenCell* /*cells*/, void* user) {
  ++*static_cast<std::size_t*>(user);
  return 1;
}

void run_libvterm(const std::string& data) {
  VTerm* vt = vterm_new(kRows, kCols);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  VTermScreenCallbacks callbacks{};
  callbacks.sb_pushline = count_pushline;
  std::size_t pushed = 0;
  vterm_screen_set_callbacks(screen, &callbacks, &pushed);
  vterm_screen_enable_altscreen(screen, 1);
  vterm_screen_reset(screen, 1);
  feed_chunks(data, [&](const std::uint8_t* p, std::size_t n) {
    vterm_input_write(vt, reinterpret_cast<const char*>(p), n);
  });
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
  benchmark::DoNotOptimize(pos);
  benchmark::DoNotOptimize(pushed);
  vterm_free(vt);
}
#endif

}  // namespace

int main() {
  namespace corpus = velomink::bench::corpus;
  const struct {
    const char* name;
    std::string data;
  } corpora[] = {
      {"plain lines (scrolling)", corpus::plain_lines(kCorpusBytes)},
      {"ls -l with SGR colours", corpus::ls_lines(kCorpusBytes)},
      {"full-screen redraws", corpus::redraws(kCorpusBytes, kCols, kRows)},
  };
  std::printf("%-26s %7s %14s %14s %7s %9s %14s %14s\n", "corpus (80x24, 8 KiB feeds)", "MB",
              "velomink MB/s", "libvterm MB/s", "ratio", "messages", "msg bytes/MB", "deflated/MB");
  for (const auto& c : corpora) {
    double ours = 1e30;
#ifdef VELOMINK_HAVE_LIBVTERM
    double theirs = 1e30;
#endif
    // The two sides take turns, best of each.
    for (int i = 0; i < kRuns; ++i) {
      ours = std::min(ours, seconds_of([&] { run_velomink(c.data, false); }));
#ifdef VELOMINK_HAVE_LIBVTERM
      theirs = std::min(theirs, seconds_of([&] { run_libvterm(c.data); }));
#endif
    }
    const Totals t = run_velomink(c.data, true);
    const double mb = static_cast<double>(c.data.size()) / 1e6;
#ifdef VELOMINK_HAVE_LIBVTERM
    std::printf("%-26s %7.1f %14.1f %14.1f %6.2fx %9zu %14.0f %14.0f\n", c.name, mb, mb / ours,
                mb / theirs, theirs / ours, t.messages, static_cast<double>(t.bytes) / mb,
                static_cast<double>(t.compressed) / mb);
#else
    std::printf("%-26s %7.1f %14.1f %14s %7s %9zu %14.0f %14.0f\n", c.name, mb, mb / ours, "n/a",
                "n/a", t.messages, static_cast<double>(t.bytes) / mb,
                static_cast<double>(t.compressed) / mb);
#endif
  }
  return 0;
}
