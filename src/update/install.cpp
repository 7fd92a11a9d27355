/*
 * Checks a downloaded file against its expected digest and size, and swaps it in for an installed
 * program. The checks read the file back by path, so they cover what was stored rather than what
 * was received. The swap copies the download to a temporary file beside the program, keeps the old
 * program under a backup name, then renames the copy into place; each step relies on the one
 * before being complete.
 */
#include "update/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/random.hpp"
#include "cli/store_file.hpp"
#include "crypto/primitives.hpp"

namespace velomink::update {

namespace fs = std::filesystem;

namespace {

// Takes errno as an argument so that callers read it at once, before a cleanup call such as close
// or unlink can overwrite it.
base::Error os_error(int err) {
  return base::Error(std::strerror(err)).with_os_code(err);
}

std::string shown(const fs::path& p) {
  return cli::store_file::display(p);
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

bool ascii_equal_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A write may accept fewer bytes than asked: after 4096 of 10000 the loop goes on with the
// remaining 5904. EINTR means that nothing was written yet, so the same call is repeated.
base::Status write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Copies `from` into a new file `to` (which must not exist) with mode 0755, flushed to disk.
base::Status copy_to_new_executable(const fs::path& from, const fs::path& to) {
  FdCloser in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(os_error(errno));
  // O_EXCL refuses an existing file or link instead of writing into it, and mode 0700 keeps other
  // users from running a half-written program.
  FdCloser out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700)};
  if (out.fd < 0) return std::unexpected(os_error(errno));
  std::array<char, 65536> buf{};
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    VM_TRY_VOID(write_all(out.fd, buf.data(), static_cast<std::size_t>(n)));
  }
  // Unlike the mode given to open, this one is not reduced by the umask.
  if (::fchmod(out.fd, 0755) != 0) return std::unexpected(os_error(errno));
  if (::fsync(out.fd) != 0) return std::unexpected(os_error(errno));
  // Closed by hand because close can still report a write error; the -1 keeps the destructor from
  // closing the same number twice.
  const int fd = std::exchange(out.fd, -1);
  if (::close(fd) != 0) return std::unexpected(os_error(errno));
  return {};
}

// Flushes the directory's entries, since fsync on a file does not cover its name. Errors are
// dropped because the rename has already taken effect by then. A bare file name has an empty
// parent, which stands for the current directory.
void sync_directory(const fs::path& dir) {
  FdCloser d{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd >= 0) ::fsync(d.fd);
}

}  // namespace

base::Result<std::string> sha256_file(const fs::path& path) {
  FdCloser in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0)
    return std::unexpected(os_error(errno).context(fmt::format("failed to open {}", shown(path))));
  crypto::primitives::Sha256 hash;
  std::array<std::uint8_t, 65536> buf{};
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          os_error(errno).context(fmt::format("failed to read {}", shown(path))));
    }
    hash.update(base::ByteView(buf.data(), static_cast<std::size_t>(n)));
  }
  const auto digest = hash.finish();
  return base::hex_encode(base::ByteView(digest.data(), digest.size()));
}

base::Status verify_sha256(const fs::path& path, std::string_view expected) {
  const std::string actual = VM_TRY(sha256_file(path));
  if (!ascii_equal_ignore_case(expected, actual))
    return base::fail(fmt::format("checksum mismatch: expected {}, got {}", expected, actual));
  return {};
}

base::Status check_download_size(const fs::path& path, std::optional<std::uint64_t> expected) {
  if (!expected) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(os_error(errno).context(fmt::format("failed to stat {}", shown(path))));
  const auto actual = static_cast<std::uint64_t>(st.st_size);
  if (actual != *expected)
    return base::fail(
        fmt::format("download size mismatch: expected {}, got {}", *expected, actual));
  return {};
}

