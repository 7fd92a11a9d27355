#include "relay/log/rotation.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "relay/log/log.hpp"
#include "relay/log/velomink_dir.hpp"

namespace velomink::relay::logging {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxSuffix = 99;
constexpr std::size_t kReadPiece = 8192;
constexpr std::uint64_t kSecondsPerDay = 86'400;

bool exists_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// "cli-…log" becomes "cli-…log.gz".
std::string gz_of(const std::string& archive) {
  fs::path gz = archive;
  gz.replace_extension(".log.gz");
  return gz.native();
}

// Moves `from` to `to` within `dir` only when `to` does not exist, so an archive is never
// replaced.
bool rename_no_replace(int dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: the free-name check just before is the guard.
  return ::renameat(dir, from.c_str(), dir, to.c_str()) == 0;
}

base::UniqueFd open_dir(const fs::path& dir) {
  return base::UniqueFd(
      ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool write_all(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One gzip member (no name, no comment, mtime 0) of everything `in` holds, DEFLATE level 6.
bool gzip_copy(int in, int out) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  unsigned char inbuf[kReadPiece];
  unsigned char outbuf[kReadPiece];
  bool ok = true;
  for (int flush = Z_NO_FLUSH; ok && flush != Z_FINISH;) {
    ssize_t n;
    do n = ::read(in, inbuf, sizeof inbuf);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      ok = false;
      break;
    }
    flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = inbuf;
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = outbuf;
      z.avail_out = sizeof outbuf;
      const int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) {
        ok = false;
        break;
      }
      ok = write_all(out, outbuf, sizeof outbuf - z.avail_out);
    } while (ok && z.avail_out == 0);
  }
  deflateEnd(&z);
  return ok;
}

// A wall-clock reading or a modification time, to the nanosecond: seconds since 1970 and the
// nanoseconds into that second (0 to 999,999,999). Kept as two numbers so that any time a file
// system can hold compares without overflow.
struct Instant {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  auto operator<=>(const Instant&) const = default;
};

Instant instant_of(std::chrono::nanoseconds since_epoch) {
  const auto sec = std::chrono::floor<std::chrono::seconds>(since_epoch);
  return {sec.count(), (since_epoch - sec).count()};
}

Instant wall_clock_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return {ts.tv_sec, ts.tv_nsec};
}

// Whether `t` lies more than `retention` seconds before `now`; a time at or after `now` never
// does.
bool older_than(Instant t, Instant now, std::uint64_t retention) {
  if (t >= now) return false;
  // now > t, so the difference of the seconds fits an unsigned 64-bit number.
  std::uint64_t sec = static_cast<std::uint64_t>(now.sec) - static_cast<std::uint64_t>(t.sec);
  std::int64_t nsec = now.nsec - t.nsec;
  if (nsec < 0) {
    sec -= 1;
    nsec += 1'000'000'000;
  }
  return sec > retention || (sec == retention && nsec > 0);
}

// The compression step of one archive of `dir`: .log.gz written, then the plain file removed;
// on failure the partial .log.gz goes and the plain archive stays.
void compress_log_archive_at(int dir, const std::string& archive) {
  const std::string target = gz_of(archive);
  // Regular files only: a FIFO at either name would make the job wait for ever.
  auto opened_in = open_regular_file_at(dir, archive, O_RDONLY);
  if (!opened_in) return;
  const base::UniqueFd in = std::move(*opened_in);
  auto opened_out = open_regular_file_at(dir, target, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!opened_out) return;
  base::UniqueFd out = std::move(*opened_out);
  const bool ok = gzip_copy(in.get(), out.get());
  const bool closed = ::close(out.release()) == 0;
  ::unlinkat(dir, (ok && closed ? archive : target).c_str(), 0);
}

}  // namespace

std::string archive_stamp(std::string_view timestamp) {
  std::string out;
  for (char c : timestamp) {
    if (c == ' ') c = '-';
    if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      out += c;
  }
  return out;
}

