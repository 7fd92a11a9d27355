// Image previews end to end with the real binary: a burst of thumbnails of a huge image, each
// a small file that decodes to a quarter of a gigabyte, is answered in full while the program's
// resident memory stays bounded.

#include <zlib.h>

#include <fstream>

#include "e2e/live_session_support.hpp"
#include "protocol/workspace/response.hpp"

namespace velomink::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using protocol::FilePreview;
using protocol::WorkspaceRequest;
using protocol::WorkspaceResponse;

void put_be32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  put_be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                 static_cast<uInt>(body.size()))));
}

// An RGBA PNG of `side` x `side` pixels of one grey, half transparent: every byte of a row is
// the same, so run-length deflate packs its gigabytes of pixels into a few hundred kilobytes.
std::string huge_png(std::uint32_t side) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_be32(ihdr, side);
  put_be32(ihdr, side);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  put_chunk(png, "IHDR", ihdr);

  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 15, 9, Z_RLE), Z_OK);
  std::string row(std::size_t{side} * 4 + 1, '\x80');
  row[0] = '\0';  // filter type: none
  std::string idat;
  std::string buf(1 << 16, '\0');
  for (std::uint32_t y = 0; y < side; ++y) {
    z.next_in = reinterpret_cast<Bytef*>(row.data());
    z.avail_in = static_cast<uInt>(row.size());
    const int flush = y + 1 == side ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&z, flush);
      idat.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  deflateEnd(&z);
  put_chunk(png, "IDAT", idat);
  put_chunk(png, "IEND", "");
  return png;
}

constexpr std::size_t kBoundKib = 1024 * 1024;  // 1 GiB

// Twelve thumbnails of a 7,999 x 7,999 RGBA PNG asked at once (the request pool runs sixteen):
// each decodes to 256 MB, so unbounded they would take the program to gigabytes. Every request
// is answered with its thumbnail, and the program's peak resident memory stays below 1 GiB.
// The sampler kills the program as soon as it passes the bound, so a regression fails the test
// without taking the machine's memory with it.
TEST(WorkspacePreviewMemoryE2e, LongTwelveThumbnailsOfAHugeImageAtOnce) {
  LiveApp s;
  const std::string png = huge_png(7999);
  ASSERT_LT(png.size(), 1u << 20);
  { std::ofstream(s.project.path() / "huge.png", std::ios::binary) << png; }

  // Under ASan the allocator keeps freed memory in a quarantine; kept small, what is measured
  // is the program's own.
  ASSERT_NO_FATAL_FAILURE(
      s.start_with({{"ASAN_OPTIONS", "quarantine_size_mb=8:malloc_context_size=5"}}));
  const pid_t pid = s.cli->pid();
  ASSERT_NO_FATAL_FAILURE(s.hello_with_workspace());
  // The test app gives up on a connection that is quiet for 5 s; while the thumbnails are made
  // the shell's ticks (and the CLI status) keep it talking.
  s.type("while :; do echo tick; sleep 1; done\r");

  RssKiller sampler(pid, kBoundKib);

  constexpr int kRequests = 12;
  const auto sent = Clock::now();
  for (int i = 0; i < kRequests; ++i) {
    protocol::WorkspaceRequestEnvelope r;
    r.request_id = "thumb-" + std::to_string(i);
    r.project_id = s.project_id;
    r.deadline_unix_ms = now_unix_ms() + 600'000;
    r.operation.value =
        WorkspaceRequest::ReadFile{"huge.png", 1u << 20, protocol::ImageVariant::Thumbnail};
    s.send(PlainMsg{std::move(r)});
  }
  std::map<std::string, protocol::WorkspaceResult> answers;
  std::string stopped;
  const auto deadline = Clock::now() + 270s;
  while (answers.size() < kRequests && Clock::now() < deadline) {
    auto m = s.next();
    if (!m) {
      stopped = m.error().one_line();
      break;
    }
    if (const auto* x = m->get_if<protocol::WorkspaceResponseEnvelope>())
      answers.emplace(x->request_id, x->result);
  }
  const auto took = Clock::now() - sent;
  const std::size_t peak = status_kib(pid, "VmHWM");
  const std::size_t killed_at_kib = sampler.stop();

  ASSERT_EQ(killed_at_kib, 0u) << "resident memory reached " << killed_at_kib / 1024 << " MiB";
  std::cout << "[ memory   ] " << kRequests << " thumbnails of 7999 x 7999 in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms, peak RSS " << peak / 1024 << " MiB\n";
  EXPECT_LT(peak, kBoundKib);
  ASSERT_EQ(answers.size(), std::size_t{kRequests}) << stopped << "\n" << s.session_log();
  for (const auto& [id, result] : answers) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(result.ok());
    const auto* preview =
        std::get_if<FilePreview>(&std::get<WorkspaceResponse>(result.value).value);
    ASSERT_NE(preview, nullptr);
    const auto* image = std::get_if<FilePreview::Image>(&preview->value);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->mime, "image/jpeg");
    EXPECT_EQ(image->width, 512u);
    EXPECT_EQ(image->height, 512u);
  }

  // The session ends as usual once the shell does.
  s.type("\x03");
  s.type("exit 0\r");
  EXPECT_TRUE(
      s.until([](const PlainMsg& m) { return m.get_if<PlainMsg::ProcessExit>() != nullptr; }));
  const auto st = s.wait_exit();
  ASSERT_TRUE(st) << s.local_output();
  EXPECT_EQ(st->code, 0);
}

}  // namespace
}  // namespace velomink::e2e
