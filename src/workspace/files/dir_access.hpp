#pragma once
// Reading directories of the project without being led outside it by a symbolic link: a
// directory is opened with its last component not followed and judged by the path its open
// descriptor really has; an entry's metadata is read relative to that descriptor, and a link is
// followed only to a real path that is checked and opened the same way.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "workspace/project_root.hpp"

namespace velomink::workspace::files {

struct OpenDir {
  base::UniqueFd fd;
  std::filesystem::path real;  // what the descriptor refers to, from the kernel
};

// Opens the directory at `path` (its last component must not be a link). Fails with the errno.
std::expected<OpenDir, int> open_directory(const std::filesystem::path& path);

// The names in an open directory ("." and ".." left out), in the order the system returns them.
// With `strict`, an error while reading ends the read with that errno; otherwise the names read
// so far are kept.
std::expected<std::vector<std::string>, int> read_names(const OpenDir& dir, bool strict);

struct EntryMeta {
  std::filesystem::path real;  // the entry's real path, inside the project
  bool is_directory = false;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_unix_seconds;
};

// What became of one directory entry: its metadata, left out (unresolvable or leading outside
// the project), or a failure to read its metadata (an errno).
struct EntryLookup {
  enum class Kind { Found, Skip, Failed } kind = Kind::Skip;
  EntryMeta meta;
  int err = 0;
};

EntryLookup inspect_entry(const ProjectRoot& root, const OpenDir& dir, const std::string& name);

// Where a directory stands in a walk: the request's own root, or a directory the walk met.
enum class WalkPlace : std::uint8_t { Root, Inner };

// One directory of a walk (a search) or of a listing, opened and read. Its entries are then
// looked at with inspect_entry; one whose metadata cannot be read is left out like one that
// vanished.
struct DirectoryVisit {
  OpenDir dir;
  std::vector<std::string> names;
};
// Opens and reads the directory at `path`. An inner directory that cannot be opened or read,
// for whatever reason of its own (a path longer than the system allows, a permission, a
// vanished entry, a link swapped in), is dropped: nothing, and the walk goes on. Only the
// root's failure is an error (its errno), an error while reading its names included.
std::expected<std::optional<DirectoryVisit>, int> visit_directory(const ProjectRoot& root,
                                                                  const std::filesystem::path& path,
                                                                  WalkPlace place);

}  // namespace velomink::workspace::files
