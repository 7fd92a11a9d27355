#pragma once
// A snapshot of everything below a directory, for tests that a request left a project (and its
// repository) as it was: each entry with its kind and contents (a link with its target), read
// through descriptors so that paths longer than the system's limit are read too.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace velomink::test_support {

using Tree = std::map<std::string, std::string>;

struct TreeReading {
  bool modes = false;    // each file's mode before its contents
  std::string left_out;  // an entry name left out wherever it appears (empty: none)
};

inline void read_tree_at(int fd, const std::string& prefix, const TreeReading& how, Tree& out) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ADD_FAILURE() << "cannot list " << prefix;
    if (fd >= 0) ::close(fd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* d = ::readdir(dir)) {
    std::string n = d->d_name;
    if (n != "." && n != ".." && n != how.left_out) names.push_back(n);
  }
  for (const auto& n : names) {
    const std::string rel = prefix + n;
    struct stat st {};
    if (::fstatat(::dirfd(dir), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ADD_FAILURE() << "cannot stat " << rel;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      out[rel] = "dir";
      read_tree_at(::openat(::dirfd(dir), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW),
                   rel + "/", how, out);
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(4096, '\0');
      auto len = ::readlinkat(::dirfd(dir), n.c_str(), target.data(), target.size());
      target.resize(len < 0 ? 0 : static_cast<std::size_t>(len));
      out[rel] = "link " + target;
    } else {
      std::string content = "file ";
      if (how.modes) content += std::to_string(st.st_mode) + " ";
      int f = ::openat(::dirfd(dir), n.c_str(), O_RDONLY | O_NOFOLLOW);
      char buf[65536];
      for (ssize_t r; f >= 0 && (r = ::read(f, buf, sizeof buf)) > 0;)
        content.append(buf, static_cast<std::size_t>(r));
      if (f >= 0) ::close(f);
      out[rel] = std::move(content);
    }
  }
  ::closedir(dir);
}

inline Tree tree_of(const std::filesystem::path& dir, const TreeReading& how = {}) {
  Tree out;
  read_tree_at(::open(dir.c_str(), O_RDONLY | O_DIRECTORY), "", how, out);
  return out;
}

// The entries that differ, each named once: a short list, where the whole trees (objects
// included) would be unreadable.
inline std::vector<std::string> tree_changes(const Tree& before, const Tree& after) {
  std::vector<std::string> changes;
  for (const auto& [path, what] : before) {
    auto it = after.find(path);
    if (it == after.end())
      changes.push_back("gone: " + path);
    else if (it->second != what)
      changes.push_back("changed: " + path);
  }
  for (const auto& [path, what] : after)
    if (!before.contains(path)) changes.push_back("new: " + path);
  return changes;
}

}  // namespace velomink::test_support
