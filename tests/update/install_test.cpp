// Checking a download and replacing an executable with it.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.hpp"
#include "support/unprivileged.hpp"
#include "update/install.hpp"

namespace velomink::update {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// SHA-256 of "abc".
constexpr std::string_view kAbcDigest =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// One file is rewritten as the test goes on: 3 bytes for the digest checks, then 200,000, then 3
// again for the size checks. A check added in between has to mind which content is there.
TEST(DownloadChecks, DigestAndSize) {
  TempDir dir;
  const auto file = dir / "f";
  write_file(file, "abc");
  EXPECT_TRUE(verify_sha256(file, kAbcDigest));
  std::string upper(kAbcDigest);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Hex digits match in either letter case, so a manifest may give the digest in capitals.
  EXPECT_TRUE(verify_sha256(file, upper));

  // The real digest ends in "d", so just its last digit differs. A comparison that stopped short
  // of the end would pass here.
  auto wrong = verify_sha256(file, std::string(kAbcDigest.substr(0, 63)) + "0");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "checksum mismatch: expected " +
                                         std::string(kAbcDigest.substr(0, 63)) + "0, got " +
                                         std::string(kAbcDigest));
  EXPECT_FALSE(verify_sha256(file, std::string(kAbcDigest) + " "));  // length counts

  auto missing = verify_sha256(dir / "none", kAbcDigest);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to open " + (dir / "none").string());
  // The second message is the underlying cause, which a plain mismatch has no need of.
  EXPECT_EQ(missing.error().chain().size(), 2u);

  // A file read in several pieces.
  write_file(file, std::string(200000, 'x'));
  EXPECT_TRUE(
      verify_sha256(file, "91e3faafd322bcdf160f3f0ce886acb092b9b9e2a1e8526b40f21a8898a8700b"));

  write_file(file, "abc");
  // A manifest need not announce a size, and without one there is nothing to compare, so the check
  // passes.
  EXPECT_TRUE(check_download_size(file, std::nullopt));
  EXPECT_TRUE(check_download_size(file, 3));
  auto size = check_download_size(file, 4);
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().message(), "download size mismatch: expected 4, got 3");
  // A file that cannot be examined is reported as such, not as a size of zero.
  EXPECT_EQ(check_download_size(dir / "none", 3).error().message(),
            "failed to stat " + (dir / "none").string());
}

// The name is the last segment of the URL with other characters turned into "-" and outer dots and
// dashes trimmed. Percent escapes are not decoded: %2F%2E%2E becomes -2F-2E-2E and then 2F-2E-2E.
// A query is kept, so velomink?v=2&os=mac gives velomink-v-2-os-mac. If nothing remains, the name
// is velomink- and the target.
TEST(DownloadChecks, FileNameStaysInsideTheUpdateDirectory) {
  const std::string fallback = "velomink-x86_64-unknown-linux-gnu";
  struct Case {
    const char* url;
    std::string name;
  } cases[] = {
      {"https://h/releases/velomink-0.1.5", "velomink-0.1.5"},
      {"https://h/dl/velomink?v=2&os=mac", "velomink-v-2-os-mac"},
      {"https://h/dl/..hidden.", "hidden"},
      {"https://h/a/../../x", "x"},
      {"https://h/dl/", fallback},
      {"https://h/dl/..", fallback},
      {"https://h/dl/%2F%2E%2E", "2F-2E-2E"},
      {"https://h/dl/v\xc3\xa9lo", "v-lo"},  // one multi-byte character, one "-"
      {"plain-name", "plain-name"},
      {"", fallback},
  };
  for (const auto& c : cases)
    EXPECT_EQ(download_file_name(c.url, "x86_64-unknown-linux-gnu"), c.name) << c.url;
}

TEST(DownloadChecks, BackupPath) {
  // Without an extension ".old" is added, and with one, as in velomink.bin, it takes the
  // extension's place. By that rule velomink.old would map to itself, hence the exception for it.
  EXPECT_EQ(backup_path("/usr/bin/velomink"), "/usr/bin/velomink.old");
  EXPECT_EQ(backup_path("/opt/velomink.bin"), "/opt/velomink.old");
  // Never the executable itself.
  EXPECT_EQ(backup_path("/opt/velomink.old"), "/opt/velomink.old.old");
}

