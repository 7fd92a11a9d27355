/*
 * Turns directory reads into pages and search results that carry cleaned-up, project-relative
 * paths. Both routes open a directory through visit_directory, check its real path against the
 * root, then pass each raw name to inspect_entry and drop whatever is not found or is a skipped
 * directory. Survivors are paired with a lower-cased key, sorted on it and cut to the requested
 * size. Nothing is kept between calls, so each page is a fresh read and an offset refers to the
 * directory as it is at that moment.
 */
#include "workspace/files/file_service.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <unordered_set>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "workspace/files/dir_access.hpp"
#include "workspace/text.hpp"

namespace velomink::workspace {

namespace fs = std::filesystem;
using protocol::DirectoryEntry;
using protocol::WorkspaceErrorCode;

namespace files {

bool is_skipped_directory(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kSkipped{
      ".git", "dist", "build", ".next", "target", ".cache", "node_modules"};
  // The comparison is exact, so "Build" is not skipped. The callers ask only about directories,
  // which leaves a plain file named "build" visible.
  return std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end();
}

bool directory_entry_order(const DirectoryEntry& a, const DirectoryEntry& b) {
  if (a.is_directory != b.is_directory) return a.is_directory;
  std::string la = unicode_lower(a.name), lb = unicode_lower(b.name);
  // Names that differ only in case fall through to the byte comparison, so "README" comes before
  // "readme" and the order stays definite.
  if (la != lb) return la < lb;
  return a.name < b.name;
}

bool search_result_order(const DirectoryEntry& a, const DirectoryEntry& b) {
  std::string la = unicode_lower(a.path), lb = unicode_lower(b.path);
  if (la != lb) return la < lb;
  return a.path < b.path;
}

std::string join_relative(std::string_view base, std::string_view name) {
  std::string out(base);
  // An empty base must get no slash, or a top-level entry would come out as "/name" instead of a
  // relative path.
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace files

namespace {

// A limit of 0 becomes 1 and 500 becomes 100, so a page can always make progress.
std::uint16_t clamp_limit(std::uint16_t limit) {
  return std::clamp<std::uint16_t>(limit, 1, FileService::kMaxPageSize);
}

DirectoryEntry make_entry(std::string name, std::string path, const files::EntryMeta& m) {
  return DirectoryEntry{std::move(name), std::move(path), m.is_directory, m.size,
                        m.modified_unix_seconds};
}

// An entry with its sort key computed once.
struct Keyed {
  // The lower-cased name in a listing, the lower-cased relative path in a search.
  std::string lower;
  DirectoryEntry entry;
};

WorkspaceServiceError not_a_directory() {
  return {WorkspaceErrorCode::InvalidRequest, "path is not a directory", false};
}

}  // namespace

WsResult<protocol::DirectoryPage> FileService::list(std::string_view path, std::uint16_t offset,
                                                    std::uint16_t limit) const {
  auto resolved = root_.resolve(path);
  if (!resolved) return ws_fail(resolved.error());
  struct stat st {};
  // A path that cannot be examined gets the same answer as one that is not a directory; errno is
  // reported only for failures after this point.
  if (::stat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return ws_fail(not_a_directory());
  auto visit = files::visit_directory(root_, *resolved, files::WalkPlace::Root);
  if (!visit) return ws_fail(WorkspaceServiceError::io(visit.error()));
  // Dereferencing is sound because a Root visit yields either an error or a value; only Inner
  // visits come back empty.
  const files::OpenDir& dir = (*visit)->dir;
  // visit_directory leaves this check to its caller for a Root visit, and the directory may have
  // changed since the path was resolved.
  if (!root_.contains(dir.real)) return ws_fail(WorkspaceServiceError::outside_project());
  const std::vector<std::string>& names = (*visit)->names;

  std::vector<Keyed> collected;
  collected.reserve(names.size());
  for (const std::string& raw : names) {
    auto found = files::inspect_entry(root_, dir, raw);
    // An entry whose metadata cannot be read is left out like one that vanished.
    if (found.kind != files::EntryLookup::Kind::Found) continue;
    // The lookup above needs the raw bytes, since the replaced form of an invalid UTF-8 name may
    // not exist on disk.
    std::string name = base::utf8_lossy(raw);
    if (found.meta.is_directory && files::is_skipped_directory(name)) continue;
    std::string lower = unicode_lower(name);
    std::string entry_path = files::join_relative(path, name);
    collected.push_back(
        {std::move(lower), make_entry(std::move(name), base::utf8_lossy(entry_path), found.meta)});
  }
  // Same order as directory_entry_order, but using the stored keys; the two must be changed
  // together.
  std::stable_sort(collected.begin(), collected.end(), [](const Keyed& a, const Keyed& b) {
    if (a.entry.is_directory != b.entry.is_directory) return a.entry.is_directory;
    if (a.lower != b.lower) return a.lower < b.lower;
    return a.entry.name < b.entry.name;
  });

  protocol::DirectoryPage page;
  page.path = std::string(path);
  page.capped = collected.size() > kDirectoryEntryCap;
  std::size_t n = std::min(collected.size(), kDirectoryEntryCap);
  std::size_t start = std::min<std::size_t>(offset, n);
  // With 250 entries and a limit of 100, offset 100 gives end 200 and more to come; offset 200
  // gives candidate_end 300, end 250 and no more. An offset past the end yields an empty page.
  std::size_t candidate_end = start + clamp_limit(limit);
  std::size_t end = std::min(candidate_end, n);
  page.entries.reserve(end - start);
  for (std::size_t i = start; i < end; ++i) page.entries.push_back(std::move(collected[i].entry));
  page.has_more = candidate_end < n;
  // The cast cannot lose bits, because end never exceeds the cap of 1000.
  if (page.has_more) page.next_offset = static_cast<std::uint16_t>(end);
  return page;
}

WsResult<protocol::FileSearchPage> FileService::search(std::string_view query,
                                                       std::uint16_t limit) const {
  std::string needle = unicode_lower(base::trim_unicode_whitespace(base::utf8_lossy(query)));
  if (needle.empty())
    return ws_fail(WorkspaceErrorCode::InvalidRequest, "search query is empty", false);
  std::size_t max_results = clamp_limit(limit);

  struct Pending {
    fs::path abs;
    std::string rel;
    std::string lower_rel;  // '/' ends every case context, so parts lower-case on their own
  };
  std::vector<Pending> stack{{root_.root(), std::string(), std::string()}};
  std::unordered_set<std::string> visited;
  std::vector<Keyed> results;
  std::size_t visits = 0;
  bool complete = true;

  while (!stack.empty() && complete) {
    Pending item = std::move(stack.back());
    stack.pop_back();
    // Only the starting item has an empty relative path, so only the root's failure can end the
    // search with an error.
    const auto place = item.rel.empty() ? files::WalkPlace::Root : files::WalkPlace::Inner;
    auto visit = files::visit_directory(root_, item.abs, place);
    if (!visit) return ws_fail(WorkspaceServiceError::io(visit.error()));
    // Gone, replaced, too deep for a path or closed to us: nothing to read there.
    if (!*visit) continue;
    const files::OpenDir* dir = &(*visit)->dir;
    // Remembering real paths stops link cycles and reads a directory reachable by several names
    // once, under the name met first.
    if (!root_.contains(dir->real) || !visited.insert(dir->real.native()).second) continue;
    std::vector<std::string>* names = &(*visit)->names;

    struct Named {
      std::string raw, name, lower;
    };
    std::vector<Named> entries;
    entries.reserve(names->size());
    for (std::string& raw : *names) {
      std::string name = base::utf8_lossy(raw);
      std::string lower = unicode_lower(name);
      entries.push_back({std::move(raw), std::move(name), std::move(lower)});
    }
    // Sorting before the visit cap applies keeps the cut-off from depending on the system's order,
    // except among names equal in lower case.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Named& a, const Named& b) { return a.lower < b.lower; });

    std::vector<Pending> children;
    for (Named& e : entries) {
      // Tested before an entry is taken, so exactly 20,000 entries still count as complete and the
      // next one ends the walk. Matches found so far are kept.
      if (visits >= kSearchVisitCap) {
        complete = false;
        break;
      }
      // Counted before the lookup, so entries that are then dropped use up the allowance too.
      ++visits;
      auto found = files::inspect_entry(root_, *dir, e.raw);
      // An entry whose metadata cannot be read is left out like one that vanished.
      if (found.kind != files::EntryLookup::Kind::Found) continue;
      if (found.meta.is_directory && files::is_skipped_directory(e.name)) continue;
      std::string rel_entry = files::join_relative(item.rel, e.name);
      std::string lower_rel = files::join_relative(item.lower_rel, e.lower);
      // The whole path is searched, so "src" also matches everything below src/, and "src/ma"
      // finds src/main.cpp.
      bool matches = lower_rel.find(needle) != std::string::npos;
      // The real path is stored because a directory is opened without following a last link; the
      // relative path keeps the link's own name. Both strings are copied here since a match moves
      // them away below.
      if (found.meta.is_directory) children.push_back({found.meta.real, rel_entry, lower_rel});
      if (matches)
        results.push_back({std::move(lower_rel),
                           make_entry(std::move(e.name), std::move(rel_entry), found.meta)});
    }
    // Pushed in reverse so that the first child is popped first, giving a depth-first walk in name
    // order.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
  }

  std::stable_sort(results.begin(), results.end(), [](const Keyed& a, const Keyed& b) {
    if (a.lower != b.lower) return a.lower < b.lower;
    return a.entry.path < b.entry.path;
  });
  protocol::FileSearchPage page;
  // Matches are gathered beyond the limit, so the page holds the first ones in sorted order, and
  // capped covers both a shortened walk and surplus matches.
  page.capped = !complete || results.size() > max_results;
  std::size_t n = std::min(results.size(), max_results);
  page.entries.reserve(n);
  for (std::size_t i = 0; i < n; ++i) page.entries.push_back(std::move(results[i].entry));
  return page;
}

}  // namespace velomink::workspace
