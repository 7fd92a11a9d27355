#pragma once
// The file half of the workspace service: one directory a page at a time, and a search of the
// whole project for paths that contain a text. Both only read the disk, hold no state beyond
// the project root and may run on several threads at once.
//
// Every directory read and every entry returned is first checked to lie inside the project:
// directories are opened without following a last symbolic link and the opened descriptor's
// own path is checked, so a link swapped in after the check cannot lead the walk outside.

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/workspace/response_records.hpp"
#include "workspace/project_root.hpp"
#include "workspace/service_error.hpp"

namespace velomink::workspace {

class FileService {
 public:
  static constexpr std::uint16_t kMaxPageSize = 100;
  static constexpr std::size_t kDirectoryEntryCap = 1000;
  static constexpr std::size_t kSearchVisitCap = 20'000;

  explicit FileService(ProjectRoot root) : root_(std::move(root)) {}

  [[nodiscard]] const ProjectRoot& root() const { return root_; }

  // One page of the directory `path` (relative to the root, "" the root itself).
  [[nodiscard]] WsResult<protocol::DirectoryPage> list(std::string_view path, std::uint16_t offset,
                                                       std::uint16_t limit) const;
  // The entries whose project-relative path contains `query` (trimmed, lower-cased).
  [[nodiscard]] WsResult<protocol::FileSearchPage> search(std::string_view query,
                                                          std::uint16_t limit) const;

 private:
  ProjectRoot root_;
};

namespace files {

// ".git", "dist", "build", ".next", "target", ".cache", "node_modules", byte for byte.
bool is_skipped_directory(std::string_view name);
// Listing order: directories first, then by lower-cased name, then by the name's bytes.
bool directory_entry_order(const protocol::DirectoryEntry& a, const protocol::DirectoryEntry& b);
// Search result order: by lower-cased path, then by the path's bytes.
bool search_result_order(const protocol::DirectoryEntry& a, const protocol::DirectoryEntry& b);
// `base` and `name` with one '/' between them ("" + name is the name; a base ending in '/'
// gets no second one).
std::string join_relative(std::string_view base, std::string_view name);

}  // namespace files

}  // namespace velomink::workspace
