#pragma once
// A throw-away project directory for the preview tests, with helpers that write fixture files
// and run the tools that make real archives and databases.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "workspace/files/preview.hpp"

namespace velomink::workspace::test {

namespace fs = std::filesystem;

class TempProject {
 public:
  TempProject() {
    std::string tmpl = (fs::temp_directory_path() / "vm-preview-XXXXXX").string();
    const char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    base_ = fs::canonical(tmpl);
    fs::create_directory(base_ / "project");
    root_ = base_ / "project";
  }
  ~TempProject() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  TempProject(const TempProject&) = delete;
  TempProject& operator=(const TempProject&) = delete;

  [[nodiscard]] const fs::path& root() const { return root_; }
  // A directory beside the project, outside it.
  [[nodiscard]] fs::path outside() const { return base_; }
  [[nodiscard]] ProjectRoot project() const { return ProjectRoot(root_, "p1"); }

  fs::path write(const std::string& rel, std::string_view bytes) const {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  fs::path write(const std::string& rel, const std::vector<std::uint8_t>& bytes) const {
    return write(rel, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // A file of `size` bytes that takes no disk space beyond `head`.
  fs::path sparse(const std::string& rel, std::string_view head, std::uint64_t size) const {
    const fs::path p = write(rel, head);
    fs::resize_file(p, size);
    return p;
  }
  // Runs a shell command inside the project directory; true when it exits 0.
  bool sh(const std::string& cmd) const {
    const std::string full = "cd '" + root_.string() + "' && (" + cmd + ") >/dev/null 2>&1";
    return std::system(full.c_str()) == 0;
  }

  [[nodiscard]] WsResult<protocol::FilePreview> read(
      std::string_view rel, std::uint32_t max_bytes = 1u << 30,
      protocol::ImageVariant v = protocol::ImageVariant::Thumbnail) const {
    return files::read_with_limits(project(), rel, max_bytes, v, files::PreviewLimits{});
  }

 private:
  fs::path base_;
  fs::path root_;
};

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

template <class T>
const T* as(const WsResult<protocol::FilePreview>& r) {
  if (!r) return nullptr;
  return std::get_if<T>(&r->value);
}

}  // namespace velomink::workspace::test
