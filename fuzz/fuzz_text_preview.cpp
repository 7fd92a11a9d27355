// The preview of a project file under a text-like name, on arbitrary content, read the way the
// app's request reads it: text exactly as stored when it is UTF-8 without NUL, else binary, or
// too large for the request's limit; never a crash. The project is a directory of its own in
// TMPDIR, one per process, removed at exit.
//
// Input layout: byte 0 picks the file name, byte 1 the request's byte limit (in 16-byte steps,
// 0: none given); then the content.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <variant>

#include "base/utf8.hpp"
#include "fuzz_input.hpp"
#include "workspace/files/preview.hpp"

namespace {

namespace fs = std::filesystem;
namespace vf = velomink::workspace::files;
using velomink::fuzz::check;
using velomink::fuzz::fail;

constexpr const char* kNames[] = {"notes.txt", "Makefile", "main.rs",    "config.yaml",
                                  "README",    ".env",     "app.min.js", "data.json"};

// The project directory, made on first use and removed with what it holds at exit.
struct Project {
  Project() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/fuzz-preview-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
    dir = fs::canonical(pattern);
  }
  Project(const Project&) = delete;
  Project& operator=(const Project&) = delete;
  ~Project() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

void write_file(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("open the project file");
  for (std::size_t off = 0; off < size;) {
    const ssize_t w = ::write(fd, data + off, size - off);
    if (w <= 0) fail("write the project file");
    off += static_cast<std::size_t>(w);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static const Project project;
  const std::string name = kNames[data[0] % std::size(kNames)];
  const std::uint32_t max_bytes = std::uint32_t{data[1]} * 16;
  const std::string_view content = velomink::fuzz::as_text(data + 2, size - 2);
  write_file(project.dir / name, data + 2, size - 2);

  const velomink::workspace::ProjectRoot root(project.dir, "fuzz");
  const vf::PreviewLimits limits;
  const auto got = vf::read_with_limits(root, name, max_bytes,
                                        velomink::protocol::ImageVariant::Original, limits);
  if (!got) {
    check(!got.error().message.empty(), "an error without a message");
    return 0;
  }
  const std::uint64_t limit =
      std::min<std::uint64_t>(limits.text_bytes, std::max<std::uint32_t>(max_bytes, 1));
  using FP = velomink::protocol::FilePreview;
  if (const auto* t = std::get_if<FP::Text>(&got->value)) {
    check(t->content == content, "a text preview that is not the file's content");
    check(content.size() <= limit, "a text preview past its limit");
    check(velomink::base::is_valid_utf8(content) && content.find('\0') == std::string::npos,
          "a text preview of content that is not text");
    check(t->language == vf::language_for(name), "a text preview with another language");
    check(t->path == name, "a text preview of another path");
  } else if (const auto* b = std::get_if<FP::Binary>(&got->value)) {
    check(b->size == content.size(), "a binary preview of another size");
    check(content.size() <= limit, "a binary preview past the limit");
  } else if (const auto* l = std::get_if<FP::TooLarge>(&got->value)) {
    check(l->size == content.size() && content.size() > l->limit, "too large within the limit");
  } else {
    check(
        std::holds_alternative<FP::Database>(got->value) && content.starts_with("SQLite format 3"),
        "a text name previewed as media");
  }
  return 0;
}
