// A cloned project can put anything at .velomink, .velomink/pairing and .gitignore. Whatever
// stands there, the session log, the session file, the QR images, their clean-up and the
// .gitignore line never change a file outside the project.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include "cli/test_support.hpp"
#include "pairing_fixtures.hpp"
#include "relay/log/log.hpp"
#include "relay/log/velomink_dir.hpp"
#include "relay/pairing/session_store.hpp"

namespace velomink::relay::project_boundary {
namespace {

namespace fs = std::filesystem;
using cli::testing::read_file;
using cli::testing::ScopedEnv;
using cli::testing::TempDir;
using cli::testing::write_file;

constexpr std::uint64_t kFarFuture = 4'000'000'000;  // every image is long expired by then
// A fixed instant, not one computed from the clock. It lies 2'300'000'000 seconds before
// kFarFuture, so a file given this time has expired for every call that is handed kFarFuture.
constexpr std::time_t kTwoDaysAgoish = 1'700'000'000;

// Sets access and modification time alike. lutimes changes a link itself and not its target, so
// ageing a planted link leaves the file it points to as it was. A failed assertion ends only this
// helper, not the calling test.
void age_file(const fs::path& p) {
  const timeval times[2] = {{kTwoDaysAgoish, 0}, {kTwoDaysAgoish, 0}};
  ASSERT_EQ(::lutimes(p.c_str(), times), 0) << p;
}

// Every entry below `root` (links not followed): its kind, and a regular file's bytes and
// modification time.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0);
    std::string what = std::to_string(st.st_mode & S_IFMT);
    // Only regular files are read, because opening a FIFO that has no writer would block. An aged
    // image gives "32768:1700000000:not ours: old.png", so even a rewrite with the same bytes
    // shows up through the time.
    if (S_ISREG(st.st_mode))
      what += ":" + std::to_string(st.st_mtim.tv_sec) + ":" + read_file(it->path());
    if (S_ISLNK(st.st_mode)) what += ":" + fs::read_symlink(it->path()).string();
    // Keys are relative to the root and sorted by the map, so two snapshots compare equal whatever
    // order the directory is listed in. A created or deleted file shows as a key too many or too
    // few.
    out[fs::relative(it->path(), root).string()] = what;
  }
  return out;
}

// A project beside files that are not the project's: a directory of old images and notes,
// and a text file.
struct Sandbox {
  // Must stay the first member: the three paths below are built from it, and members are
  // initialised in the order of their declaration.
  TempDir root;
  fs::path project = root / "project";
  fs::path outside = root / "outside";
  fs::path outside_file = root / "outside.txt";

  Sandbox() {
    fs::create_directories(project);
    fs::create_directories(outside);
    for (const char* png : {"old.png", "latest-shell.png", "shell-room.png"}) {
      write_file(outside / png, std::string("not ours: ") + png);
      // Makes the outside images old enough to expire, so a clean-up that went through a planted
      // link would delete them and the snapshot would show it.
      age_file(outside / png);
    }
    write_file(outside / "notes.txt", "notes\n");
    write_file(outside_file, "the user's own text\n");
  }
  // Everything but the project.
  std::map<std::string, std::string> others() const {
    // Drops the project's own entry and all below it. The slash in the prefix matters: a sibling
    // whose name merely begins with "project" would still be watched.
    auto all = snapshot(root.path());
    std::erase_if(
        all, [](const auto& e) { return e.first == "project" || e.first.starts_with("project/"); });
    return all;
  }
};

// What can stand where a directory is expected. A real directory is left out, since that is the
// one kind the code accepts there.
enum class Planted { LinkToFile, LinkToDirectory, DanglingLink, Fifo, Socket, RegularFile };

const char* name_of(Planted p) {
  switch (p) {
    case Planted::LinkToFile:
      return "symlink to a file";
    case Planted::LinkToDirectory:
      return "symlink to a directory";
    case Planted::DanglingLink:
      return "dangling symlink";
    case Planted::Fifo:
      return "FIFO";
    case Planted::Socket:
      return "socket";
    case Planted::RegularFile:
      return "regular file";
  }
  return "?";
}

// Puts one entry at `at`, whose parent must exist and which must itself be free. A failed
// assertion returns only from here; the caller notices through its own lstat of the same path.
void plant(Planted what, const Sandbox& sb, const fs::path& at) {
  switch (what) {
    case Planted::LinkToFile:
      fs::create_symlink(sb.outside_file, at);
      break;
    case Planted::LinkToDirectory:
      fs::create_directory_symlink(sb.outside, at);
      break;
    case Planted::DanglingLink:
      // The missing target is in the sandbox but outside the project, so a write that followed the
      // link would add "nowhere" to the snapshot.
      fs::create_symlink(sb.root / "nowhere", at);
      break;
    case Planted::Fifo:
      ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
      break;
    case Planted::Socket: {
      const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // Strictly less, to leave room for the terminating zero: memcpy copies the path without one,
      // and the zeroed addr supplies it.
      ASSERT_LT(at.native().size(), sizeof addr.sun_path);
      std::memcpy(addr.sun_path, at.c_str(), at.native().size());
      // bind creates the socket's entry in the file system, and closing the descriptor does not
      // remove it, so a socket with no listener stays behind.
      ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
      ::close(s);
      break;
    }
    case Planted::RegularFile:
      write_file(at, "plain\n");
      break;
  }
}

