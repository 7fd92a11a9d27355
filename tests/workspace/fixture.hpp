#pragma once
// A scratch project on disk for the workspace tests: a real directory with files, links and a
// sibling tree outside it, removed again at the end.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "workspace/project_root.hpp"

namespace velomink::workspace::testing {

class TempTree {
 public:
  TempTree() {
    std::string templ = (std::filesystem::temp_directory_path() / "velomink-ws-XXXXXX").string();
    char* made = ::mkdtemp(templ.data());
    base_ = std::filesystem::canonical(made ? made : "/tmp");
    std::filesystem::create_directories(base_ / "a");
  }
  ~TempTree() {
    std::error_code ec;
    // Undo permission changes a test made so everything can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(
             base_, std::filesystem::directory_options::skip_permission_denied, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    std::filesystem::remove_all(base_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // The scratch directory; the project is its "a".
  [[nodiscard]] const std::filesystem::path& base() const { return base_; }
  [[nodiscard]] std::filesystem::path root() const { return base_ / "a"; }
  [[nodiscard]] ProjectRoot project() const { return ProjectRoot(root(), kProjectId); }

  // Writes a file (parents made) under the scratch directory.
  void file(const std::string& rel, std::string_view content = "x") const {
    auto p = base_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  void dir(const std::string& rel) const { std::filesystem::create_directories(base_ / rel); }
  void link(const std::string& rel, const std::string& target) const {
    std::filesystem::create_directories((base_ / rel).parent_path());
    std::filesystem::create_symlink(target, base_ / rel);
  }
  // Many empty files, quickly.
  void empty_files(const std::string& dir_rel, std::size_t count,
                   std::string_view prefix = "f") const {
    auto d = base_ / dir_rel;
    std::filesystem::create_directories(d);
    for (std::size_t i = 0; i < count; ++i) {
      auto p = d / (std::string(prefix) + std::to_string(100000 + i));
      int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
  }

  static constexpr const char* kProjectId = "0123456789abcdef0123456789abcdef";

 private:
  std::filesystem::path base_;
};

}  // namespace velomink::workspace::testing