// An executable and a download side by side in an otherwise empty directory, so a listing shows at
// once whether a replacement left a backup or a temporary file.
class ReplaceExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    exe = dir / "velomink";
    download = dir / "download";
    write_file(exe, "old program");
    ::chmod(exe.c_str(), 0755);
    write_file(download, "new program");
  }
  // Sorted, because directory iteration has no fixed order and the tests compare the whole list.
  [[nodiscard]] std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir dir;
  std::filesystem::path exe, download;
};

TEST_F(ReplaceExecutable, KeepsTheOldOneAsBackupAndReplacesAgain) {
  ASSERT_TRUE(replace_executable(exe, download));
  EXPECT_EQ(read_file(exe), "new program");
  EXPECT_EQ(read_file(dir / "velomink.old"), "old program");
  EXPECT_EQ(read_file(download), "new program");
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  // The new program ends up with the same mode that SetUp gave the old one. Without the execute
  // bits it could not be started after the update.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(names(), (std::vector<std::string>{"download", "velomink",
                                               "velomink.old"}));  // no temporary left

  // A second update replaces the backup.
  write_file(download, "newer program");
  ASSERT_TRUE(replace_executable(exe, download));
  EXPECT_EQ(read_file(exe), "newer program");
  // Only one generation is kept: the backup now holds the program just replaced, and the original
  // "old program" is gone.
  EXPECT_EQ(read_file(dir / "velomink.old"), "new program");
}

TEST_F(ReplaceExecutable, FailureBeforeTheSwapChangesNothing) {
  // The copy beside the executable cannot be made: its name is too long for the file system.
  const auto long_exe = dir / std::string(250, 'v');
  // File names are commonly limited to 255 bytes. This one, at 250, fits, and so would its backup
  // at 254, so it is the longer name of the temporary copy that cannot be created.
  write_file(long_exe, "old program");
  auto r = replace_executable(long_exe, download);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to replace " + long_exe.string());
  EXPECT_EQ(read_file(long_exe), "old program");
  // No backup means that the copy is made before the old program is touched.
  EXPECT_FALSE(std::filesystem::exists(backup_path(long_exe)));

  // The download is looked at first, so when it is missing the failure names the download and not
  // the executable.
  auto missing = replace_executable(exe, dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to stat " + (dir / "none").string());
  EXPECT_EQ(read_file(exe), "old program");
  // The two executables and the download, with neither a backup nor a temporary file from the
  // failed attempts.
  EXPECT_EQ(names(), (std::vector<std::string>{"download", "velomink", std::string(250, 'v')}));
}

TEST_F(ReplaceExecutable, ReadOnlyDirectoryChangesNothing) {
  const auto ro = dir / "ro";
  std::filesystem::create_directory(ro);
  write_file(ro / "velomink", "old program");
  // The files change owner before the directory loses its write permission, so the unprivileged
  // user owns everything involved and the directory's mode is the one obstacle.
  test_support::give_to_unprivileged(dir.path());
  ::chmod(ro.c_str(), 0555);
  // As a user (root may write into a read-only directory): the download is the user's own and
  // can be made executable, so what fails is the copy beside the executable.
  const auto failed = test_support::run_unprivileged([&] {
    // Gives back text in either case, so an unexpected success shows up as "replaced" in the
    // comparison below.
    auto r = replace_executable(ro / "velomink", download);
    return r ? std::string("replaced") : r.error().message();
  });
  ::chmod(ro.c_str(), 0755);
  EXPECT_EQ(failed, "failed to replace " + (ro / "velomink").string());
  EXPECT_EQ(read_file(ro / "velomink"), "old program");
  // The directory still holds the executable alone, without a partial copy.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ro), {}), 1);
}

TEST(CurrentExecutable, IsThisTestProgram) {
  auto p = current_executable_path();
  ASSERT_TRUE(p);
  // The name of the program these tests are built into, so renaming that program means changing
  // this line.
  EXPECT_EQ(p->filename(), "update_tests");
}

}  // namespace
}  // namespace velomink::update