pairing_store::StoredPairingSession sample_session() {
  pairing_store::StoredPairingSession s;
  s.created_at_unix = 1'700'000'000;
  s.relay = "wss://relay.example.com";
  s.room = "Ab-_0123456789xZ";
  s.kind = "shell";
  return s;
}

TEST(ProjectBoundary, NothingOutsideChangesWhateverStandsAtTheThreeNames) {
  ScopedEnv env;
  env.set("VELOMINK_LOG_MAX_BYTES", std::nullopt);
  const Planted kinds[] = {Planted::LinkToFile, Planted::LinkToDirectory, Planted::DanglingLink,
                           Planted::Fifo,       Planted::Socket,          Planted::RegularFile};
  // Three names and six kinds give 18 cases, each in a new sandbox so that nothing carries over
  // from one to the next.
  for (const std::string name : {".velomink", ".velomink/pairing", ".gitignore"}) {
    for (const Planted kind : kinds) {
      SCOPED_TRACE(name + " as a " + name_of(kind));
      Sandbox sb;
      if (name == ".velomink/pairing") {
        // The parent has to be a real directory here, so that the planted entry is the only
        // obstacle.
        ASSERT_EQ(::mkdir((sb.project / ".velomink").c_str(), 0700), 0);
      }
      const fs::path at = sb.project / name;
      plant(kind, sb, at);
      const auto before = sb.others();
      struct stat planted_before {};
      ASSERT_EQ(::lstat(at.c_str(), &planted_before), 0);

      // All the operations run before any result is judged. One that is refused does not keep the
      // later ones from meeting the planted entry, and the single snapshot afterwards covers them
      // together.
      const auto check = check_velomink_dirs(sb.project);
      logging::SessionLog log;
      const auto log_path = log.init(sb.project);
      log.line("INFO", "a line");
      const auto saved = pairing_store::save_session(
          pairing_store::session_file_path(sb.project, "shell"), sample_session());
      const auto material = pairing::testing::sample_material();
      const auto images = pairing_store::write_pairing_qr_pngs(sb.project, material, kFarFuture);
      const auto cleaned = pairing_store::cleanup_expired_pairing_qr_pngs(sb.project, kFarFuture);
      const auto ignored = pairing_store::ensure_gitignore(sb.project);

      EXPECT_EQ(sb.others(), before) << "a file outside the project changed";
      struct stat planted_after {};
      ASSERT_EQ(::lstat(at.c_str(), &planted_after), 0);
      // Only the type is compared, because a regular .gitignore rightly changes its size and
      // content.
      EXPECT_EQ(planted_after.st_mode & S_IFMT, planted_before.st_mode & S_IFMT)
          << "what was planted was replaced";

      const std::string refusal =
          "refusing to use " + at.string() + ": it is not a directory of this project";
      if (name == ".velomink") {
        ASSERT_FALSE(check);
        EXPECT_EQ(check.error().message(), refusal);
        EXPECT_EQ(log_path, std::nullopt);
        EXPECT_FALSE(saved);
        ASSERT_FALSE(images);
        // The refusal is the last message of the chain, so the test leaves open what context is
        // put before it.
        EXPECT_EQ(images.error().chain().back(), refusal);
        EXPECT_FALSE(cleaned);
        // .gitignore stands beside .velomink, so its update succeeds even when that directory is
        // refused.
        EXPECT_TRUE(ignored);
      } else if (name == ".velomink/pairing") {
        ASSERT_FALSE(check);
        EXPECT_EQ(check.error().message(), refusal);
        // The log and the session file need only .velomink itself, so a bad pairing entry stops
        // the images and their clean-up but neither of these.
        EXPECT_EQ(log_path, sb.project / ".velomink" / "cli.log");
        EXPECT_TRUE(saved);
        ASSERT_FALSE(images);
        EXPECT_EQ(images.error().chain().back(), refusal);
        EXPECT_FALSE(cleaned);
        EXPECT_TRUE(ignored);
      } else if (kind == Planted::RegularFile) {
        EXPECT_TRUE(check);
        EXPECT_TRUE(images);
        EXPECT_TRUE(ignored);
        // The existing line stays and the new one is appended: "plain\n" becomes
        // "plain\n.velomink/\n".
        EXPECT_EQ(read_file(at), "plain\n.velomink/\n");
      } else {
        EXPECT_TRUE(check);
        EXPECT_TRUE(images);
        // Even a link to an ordinary text file is refused, while the directories, which nothing
        // blocks here, still work.
        ASSERT_FALSE(ignored);
        EXPECT_EQ(ignored.error().message(), "failed to update " + at.string());
      }
    }
  }
}

