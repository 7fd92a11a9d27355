// A file swapped under a running preview: for a FIFO, a symlink out of the project and a
// symlink loop, no preview hangs and nothing outside the project is read.

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "preview_image_support.hpp"
#include "preview_support.hpp"

namespace velomink::workspace::test {
namespace {

using protocol::FilePreview;

TEST(PreviewRace, SwappedForFifoOrOutsideSymlink) {
  TempProject p;
  const std::string secret = "OUTSIDE-SECRET-" + std::string(100, 's');
  std::ofstream(p.outside() / "secret.txt") << secret;
  {
    // The outside file in every shape a preview reads, so a leak shows whatever kind it takes.
    std::ofstream(p.outside() / "secret.db") << secret;
  }
  const std::string zip_bytes = [&] {
    p.sh("echo inner > inner.txt && zip -q real.zip inner.txt && rm inner.txt");
    return slurp(p.root() / "real.zip");
  }();
  const auto png = write_png(photo_like(600, 400));
  const std::string png_bytes(png.begin(), png.end());
  p.sh("sqlite3 real.db 'CREATE TABLE t(x);'");
  const std::string db_bytes = slurp(p.root() / "real.db");

  struct Shape {
    const char* name;
    std::string content;
  };
  const Shape shapes[] = {
      {"t.txt", "inside text"}, {"t.png", png_bytes}, {"t.zip", zip_bytes}, {"t.db", db_bytes}};
  for (const auto& shape : shapes) {
    const fs::path target = p.root() / shape.name;
    const fs::path staged = p.root() / (std::string("staged-") + shape.name);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      int round = 0;
      while (!stop.load()) {
        std::error_code ec;
        const fs::path tmp = p.root() / ("swap-" + std::to_string(round % 2));
        fs::remove(tmp, ec);
        switch (round++ % 4) {
          case 0: {
            std::ofstream(staged, std::ios::binary) << shape.content;
            fs::rename(staged, target, ec);
            break;
          }
          case 1:
            ::mkfifo(tmp.c_str(), 0600);
            fs::rename(tmp, target, ec);
            break;
          case 2:
            fs::create_symlink(
                p.outside() / (std::string("secret") + fs::path(shape.name).extension().string()),
                tmp, ec);
            fs::rename(tmp, target, ec);
            break;
          default:
            // A symlink that leads out of the project and back in a loop.
            fs::create_symlink(p.outside() / "loop", p.outside() / "loop", ec);
            fs::create_symlink(p.outside() / "loop", tmp, ec);
            fs::rename(tmp, target, ec);
            break;
        }
      }
    });
    int answered = 0;
    for (int i = 0; i < 150; ++i) {
      const auto r = p.read(shape.name);
      ++answered;
      if (!r) continue;
      if (const auto* t = as<FilePreview::Text>(r)) {
        EXPECT_EQ(t->content.find("OUTSIDE-SECRET"), std::string::npos);
      }
      if (const auto* img = as<FilePreview::Image>(r)) {
        const std::string b(img->bytes.begin(), img->bytes.end());
        EXPECT_EQ(b.find("OUTSIDE-SECRET"), std::string::npos);
      }
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(answered, 150) << shape.name;
  }
}

}  // namespace
}  // namespace velomink::workspace::test
