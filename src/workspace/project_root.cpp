/*
 * Turns a path sent by the app into a real path inside the project. lexical_path refuses bad text
 * without touching the disk, then resolve follows symbolic links and compares the outcome with the
 * root, since a link inside the project may point out of it.
 */
#include "workspace/project_root.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace velomink::workspace {

namespace fs = std::filesystem;

namespace {

// realpath(3) of `p`, or the errno it failed with.
std::expected<fs::path, int> real_path(const fs::path& p) {
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  if (!r) return std::unexpected(errno);
  return fs::path(r.get());
}

// With prefix /a/b, the path /a/b/c matches but /a/bc does not, because "bc" and "b" differ as
// components.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto pi = path.begin();
  for (auto it = prefix.begin(); it != prefix.end(); ++it) {
    if (it->empty()) continue;  // a trailing separator of the prefix
    if (pi == path.end() || *pi != *it) return false;
    ++pi;
  }
  return true;
}

bool same_components(const fs::path& a, const fs::path& b) {
  return starts_with_components(a, b) && starts_with_components(b, a);
}

}  // namespace

bool ProjectRoot::contains(const fs::path& real) const {
  return starts_with_components(real, root_);
}

WsResult<fs::path> ProjectRoot::lexical_path(std::string_view p) const {
  // realpath takes a C string and would stop at a NUL, so the path resolved would not be the text
  // checked here.
  if (p.find('\0') != std::string_view::npos)
    return ws_fail(WorkspaceServiceError::outside_project());
  // Joining an absolute path with operator/ would drop the root altogether.
  if (!p.empty() && p.front() == '/') return ws_fail(WorkspaceServiceError::outside_project());
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view comp = p.substr(i, j - i);
    // Compares whole components: "a/../b" is refused, "a..b" passes.
    if (comp == "..") return ws_fail(WorkspaceServiceError::outside_project());
    i = j + 1;
  }
  if (p.empty()) return fs::path(root_.native() + "/");
  return root_ / fs::path(std::string(p));
}

WsResult<fs::path> ProjectRoot::resolve(std::string_view p) const {
  auto joined = lexical_path(p);
  if (!joined) return joined;
  auto first = real_path(*joined);
  if (!first) return ws_fail(WorkspaceServiceError::io(first.error()));
  if (!contains(*first)) return ws_fail(WorkspaceServiceError::outside_project());
  // A link swapped between the two calls shows up as a differing result and is refused.
  auto second = real_path(*joined);
  if (!second) return ws_fail(WorkspaceServiceError::io(second.error()));
  if (!same_components(*first, *second) || !contains(*second))
    return ws_fail(WorkspaceServiceError::outside_project());
  return *second;
}

}  // namespace velomink::workspace