TEST(ProjectBoundary, AbsentDirectoriesAreMadePrivateAndRealOnesAreUsed) {
  Sandbox sb;
  EXPECT_TRUE(check_velomink_dirs(sb.project));  // creates nothing
  EXPECT_FALSE(fs::exists(sb.project / ".velomink"));
  auto missing = open_pairing_dir(sb.project, IfMissing::Leave);
  // Two layers: the outer result says that nothing went wrong, the inner value is empty because
  // there is no directory to open.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(fs::exists(sb.project / ".velomink"));

  auto made = open_pairing_dir(sb.project, IfMissing::Create);
  ASSERT_TRUE(made && *made);
  for (const char* dir : {".velomink", ".velomink/pairing"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((sb.project / dir).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    // The mask also covers the set-id and sticky bits, so the mode must be exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
  EXPECT_TRUE(check_velomink_dirs(sb.project));

  // A project reached through a link of the user's own is fine: only the names inside it are
  // held to being real directories.
  const fs::path via_link = sb.root / "link-to-project";
  fs::create_directory_symlink(sb.project, via_link);
  EXPECT_TRUE(check_velomink_dirs(via_link));
  auto again = open_velomink_dir(via_link, IfMissing::Leave);
  ASSERT_TRUE(again && *again);
}

// The clean-up removes expired images that are regular files of the directory it opened, and
// nothing else that carries the extension.
TEST(ProjectBoundary, CleanupRemovesOnlyRegularFiles) {
  Sandbox sb;
  const fs::path pairing = sb.project / ".velomink" / "pairing";
  fs::create_directories(pairing);
  write_file(pairing / "old.png", "expired");
  fs::create_symlink(sb.outside / "old.png", pairing / "link.png");
  fs::create_directory(pairing / "dir.png");
  ASSERT_EQ(::mkfifo((pairing / "fifo.png").c_str(), 0600), 0);
  // Everything is aged alike, so what survives does so because of its kind and not its age. The
  // link's target outside is old as well.
  for (const char* n : {"old.png", "link.png", "dir.png", "fifo.png"}) age_file(pairing / n);
  const auto before = sb.others();
  // Entries that are skipped are no error: the clean-up still reports success.
  ASSERT_TRUE(pairing_store::cleanup_expired_pairing_qr_pngs(sb.project, kFarFuture));
  EXPECT_FALSE(fs::exists(pairing / "old.png"));
  EXPECT_TRUE(fs::is_symlink(pairing / "link.png"));
  EXPECT_TRUE(fs::is_directory(pairing / "dir.png"));
  // symlink_status looks at the entry without opening it, so the FIFO cannot block the check.
  EXPECT_TRUE(fs::exists(fs::symlink_status(pairing / "fifo.png")));
  EXPECT_EQ(sb.others(), before);
}

// Once open, the log stays in the directory it opened: a .velomink swapped for a link later
// gets neither the reopened log nor a rotated archive.
TEST(ProjectBoundary, TheOpenLogRotatesInTheDirectoryItOpened) {
  ScopedEnv env;
  env.set("VELOMINK_LOG_MAX_BYTES", "100");
  Sandbox sb;
  // The fixed time makes the archive's name predictable: "2024-05-01 14:03:09" becomes
  // cli-2024-05-01-140309.log.gz. Running the job inline means the archive is finished when line()
  // returns, so the test need not wait.
  logging::SessionLog log({.timestamp = [] { return std::string("2024-05-01 14:03:09"); },
                           .spawn = [](std::function<void()> job) { job(); }});
  ASSERT_TRUE(log.init(sb.project));
  // At 120 characters this line alone exceeds the limit of 100 bytes, which makes a rotation due.
  log.line("INFO", std::string(120, 'a'));
  const fs::path moved = sb.project / "moved";
  fs::rename(sb.project / ".velomink", moved);
  fs::create_directory_symlink(sb.outside, sb.project / ".velomink");
  // Taken after the swap, when .velomink already leads to the outside directory, so a log or
  // archive written by path would appear as a new entry there.
  const auto before = sb.others();
  log.line("INFO", "after the swap");

  EXPECT_EQ(sb.others(), before);
  EXPECT_TRUE(fs::exists(moved / "cli-2024-05-01-140309.log.gz"));
  EXPECT_NE(read_file(moved / "cli.log").find("after the swap"), std::string::npos);
}

}  // namespace
}  // namespace velomink::relay::project_boundary
