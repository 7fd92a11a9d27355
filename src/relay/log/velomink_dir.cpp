#include "relay/log/velomink_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "cli/store_file.hpp"

namespace velomink::relay {
namespace fs = std::filesystem;
using cli::store_file::display;

namespace {

base::Error os_error(int err) {
  return base::Error(std::strerror(err)).with_os_code(err);
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// What stands at one name of a directory, as far as opening it as a directory goes.
struct DirEntry {
  enum class Kind : std::uint8_t { Open, Missing, NotADirectory, OpenFailed, CreateFailed };
  Kind kind;
  base::UniqueFd fd;
  int err = 0;
};

DirEntry open_dir_entry(int parent, const std::string& name, IfMissing if_missing) {
  using Kind = DirEntry::Kind;
  // Twice at most: a directory made by someone else between our look and our mkdirat is
  // opened (or refused) like one that was there before.
  for (int attempt = 0; attempt < 2; ++attempt) {
    base::UniqueFd fd(::openat(parent, name.c_str(), kDirFlags | O_NOFOLLOW));
    if (fd) {
      // Found open to others (made by an archive, or by a laxer umask): closed to them before
      // anything is written in it.
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return {Kind::OpenFailed, {}, errno};
      if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), kVelominkDirMode) != 0)
        return {Kind::OpenFailed, {}, errno};
      return {Kind::Open, std::move(fd)};
    }
    const int err = errno;
    // A symbolic link (to anything, or dangling) gives ENOTDIR or ELOOP here, as does a
    // regular file, FIFO, socket or device: the name is there but is no directory of ours.
    if (err == ENOTDIR || err == ELOOP) return {Kind::NotADirectory, {}, err};
    if (err != ENOENT) return {Kind::OpenFailed, {}, err};
    if (if_missing == IfMissing::Leave) return {Kind::Missing, {}};
    if (::mkdirat(parent, name.c_str(), kVelominkDirMode) != 0 && errno != EEXIST)
      return {Kind::CreateFailed, {}, errno};
  }
  return {Kind::OpenFailed, {}, ENOENT};
}

base::Result<std::optional<base::UniqueFd>> entry_result(DirEntry entry, const fs::path& shown) {
  using Kind = DirEntry::Kind;
  using Out = std::optional<base::UniqueFd>;
  switch (entry.kind) {
    case Kind::Open:
      return Out(std::move(entry.fd));
    case Kind::Missing:
      return Out();
    case Kind::NotADirectory:
      return base::fail(not_a_project_directory(shown));
    case Kind::CreateFailed:
      return base::fail(os_error(entry.err).context("failed to create " + display(shown)));
    case Kind::OpenFailed:
      break;
  }
  return base::fail(os_error(entry.err).context("failed to open " + display(shown)));
}

// A name that is no single ordinary component ("", ".", ".."): the path is the user's own.
bool ordinary_name(const fs::path& name) {
  return !name.empty() && name != "." && name != "..";
}

// The project root, as the user named it (links followed).
base::UniqueFd open_root(const fs::path& project) {
  return base::UniqueFd(::open(project.empty() ? "." : project.c_str(), kDirFlags));
}

struct FileOpen {
  base::UniqueFd fd;
  int err = 0;
  bool not_regular = false;
};

