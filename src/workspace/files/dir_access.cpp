#include "workspace/files/dir_access.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace velomink::workspace::files {

namespace fs = std::filesystem;

namespace {

// The path the kernel has for an open descriptor.
std::expected<fs::path, int> descriptor_path(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  if (n < 0) return std::unexpected(errno);
  return fs::path(std::string(buf, static_cast<std::size_t>(n)));
}

EntryMeta meta_from_stat(fs::path real, const struct stat& st) {
  EntryMeta m;
  m.real = std::move(real);
  m.is_directory = S_ISDIR(st.st_mode);
  m.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (st.st_mtim.tv_sec >= 0)
    m.modified_unix_seconds = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  return m;
}

}  // namespace

std::expected<OpenDir, int> open_directory(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  OpenDir d{base::UniqueFd(fd), {}};
  auto real = descriptor_path(fd);
  if (!real) return std::unexpected(real.error());
  d.real = std::move(*real);
  return d;
}

std::expected<std::vector<std::string>, int> read_names(const OpenDir& dir, bool strict) {
  // fdopendir takes over the descriptor it is given, so it gets a duplicate of ours.
  int dup = ::fcntl(dir.fd.get(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::unexpected(errno);
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> d(::fdopendir(dup));
  if (!d) {
    int e = errno;
    ::close(dup);
    return std::unexpected(e);
  }
  ::rewinddir(d.get());
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(d.get());
    if (!ent) {
      if (errno != 0 && strict) return std::unexpected(errno);
      break;
    }
    std::string_view n(ent->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  return names;
}

EntryLookup inspect_entry(const ProjectRoot& root, const OpenDir& dir, const std::string& name) {
  EntryLookup out;
  struct stat st {};
  if (::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return out;  // gone
  if (!S_ISLNK(st.st_mode)) {
    // Read through the checked directory descriptor: this is the entry itself.
    out.kind = EntryLookup::Kind::Found;
    out.meta = meta_from_stat(dir.real / name, st);
    return out;
  }
  fs::path joined = dir.real / name;
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(joined.c_str(), nullptr), &std::free);
  if (!r) return out;  // dangling link, loop
  fs::path real(r.get());
  if (!root.contains(real)) return out;
  // The link's target, opened without following a link again: if something was swapped in
  // since realpath, the descriptor's own path shows it.
  int fd = ::open(real.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return out;
    out.kind = EntryLookup::Kind::Failed;
    out.err = errno;
    return out;
  }
  base::UniqueFd guard(fd);
  auto opened = descriptor_path(fd);
  if (!opened || *opened != real) return out;
  if (::fstat(fd, &st) != 0) {
    out.kind = EntryLookup::Kind::Failed;
    out.err = errno;
    return out;
  }
  if (S_ISLNK(st.st_mode)) return out;
  out.kind = EntryLookup::Kind::Found;
  out.meta = meta_from_stat(std::move(real), st);
  return out;
}

std::expected<std::optional<DirectoryVisit>, int> visit_directory(const ProjectRoot& root,
                                                                  const fs::path& path,
                                                                  WalkPlace place) {
  using Out = std::optional<DirectoryVisit>;
  const bool inner = place == WalkPlace::Inner;
  auto dir = open_directory(path);
  if (!dir) {
    if (inner) return Out();
    return std::unexpected(dir.error());
  }
  // A directory swapped for a link since it was noted may lead out: no part of the walk. (The
  // root's caller judges that for itself.)
  if (inner && !root.contains(dir->real)) return Out();
  auto names = read_names(*dir, /*strict=*/!inner);
  if (!names) {
    if (inner) return Out();
    return std::unexpected(names.error());
  }
  return Out(DirectoryVisit{std::move(*dir), std::move(*names)});
}

}  // namespace velomink::workspace::files
