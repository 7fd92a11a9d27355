// The cost of listing hostile 7z headers, each in a child process of its own so that its peak
// resident memory (from wait4) is the listing's alone: the 20-million-entry bomb, plain and
// LZMA2-encoded, and the largest headers of empty entries and of folders that the bound on the
// reader's tables still lets through. Reported as counters: peak_rss_mib, listing_ms, refused.
//
// Target: every case within 256 MiB, and those that are listed within the 3 s budget.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "../tests/workspace/seven_zip_bomb.hpp"
#include "workspace/archive/archive.hpp"
#include "workspace/files/preview.hpp"

namespace {

namespace fs = std::filesystem;
namespace sz = velomink::workspace::test::seven_zip;
using velomink::workspace::ProjectRoot;

// `n` empty entries whose UTF-16 names fill a header of about `header_bytes`.
sz::Bytes named_entries_header(std::uint64_t n, std::uint64_t header_bytes) {
  sz::Bytes h = sz::empty_entries_header(n);
  h.erase(h.end() - 2, h.end());                                       // reopen the list of records
  const std::uint64_t chars = (header_bytes - h.size() - 32) / n / 2;  // with the terminator
  h.push_back(0x11);
  sz::put_number(h, 1 + n * chars * 2);
  h.push_back(0x00);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t c = 0; c + 1 < chars; ++c) h.insert(h.end(), {'a', 0x00});
    h.insert(h.end(), {0x00, 0x00});
  }
  h.insert(h.end(), {0x00, 0x00});
  return h;
}

// The archive is made and written, then freed before the child is forked: a child's resident
// memory counts the pages it shares with its parent.
void run_case(benchmark::State& state, const std::function<sz::Bytes()>& make) {
  std::string templ = (fs::temp_directory_path() / "velomink-bench-7z-XXXXXX").string();
  const fs::path root = fs::canonical(::mkdtemp(templ.data()));
  {
    const sz::Bytes archive = make();
    std::ofstream(root / "a.7z", std::ios::binary)
        .write(reinterpret_cast<const char*>(archive.data()),
               static_cast<std::streamsize>(archive.size()));
  }
  ::malloc_trim(0);
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      const auto start = std::chrono::steady_clock::now();
      const auto r = velomink::workspace::files::read_with_limits(
          ProjectRoot(root, "p"), "a.7z", 1u << 30, velomink::protocol::ImageVariant::Thumbnail,
          velomink::workspace::files::PreviewLimits{});
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      const double out[2] = {ms, r ? 0.0 : 1.0};
      (void)!::write(fds[1], out, sizeof out);
      ::_exit(0);
    }
    ::close(fds[1]);
    double got[2] = {0, 0};
    (void)!::read(fds[0], got, sizeof got);
    ::close(fds[0]);
    int status = 0;
    rusage u{};
    ::wait4(pid, &status, 0, &u);
    state.counters["peak_rss_mib"] = static_cast<double>(u.ru_maxrss) / 1024.0;
    state.counters["listing_ms"] = got[0];
    state.counters["refused"] = got[1];
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

using velomink::workspace::archive::kMost7zRecordBytes;

void BM_EntryBombPlain(benchmark::State& s) {
  run_case(s, [] { return sz::plain_archive(sz::empty_entries_header(20'000'000)); });
}
void BM_EntryBombLzma2(benchmark::State& s) {
  run_case(s, [] { return sz::lzma2_archive(sz::empty_entries_header(20'000'000)); });
}
// The most empty entries (96 bytes of tables each) that pass the bound.
void BM_EntriesAtTheBound(benchmark::State& s) {
  run_case(s, [] { return sz::plain_archive(sz::empty_entries_header(kMost7zRecordBytes / 96)); });
}
// As many entries, named so that the header reaches its 64 MiB bound, encoded.
void BM_NamedEntriesAtTheBound(benchmark::State& s) {
  run_case(s, [] {
    return sz::lzma2_archive(named_entries_header(
        (kMost7zRecordBytes - 4096) / 96, velomink::workspace::archive::kMost7zHeaderBytes));
  });
}
// The most one-coder folders (256 + 2 x 24 bytes) with their pack streams (24 bytes) that pass.
void BM_FoldersAtTheBound(benchmark::State& s) {
  run_case(s, [] { return sz::plain_archive(sz::folders_header(kMost7zRecordBytes / 328)); });
}

BENCHMARK(BM_EntryBombPlain)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EntryBombLzma2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EntriesAtTheBound)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NamedEntriesAtTheBound)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FoldersAtTheBound)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