FileOpen open_file_entry(int dir, std::string_view name, int flags, mode_t mode) {
  const std::string n(name);
  base::UniqueFd fd(
      ::openat(dir, n.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!fd) {
    const int err = errno;
    // ELOOP: a symbolic link; ENXIO: a socket, or a FIFO nobody reads; EISDIR: a directory
    // opened for writing.
    return {{}, err, err == ELOOP || err == ENXIO || err == EISDIR};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {{}, errno, false};
  if (!S_ISREG(st.st_mode)) return {{}, 0, true};
  // A regular file: writes and reads wait as they normally do.
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return {{}, errno, false};
  return {std::move(fd)};
}

bool ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

base::Error not_a_regular_file() {
  return base::Error("it is not a regular file of this project");
}

}  // namespace

std::string not_a_project_directory(const fs::path& path) {
  return "refusing to use " + display(path) + ": it is not a directory of this project";
}

base::Result<base::UniqueFd> open_project_root(const fs::path& project) {
  base::UniqueFd fd = open_root(project);
  if (!fd) return base::fail(os_error(errno));
  return fd;
}

base::Result<std::optional<base::UniqueFd>> open_private_dir_at(int parent, std::string_view name,
                                                                const fs::path& shown,
                                                                IfMissing if_missing) {
  return entry_result(open_dir_entry(parent, std::string(name), if_missing), shown);
}

base::Result<std::optional<base::UniqueFd>> open_private_dir(const fs::path& dir,
                                                             IfMissing if_missing) {
  using Out = std::optional<base::UniqueFd>;
  const fs::path name = dir.filename();
  if (!ordinary_name(name)) {
    base::UniqueFd fd = open_root(dir);
    if (fd) return Out(std::move(fd));
    const int err = errno;
    if (err == ENOENT && if_missing == IfMissing::Leave) return Out();
    if (err != ENOENT) return base::fail(os_error(err).context("failed to open " + display(dir)));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return base::fail(os_error(ec.value()).context("failed to create " + display(dir)));
    fd = open_root(dir);
    if (!fd) return base::fail(os_error(errno).context("failed to open " + display(dir)));
    return Out(std::move(fd));
  }
  const fs::path parent_path = dir.parent_path();
  base::UniqueFd parent = open_root(parent_path);
  if (!parent) {
    const int err = errno;
    if (err == ENOENT && if_missing == IfMissing::Leave) return Out();
    if (err != ENOENT)
      return base::fail(os_error(err).context("failed to open " + display(parent_path)));
    // The ancestors are the user's own path: made with default permissions, as any mkdir -p.
    std::error_code ec;
    fs::create_directories(parent_path, ec);
    if (ec) return base::fail(os_error(ec.value()).context("failed to create " + display(dir)));
    parent = open_root(parent_path);
    if (!parent) return base::fail(os_error(errno).context("failed to create " + display(dir)));
  }
  return open_private_dir_at(parent.get(), name.native(), dir, if_missing);
}

base::Result<std::optional<base::UniqueFd>> open_velomink_dir(const fs::path& project,
                                                              IfMissing if_missing) {
  return open_private_dir(project / kVelominkDirName, if_missing);
}

base::Result<std::optional<base::UniqueFd>> open_pairing_dir(const fs::path& project,
                                                             IfMissing if_missing) {
  using Out = std::optional<base::UniqueFd>;
  auto velomink = VM_TRY(open_velomink_dir(project, if_missing));
  if (!velomink) return Out();
  return open_private_dir_at(velomink->get(), kPairingDirName,
                             project / kVelominkDirName / kPairingDirName, if_missing);
}

base::Status check_velomink_dirs(const fs::path& project) {
  using Kind = DirEntry::Kind;
  base::UniqueFd root = open_root(project);
  if (!root) return {};
  const fs::path velomink_path = project / kVelominkDirName;
  DirEntry velomink = open_dir_entry(root.get(), kVelominkDirName, IfMissing::Leave);
  if (velomink.kind == Kind::NotADirectory)
    return base::fail(not_a_project_directory(velomink_path));
  if (velomink.kind != Kind::Open) return {};
  DirEntry pairing = open_dir_entry(velomink.fd.get(), kPairingDirName, IfMissing::Leave);
  if (pairing.kind == Kind::NotADirectory)
    return base::fail(not_a_project_directory(velomink_path / kPairingDirName));
  return {};
}

base::Result<base::UniqueFd> open_regular_file_at(int dir, std::string_view name, int flags,
                                                  mode_t mode) {
  FileOpen f = open_file_entry(dir, name, flags, mode);
  if (f.not_regular) return base::fail(not_a_regular_file());
  if (!f.fd) return base::fail(os_error(f.err));
  return std::move(f.fd);
}

base::Result<std::optional<std::string>> read_regular_file_at(int dir, std::string_view name) {
  using Out = std::optional<std::string>;
  FileOpen f = open_file_entry(dir, name, O_RDONLY, 0);
  if (f.not_regular) return base::fail(not_a_regular_file());
  if (!f.fd) {
    if (f.err == ENOENT) return Out();
    return base::fail(os_error(f.err));
  }
  auto text = base::read_to_end(f.fd.get());
  if (!text) return base::fail(os_error(text.error()));
  return Out(std::move(*text));
}

base::Result<std::optional<LineScan>> scan_lines_at(int dir, std::string_view name,
                                                    std::string_view line) {
  using Out = std::optional<LineScan>;
  FileOpen f = open_file_entry(dir, name, O_RDONLY, 0);
  if (f.not_regular) return base::fail(not_a_regular_file());
  if (!f.fd) {
    if (f.err == ENOENT) return Out();
    return base::fail(os_error(f.err));
  }
  LineScan scan;
  // One line at a time, keeping no more of it than could still equal `line`: its text from
  // the first character that is no white space on (white space after it held only while the
  // line could still match).
  std::string kept;
  std::string pending_space;  // white space after what was kept, unless that line is too long
  bool space_overflow = false;
  bool too_long = false;
  bool started = false;
  const auto end_line = [&] {
    if (started && !too_long && kept == line) scan.found = true;
    kept.clear();
    pending_space.clear();
    space_overflow = false;
    too_long = false;
    started = false;
  };
  char buf[1 << 16];
  bool any = false;
  char last = '\n';
  bool holes_known = true;
  for (;;) {
    // A hole of a sparse file reads as NUL bytes, which no line of text holds: the line it is
    // in cannot match, and the hole is stepped over instead of read.
    if (holes_known) {
      const off_t at = ::lseek(f.fd.get(), 0, SEEK_CUR);
      const off_t data = at < 0 ? -1 : ::lseek(f.fd.get(), at, SEEK_DATA);
      if (data < 0 && errno == ENXIO) {
        // Nothing but a hole (or nothing at all) up to the end.
        struct stat st {};
        if (::fstat(f.fd.get(), &st) == 0 && st.st_size > at) {
          any = started = too_long = true;
          last = '\0';
        }
        break;
      }
      if (data < 0) {
        holes_known = false;  // a file system that does not tell: every byte is read
        if (at >= 0) ::lseek(f.fd.get(), at, SEEK_SET);
      } else if (data > at) {
        any = started = too_long = true;
        last = '\0';
      }
    }
    const ssize_t n = ::read(f.fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(os_error(errno));
    }
    if (n == 0) break;
    any = true;
    for (ssize_t i = 0; i < n; ++i) {
      if (too_long) {
        // Nothing more of this line matters: on to its end, if it ends in this piece.
        const void* nl = std::memchr(buf + i, '\n', static_cast<std::size_t>(n - i));
        if (nl == nullptr) break;
        i = static_cast<const char*>(nl) - buf;
      }
      const char c = buf[i];
      if (c == '\n') {
        end_line();
        continue;
      }
      if (ascii_space(c)) {
        if (!started) continue;
        if (kept.size() + pending_space.size() < line.size())
          pending_space.push_back(c);
        else
          space_overflow = true;
        continue;
      }
      started = true;
      if (space_overflow || kept.size() + pending_space.size() + 1 > line.size()) {
        too_long = true;
        continue;
      }
      kept += pending_space;
      pending_space.clear();
      kept.push_back(c);
    }
    last = buf[n - 1];
  }
  end_line();
  scan.ends_in_line = !any || last == '\n';
  return Out(scan);
}

namespace {

base::Status write_and_close(base::UniqueFd fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(os_error(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd.release()) != 0) return base::fail(os_error(errno));
  return {};
}

}  // namespace

base::Status write_whole_file(const fs::path& path, std::string_view bytes, unsigned mode) {
  base::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return base::fail(os_error(errno));
  return write_and_close(std::move(fd), bytes);
}

base::Status write_whole_file_at(int dir, std::string_view name, std::string_view bytes,
                                 unsigned mode) {
  auto fd = VM_TRY(
      open_regular_file_at(dir, name, O_WRONLY | O_CREAT | O_TRUNC, static_cast<mode_t>(mode)));
  return write_and_close(std::move(fd), bytes);
}

}  // namespace velomink::relay
