/*
 * Drives log rotation and archive retention against real files in temporary directories: a full
 * log is moved to a stamped archive, gzipped, and old archives are pruned by age and by count. The
 * hooks fix the timestamp and usually run the compression job in place, so names and contents can
 * be checked as soon as a call returns; one test leaves the job to the log's own background work.
 * Size limit and retention come from environment variables, set before the call that reads them.
 * Most retention tests also set the files' modification times and pass their own "now", which
 * makes the boundaries exact.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <zlib.h>

#include <chrono>
#include <ctime>

#include <gtest/gtest.h>

#include "cli/test_support.hpp"
#include "relay/log/log.hpp"
#include "relay/log/rotation.hpp"

namespace velomink::relay::logging {
namespace {

namespace fs = std::filesystem;
using cli::testing::read_file;
using cli::testing::ScopedEnv;
using cli::testing::TempDir;
using cli::testing::write_file;

// What archive_stamp makes of the timestamp in inline_hooks; the two must change together, or the
// archive names expected below no longer match.
constexpr const char* kStamp = "2024-05-01-140309";

// The job runs on the caller's thread inside spawn, so the .gz is complete and the plain archive
// gone when rotate_log_file returns. The clock stands still, so repeated rotations collide on the
// same name.
RotationHooks inline_hooks() {
  return {.timestamp = [] { return std::string("2024-05-01 14:03:09"); },
          .spawn = [](std::function<void()> job) { job(); }};
}

std::string gunzip(const std::string& gz) {
  z_stream z{};
  // 15 is the largest window, and adding 16 makes zlib accept a gzip wrapper only; a bare zlib
  // stream would fail.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  char buf[4096];
  int rc;
  // Each pass yields up to 4096 bytes, and Z_OK means there may be more. A truncated archive ends
  // the loop as well, with Z_BUF_ERROR once no progress is possible, and then fails the
  // Z_STREAM_END check.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "one gzip member and nothing after it";
  inflateEnd(&z);
  return out;
}

// Sets whole seconds, on a symlink itself rather than its target. A failed ASSERT in a void helper
// leaves the helper only; the calling test goes on.
void set_mtime(const fs::path& p, std::time_t t) {
  const timeval times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::lutimes(p.c_str(), times), 0);
}

void set_mtime_ns(const fs::path& p, std::chrono::nanoseconds t) {
  // Rounding down keeps the remainder within 0 to 999999999, as utimensat requires: 1799913599.9 s
  // splits into 1799913599 s and 900000000 ns.
  const auto sec = std::chrono::floor<std::chrono::seconds>(t);
  const timespec ts{sec.count(), (t - sec).count()};
  const timespec times[2] = {ts, ts};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Directory iteration has no fixed order, so the names are sorted before they are compared.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LogRotation, StampKeepsDigitsLettersAndDashes) {
  EXPECT_EQ(archive_stamp("2024-05-01 14:03:09"), kStamp);
  EXPECT_EQ(archive_stamp("1714572189"), "1714572189");
  EXPECT_EQ(archive_stamp("-17"), "-17");
  // The space becomes a dash, while the slash and the dot are dropped: no path separator gets into
  // a file name.
  EXPECT_EQ(archive_stamp("a b/c.d"), "a-bcd");
}

TEST(LogRotation, ArchivesAreGzipOfTheRotatedText) {
  TempDir dir;
  // The run of 50'000 letters is longer than the 4096-byte buffer in gunzip, so unpacking takes
  // several passes.
  const std::string text = "line one\n" + std::string(50'000, 'z') + "\nline three\n";
  write_file(dir / "cli.log", text);
  const auto archive = rotate_log_file(dir / "cli.log", inline_hooks());
  // The returned path is the plain archive's, although the inline job has already replaced that
  // file with the .gz.
  ASSERT_EQ(archive, dir / (std::string("cli-") + kStamp + ".log"));
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{std::string("cli-") + kStamp + ".log.gz"}));
  const std::string gz = read_file(dir / (std::string("cli-") + kStamp + ".log.gz"));
  ASSERT_GT(gz.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
  EXPECT_EQ(gz[3], 0) << "no name, no comment";
  EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0')) << "modification time 0";
  EXPECT_EQ(gunzip(gz), text);
  struct stat st {};
  ASSERT_EQ(::stat((dir / (std::string("cli-") + kStamp + ".log.gz")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LogRotation, NamesInOneSecondCountUpAndNeverReplaceAnArchive) {
  TempDir dir;
  const std::string base = std::string("cli-") + kStamp;
  write_file(dir / (base + ".log.gz"), "older archive");  // taken although only the .gz exists
  write_file(dir / (base + "-1.log"), "uncompressed leftover");
  // Dropping the job leaves each archive uncompressed, so its text can be read directly and its
  // plain name stays taken.
  const RotationHooks keep_plain{.timestamp = inline_hooks().timestamp,
                                 .spawn = [](std::function<void()>) {}};
  write_file(dir / "cli.log", "a\n");
  // A name is taken if either its plain or its .gz form exists: the bare stamp by the .gz, -1 by
  // the plain file, so -2 is the first free one.
  EXPECT_EQ(rotate_log_file(dir / "cli.log", keep_plain), dir / (base + "-2.log"));
  write_file(dir / "cli.log", "b\n");
  EXPECT_EQ(rotate_log_file(dir / "cli.log", keep_plain), dir / (base + "-3.log"));
  EXPECT_EQ(read_file(dir / (base + ".log.gz")), "older archive");
  EXPECT_EQ(read_file(dir / (base + "-1.log")), "uncompressed leftover");
  EXPECT_EQ(read_file(dir / (base + "-2.log")), "a\n");

  // With the bare stamp and -1 to -3 already there, this fills the range up to -99. Rotation then
  // gives up and must leave the live log where it is, so that no text is lost.
  for (int n = 4; n <= 99; ++n) write_file(dir / (base + "-" + std::to_string(n) + ".log"), "");
  write_file(dir / "cli.log", "c\n");
  EXPECT_EQ(rotate_log_file(dir / "cli.log", keep_plain), std::nullopt);  // all 100 names taken
  EXPECT_EQ(read_file(dir / "cli.log"), "c\n");
  EXPECT_EQ(read_file(dir / (base + "-3.log")), "b\n");
}

TEST(LogRotation, LimitZeroRotatesBeforeEveryLine) {
  ScopedEnv env;
  env.set("VELOMINK_LOG_MAX_BYTES", "0");
  env.set("VELOMINK_LOG_RETAIN_DAYS", std::nullopt);
  TempDir dir;
  SessionLog log(inline_hooks());
  ASSERT_TRUE(log.init(dir.path()));
  // The size is checked before a line is written, and 0 >= 0 already holds for an empty file. The
  // first line therefore archives the empty log, the second archives "one" and the third archives
  // "two", leaving "three" live.
  for (const char* m : {"one", "two", "three"}) log.line("INFO", m);
  const fs::path v = dir / ".velomink";
  const std::string base = std::string("cli-") + kStamp;
  EXPECT_TRUE(read_file(v / "cli.log").ends_with("velomink: three\n"));
  EXPECT_EQ(gunzip(read_file(v / (base + ".log.gz"))), "");  // the file opened empty
  EXPECT_TRUE(gunzip(read_file(v / (base + "-1.log.gz"))).ends_with("velomink: one\n"));
  EXPECT_TRUE(gunzip(read_file(v / (base + "-2.log.gz"))).ends_with("velomink: two\n"));
  // Three archives and the live log; no plain archive is left beside its .gz.
  EXPECT_EQ(names_in(v).size(), 4u);
}

TEST(LogRotation, LeftoverAtTheLimitIsRotatedBeforeOpening) {
  ScopedEnv env;
  // Spaces around the number are ignored. The limit is inclusive: 1024 bytes rotate during init,
  // 1023 do not.
  env.set("VELOMINK_LOG_MAX_BYTES", " 1024 ");
  TempDir dir;
  const fs::path v = dir / ".velomink";
  fs::create_directories(v);
  write_file(v / "cli.log", std::string(1024, 'o'));
  SessionLog log(inline_hooks());
  ASSERT_TRUE(log.init(dir.path()));
  EXPECT_EQ(gunzip(read_file(v / (std::string("cli-") + kStamp + ".log.gz"))),
            std::string(1024, 'o'));
  EXPECT_EQ(read_file(v / "cli.log"), "");
  // One byte under the limit stays.
  TempDir under;
  fs::create_directories(under / ".velomink");
  write_file(under / ".velomink" / "cli.log", std::string(1023, 'u'));
  SessionLog other(inline_hooks());
  ASSERT_TRUE(other.init(under.path()));
  EXPECT_EQ(read_file(under / ".velomink" / "cli.log"), std::string(1023, 'u'));
}

TEST(LogRotation, BadLimitsFallBackToTheDefault) {
  // Had "1k", "-5" or the empty value been read as 1, 5 or 0, the 2000-byte file would have been
  // rotated and an archive would appear. The default is larger than that, so cli.log stays alone.
  for (const char* bad : {"1k", "-5", ""}) {
    ScopedEnv env;
    env.set("VELOMINK_LOG_MAX_BYTES", bad);
    TempDir dir;
    fs::create_directories(dir / ".velomink");
    write_file(dir / ".velomink" / "cli.log", std::string(2000, 'o'));
    SessionLog log(inline_hooks());
    ASSERT_TRUE(log.init(dir.path()));
    log.line("INFO", "x");
    EXPECT_EQ(names_in(dir / ".velomink"), std::vector<std::string>{"cli.log"}) << bad;
  }
}

TEST(LogRetention, KeepsTheTenNewestWithinTheRetention) {
  ScopedEnv env;
  env.set("VELOMINK_LOG_RETAIN_DAYS", std::nullopt);
  TempDir dir;
  const std::time_t now = 1'800'000'000;
  for (int i = 0; i < 11; ++i) {
    // Plain and compressed archives share one count of ten. The dates in the names run against the
    // modification times: the name with the latest date, 2024-01-20, gets the oldest time, so its
    // removal shows that the file time decides.
    const std::string name = "cli-2024-01-" + std::to_string(10 + i) + (i % 2 ? ".log" : ".log.gz");
    write_file(dir / name, "x");
    // Ages run from 100 to 1100 seconds, far within the retention, so only the count can remove a
    // file.
    set_mtime(dir / name, now - 100 * (i + 1));
  }
  write_file(dir / "cli.log", "live");
  write_file(dir / "notes.log", "mine");
  write_file(dir / "cli-backup.txt", "mine");
  // These three are about 115 days old, well past the retention, and stay because their names are
  // not those of archives: the live log, one without the cli- prefix and one without a .log or
  // .log.gz ending.
  set_mtime(dir / "cli.log", now - 10'000'000);
  set_mtime(dir / "notes.log", now - 10'000'000);
  set_mtime(dir / "cli-backup.txt", now - 10'000'000);
  prune_log_archives(dir.path(), std::chrono::seconds(now));
  EXPECT_FALSE(fs::exists(dir / "cli-2024-01-20.log.gz"));  // the oldest of eleven
  for (int i = 0; i < 10; ++i) {
    const std::string name = "cli-2024-01-" + std::to_string(10 + i) + (i % 2 ? ".log" : ".log.gz");
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  }
  for (const char* mine : {"cli.log", "notes.log", "cli-backup.txt"})
    EXPECT_TRUE(fs::exists(dir / mine)) << mine;
}

TEST(LogRetention, AgeAgainstTheRetentionDays) {
  const std::time_t now = 1'800'000'000;
  const std::time_t day = 86'400;
  struct Case {
    std::optional<std::string> days;
    std::time_t age;
    bool stays;
  };
  // Unset and unreadable values both mean 7 days. An age equal to the retention stays and one
  // second more goes; a time in the future gives a negative age, which is never too old.
  const Case cases[] = {
      {std::nullopt, 7 * day, true},
      {std::nullopt, 7 * day + 1, false},
      {"2", 2 * day, true},
      {"2", 2 * day + 1, false},
      {"0", 0, true},
      {"0", 1, false},
      {"0", -3600, true},  // in the future
      {"x", 6 * day, true},
      {"x", 8 * day, false},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("VELOMINK_LOG_RETAIN_DAYS", c.days);
    TempDir dir;
    write_file(dir / "cli-a.log", "x");
    set_mtime(dir / "cli-a.log", now - c.age);
    prune_log_archives(dir.path(), std::chrono::seconds(now));
    EXPECT_EQ(fs::exists(dir / "cli-a.log"), c.stays)
        << c.days.value_or("<unset>") << " age " << c.age;
  }
}

TEST(LogRetention, AgesCountToTheNanosecond) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // Starting half a second in lets an offset land in the same second or cross into the next one.
  const nanoseconds now = seconds(1'800'000'000) + nanoseconds(500'000'000);
  const nanoseconds day = seconds(86'400);
  struct Case {
    const char* days;
    nanoseconds mtime;
    bool stays;
  };
  // Comparing whole seconds would get the first case wrong: its file is 0.3 s old but shares the
  // second of "now", so its age would look like 0.
  const Case cases[] = {
      {"0", now - nanoseconds(300'000'000), false},  // earlier in the same second
      {"0", now - nanoseconds(1), false},
      {"0", now, true},
      {"0", now + nanoseconds(1), true},
      {"1", now - day, true},
      {"1", now - day - nanoseconds(1), false},
      {"1", now - day + nanoseconds(600'000'000), true},  // the nanoseconds borrow from the seconds
      {"1", now - day - nanoseconds(600'000'000), false},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("VELOMINK_LOG_RETAIN_DAYS", c.days);
    TempDir dir;
    write_file(dir / "cli-a.log.gz", "x");
    set_mtime_ns(dir / "cli-a.log.gz", c.mtime);
    prune_log_archives(dir.path(), now);
    EXPECT_EQ(fs::exists(dir / "cli-a.log.gz"), c.stays)
        << c.days << " days, mtime " << (c.mtime - now).count() << " ns from now";
  }
}

TEST(LogRetention, RetentionZeroRemovesAnArchiveJustMade) {
  ScopedEnv env;
  env.set("VELOMINK_LOG_RETAIN_DAYS", "0");
  TempDir dir;
  write_file(dir / "cli-2024-05-01-140309.log.gz", "x");
  // The live log is exempt even when the retention is zero.
  write_file(dir / "cli.log", "live");
  prune_log_archives(dir.path());  // the wall clock, most likely still in the archive's second
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"cli.log"});
}

TEST(LogRetention, FutureArchivesStayOnlyAmongTheTenNewest) {
  ScopedEnv env;
  env.set("VELOMINK_LOG_RETAIN_DAYS", "0");
  TempDir dir;
  const std::time_t now = 1'800'000'000;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "cli-f" + std::to_string(i) + ".log.gz";
    write_file(dir / name, "x");
    // The last file is still 989 seconds ahead of "now", so age removes none of them; f10 and f11
    // go because they are the oldest two of twelve.
    set_mtime(dir / name, now + 1000 - i);
  }
  prune_log_archives(dir.path(), std::chrono::seconds(now));
  EXPECT_EQ(names_in(dir.path()).size(), 10u);
  EXPECT_FALSE(fs::exists(dir / "cli-f10.log.gz"));
  EXPECT_FALSE(fs::exists(dir / "cli-f11.log.gz"));
}

TEST(LogRetention, FailedCompressionKeepsThePlainArchiveAndStillPrunes) {
  ScopedEnv env;
  env.set("VELOMINK_LOG_RETAIN_DAYS", std::nullopt);
  TempDir dir;
  // A directory in the archive's place: it opens but cannot be read.
  fs::create_directories(dir / "cli-x.log");
  write_file(dir / "cli-old.log.gz", "x");
  // Measured from the real clock, because log_compression_thread is given no "now"; 30 days is
  // well past the default of 7.
  set_mtime(dir / "cli-old.log.gz", std::time(nullptr) - 30 * 86'400);
  // Called directly, so it has finished on return. Pruning must not depend on the compression
  // having worked, and no partial .gz may stay behind.
  log_compression_thread(dir / "cli-x.log", dir.path());
  EXPECT_TRUE(fs::is_directory(dir / "cli-x.log"));
  EXPECT_FALSE(fs::exists(dir / "cli-x.log.gz"));
  EXPECT_FALSE(fs::exists(dir / "cli-old.log.gz"));
}

TEST(LogRotation, TheLogCompressesInTheBackgroundAndItsEndWaitsForIt) {
  ScopedEnv env;
  env.set("VELOMINK_LOG_MAX_BYTES", "1024");
  TempDir dir;
  const fs::path v = dir / ".velomink";
  fs::create_directories(v);
  write_file(v / "cli.log", std::string(1024, 'b'));
  const fs::path gz = v / (std::string("cli-") + kStamp + ".log.gz");
  {
    // With an empty spawn the log starts the compression itself, so the test has to wait for the
    // archive, for 500 * 2 ms or about a second at least.
    SessionLog log({.timestamp = inline_hooks().timestamp, .spawn = {}});
    ASSERT_TRUE(log.init(dir.path()));
    for (int i = 0; i < 500 && !fs::exists(gz); ++i) ::usleep(2000);
    // The archive's name appearing does not prove that the job has ended, so its contents and the
    // plain file are checked only after the log is destroyed.
    EXPECT_TRUE(fs::exists(gz));
  }
  // Once the log has gone, its compression has ended: only the archive is left.
  EXPECT_FALSE(fs::exists(v / (std::string("cli-") + kStamp + ".log")));
  EXPECT_EQ(gunzip(read_file(gz)), std::string(1024, 'b'));
}

}  // namespace
}  // namespace velomink::relay::logging