std::string download_file_name(std::string_view url, std::string_view target) {
  const auto slash = url.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
  std::string name;
  for (std::size_t i = 0; i < last.size();) {
    const auto c = static_cast<unsigned char>(last[i]);
    const bool kept = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '-' || c == '.' || c == '_';
    // A query stays part of the name: "dl/app v2?x=1" gives "app-v2-x-1".
    name.push_back(kept ? static_cast<char>(c) : '-');
    // A character of several bytes becomes one "-": skip its continuation bytes.
    ++i;
    if (c >= 0xC0)
      while (i < last.size() && (static_cast<unsigned char>(last[i]) & 0xC0) == 0x80) ++i;
  }
  // Trimming the ends drops leading dots, so the file is not hidden, and reduces ".." to nothing,
  // which leads to the fallback name.
  auto trimmed = [](char c) { return c == '-' || c == '.' || c == '_'; };
  std::size_t b = 0, e = name.size();
  while (b < e && trimmed(name[b])) ++b;
  while (e > b && trimmed(name[e - 1])) --e;
  name = name.substr(b, e - b);
  if (name.empty()) return fmt::format("velomink-{}", target);
  return name;
}

fs::path backup_path(const fs::path& executable) {
  fs::path backup = executable;
  // Both "velomink" and "velomink.bin" give "velomink.old".
  backup.replace_extension("old");
  // A program called "velomink.old" would be its own backup: it takes the name beside it with
  // one more ".old" instead, which never names the program itself.
  if (backup == executable) backup += ".old";
  return backup;
}

base::Result<fs::path> current_executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec)
    return std::unexpected(
        base::Error(ec.message()).context("failed to locate current executable"));
  return p;
}

base::Status replace_executable(const fs::path& executable, const fs::path& download) {
  const fs::path backup = backup_path(executable);
  struct stat st {};
  if (::stat(download.c_str(), &st) != 0)
    return std::unexpected(
        os_error(errno).context(fmt::format("failed to stat {}", shown(download))));
  if (::chmod(download.c_str(), 0755) != 0)
    return std::unexpected(
        os_error(errno).context(fmt::format("failed to make {} executable", shown(download))));

  // The new program is complete on disk before anything about the old one changes.
  std::uint8_t nonce[8];
  VM_TRY_VOID(base::fill_random(nonce));
  const fs::path dir = executable.parent_path();
  // Placed in the program's own directory because a rename cannot cross filesystems. The eight
  // random bytes become 16 hex digits after ".velomink.update-", which makes a clash with a
  // leftover file unlikely.
  const fs::path temp =
      dir / ("." + executable.filename().native() + ".update-" + base::hex_encode(nonce));
  auto replace_failed = [&](base::Error cause) {
    return std::unexpected(
        std::move(cause).context(fmt::format("failed to replace {}", shown(executable))));
  };
  if (auto copied = copy_to_new_executable(download, temp); !copied) {
    ::unlink(temp.c_str());
    return replace_failed(std::move(copied).error());
  }

  // Keep the old program as the backup under a second name (a hard link, or a copy where
  // links are not possible): the executable's path keeps a program throughout, and the one
  // rename below puts the new one there in a single step.
  ::unlink(backup.c_str());
  // link refuses an existing name, which is why any earlier backup was removed just before. Both
  // names then share one file until the rename below leaves the backup name holding the old
  // program.
  if (::link(executable.c_str(), backup.c_str()) != 0) {
    if (auto kept = copy_to_new_executable(executable, backup); !kept) {
      ::unlink(backup.c_str());
      ::unlink(temp.c_str());
      return std::unexpected(std::move(kept).error().context(
          fmt::format("failed to move {} to {}", shown(executable), shown(backup))));
    }
  }
  // The rename changes the directory entry without writing into the old file, so a process still
  // running from it is undisturbed.
  if (::rename(temp.c_str(), executable.c_str()) != 0) {
    base::Error cause = os_error(errno);
    ::unlink(temp.c_str());
    return replace_failed(std::move(cause));
  }
  sync_directory(dir);
  return {};
}

base::Status replace_current_executable(const fs::path& download) {
  return replace_executable(VM_TRY(current_executable_path()), download);
}

}  // namespace velomink::update