std::optional<fs::path> rotate_log_file(const fs::path& live, const RotationHooks& hooks) {
  if (!live.has_parent_path()) return std::nullopt;
  const base::UniqueFd dir = open_dir(live.parent_path());
  if (!dir) return std::nullopt;
  return rotate_log_file_at(dir.get(), live, hooks);
}

std::optional<fs::path> rotate_log_file_at(int dir, const fs::path& live,
                                           const RotationHooks& hooks) {
  if (!live.has_parent_path()) return std::nullopt;
  const fs::path shown = live.parent_path();
  const std::string stamp = archive_stamp(hooks.timestamp ? hooks.timestamp() : local_timestamp());
  std::optional<std::string> archive;
  for (std::size_t n = 0; n <= kMaxSuffix && !archive; ++n) {
    std::string candidate = "cli-" + stamp + (n == 0 ? "" : "-" + std::to_string(n)) + ".log";
    if (!exists_at(dir, candidate) && !exists_at(dir, gz_of(candidate)))
      archive = std::move(candidate);
  }
  // All names of this stamp taken: the live log stays until the stamp changes.
  if (!archive || !rename_no_replace(dir, live.filename().native(), *archive)) return std::nullopt;
  // The job owns a descriptor of its own: the log may rotate again and reopen meanwhile.
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy >= 0) {
    auto job_dir = std::make_shared<base::UniqueFd>(copy);
    auto job = [job_dir, name = *archive] { log_compression_thread_at(job_dir->get(), name); };
    if (hooks.spawn) {
      hooks.spawn(job);
    } else {
      job();
    }
  }
  return shown / *archive;
}

void log_compression_thread(const fs::path& archive, const fs::path& directory) {
  if (const base::UniqueFd dir = open_dir(archive.parent_path())) {
    const std::string name = archive.filename().native();
    compress_log_archive_at(dir.get(), name);
  }
  prune_log_archives(directory);
}

void log_compression_thread_at(int dir, const std::string& archive_name) {
  compress_log_archive_at(dir, archive_name);
  prune_log_archives_at(dir);
}

void prune_log_archives(const fs::path& directory,
                        std::optional<std::chrono::nanoseconds> now_override) {
  if (const base::UniqueFd dir = open_dir(directory))
    prune_log_archives_at(dir.get(), now_override);
}

void prune_log_archives_at(int dir, std::optional<std::chrono::nanoseconds> now_override) {
  const std::uint64_t retention = [] {
    auto days = env_u64("VELOMINK_LOG_RETAIN_DAYS");
    if (!days) return kDefaultRetainDays * kSecondsPerDay;
    return *days > UINT64_MAX / kSecondsPerDay ? UINT64_MAX : *days * kSecondsPerDay;
  }();
  struct Entry {
    std::string name;
    Instant mtime;
  };
  std::vector<Entry> entries;
  {
    // A listing of its own (not a dup, whose offset another listing of `dir` would share).
    const int listing_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return;
    DIR* stream = ::fdopendir(listing_fd);
    if (stream == nullptr) {
      ::close(listing_fd);
      return;
    }
    bool failed = false;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(stream);
      if (e == nullptr) {
        // A listing that fails half-way is a directory that cannot be listed: nothing is pruned.
        failed = errno != 0;
        break;
      }
      const std::string_view name(e->d_name);
      const bool archive_name =
          name.starts_with("cli-") && (name.ends_with(".log") || name.ends_with(".log.gz"));
      if (!archive_name) continue;
      struct stat st {};
      if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        continue;  // this entry alone is skipped
      entries.push_back({std::string(name), {st.st_mtim.tv_sec, st.st_mtim.tv_nsec}});
    }
    ::closedir(stream);
    if (failed) return;
  }
  const Instant now = now_override ? instant_of(*now_override) : wall_clock_now();
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; });
  for (std::size_t pos = 0; pos < entries.size(); ++pos) {
    const Entry& e = entries[pos];
    const bool keep = pos < kMaxLogArchives && !older_than(e.mtime, now, retention);
    if (!keep) ::unlinkat(dir, e.name.c_str(), 0);
  }
}

}  // namespace velomink::relay::logging
