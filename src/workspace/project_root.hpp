#pragma once
// The project directory and the rules that keep app paths inside it. `lexical_path` looks at
// the text alone; `resolve` also follows the file system to the real file.

#include <filesystem>
#include <string>
#include <string_view>

#include "workspace/service_error.hpp"

namespace velomink::workspace {

class ProjectRoot {
 public:
  // `root` must already be a real path (absolute, symbolic links resolved).
  ProjectRoot(std::filesystem::path root, std::string project_id)
      : root_(std::move(root)), project_id_(std::move(project_id)) {}

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] const std::string& project_id() const { return project_id_; }

  // The root joined with `p` as written, or "path is outside the current project". Touches no
  // file. The empty path gives the root followed by one '/'.
  [[nodiscard]] WsResult<std::filesystem::path> lexical_path(std::string_view p) const;
  // The real path of an existing file inside the project (resolved twice, both equal).
  [[nodiscard]] WsResult<std::filesystem::path> resolve(std::string_view p) const;
  // Whether `real` (a real path) is the root or lies under it, compared by whole components.
  [[nodiscard]] bool contains(const std::filesystem::path& real) const;

 private:
  std::filesystem::path root_;
  std::string project_id_;
};

}  // namespace velomink::workspace
