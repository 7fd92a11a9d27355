#include "relay/log/rotation.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>
#include <thread>
#include <vector>

#include "relay/log/log.hpp"

namespace velomink::relay::logging {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxSuffix = 99;
constexpr std::size_t kReadPiece = 8192;
constexpr std::uint64_t kSecondsPerDay = 86'400;

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

fs::path gz_of(const fs::path& archive) {
  fs::path gz = archive;
  gz.replace_extension(".log.gz");
  return gz;
}

// Moves `from` to `to` only when `to` does not exist, so an archive is never replaced.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: the free-name check just before is the guard.
  return ::rename(from.c_str(), to.c_str()) == 0;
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

}  // namespace

std::string archive_stamp(std::string_view timestamp) {
  std::string out;
  for (char c : timestamp) {
    if (c == ' ') c = '-';
    if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) out += c;
  }
  return out;
}

std::optional<fs::path> rotate_log_file(const fs::path& live, const RotationHooks& hooks) {
  if (!live.has_parent_path()) return std::nullopt;
  const fs::path dir = live.parent_path();
  const std::string stamp = archive_stamp(hooks.timestamp ? hooks.timestamp() : local_timestamp());
  std::optional<fs::path> archive;
  for (std::size_t n = 0; n <= kMaxSuffix && !archive; ++n) {
    const fs::path candidate =
        dir / ("cli-" + stamp + (n == 0 ? "" : "-" + std::to_string(n)) + ".log");
    if (!exists_no_follow(candidate) && !exists_no_follow(gz_of(candidate))) archive = candidate;
  }
  // All names of this stamp taken: the live log stays until the stamp changes.
  if (!archive || !rename_no_replace(live, *archive)) return std::nullopt;
  auto job = [archive = *archive, dir] { log_compression_thread(archive, dir); };
  if (hooks.spawn) {
    hooks.spawn(job);
  } else {
    try {
      std::thread(job).detach();
    } catch (const std::system_error&) {
      // No thread: the plain archive stays and the next rotation's pruning counts it.
    }
  }
  return archive;
}

void log_compression_thread(const fs::path& archive, const fs::path& directory) {
  const fs::path target = gz_of(archive);
  const int in = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in >= 0) {
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out >= 0) {
      const bool ok = gzip_copy(in, out);
      const bool closed = ::close(out) == 0;
      if (ok && closed) {
        ::unlink(archive.c_str());
      } else {
        ::unlink(target.c_str());
      }
    }
    ::close(in);
  }
  prune_log_archives(directory);
}

void prune_log_archives(const fs::path& directory, std::optional<std::chrono::nanoseconds> now_override) {
  const std::uint64_t retention = [] {
    auto days = env_u64("VELOMINK_LOG_RETAIN_DAYS");
    if (!days) return kDefaultRetainDays * kSecondsPerDay;
    return *days > UINT64_MAX / kSecondsPerDay ? UINT64_MAX : *days * kSecondsPerDay;
  }();
  struct Entry {
    fs::path path;
    Instant mtime;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(directory, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing that fails half-way is a directory that cannot be listed: nothing is pruned.
    if (ec) return;
    const std::string name = it->path().filename().string();
    const bool archive_name = name.starts_with("cli-") && (name.ends_with(".log") || name.ends_with(".log.gz"));
    if (!archive_name) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;  // this entry alone is skipped
    entries.push_back({it->path(), {st.st_mtim.tv_sec, st.st_mtim.tv_nsec}});
  }
  if (ec) return;
  const Instant now = now_override ? instant_of(*now_override) : wall_clock_now();
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; });
  for (std::size_t pos = 0; pos < entries.size(); ++pos) {
    const Entry& e = entries[pos];
    const bool keep = pos < kMaxLogArchives && !older_than(e.mtime, now, retention);
    if (!keep) ::unlink(e.path.c_str());
  }
}

}  // namespace velomink::relay::logging
