// `velomink update` built against local files and a local HTTP server, with a stand-in
// executable: what it prints, what it leaves on disk, and that every failure leaves the
// executable as it was.

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support.hpp"
#include "update/command.hpp"
#include "update/install.hpp"

namespace velomink::update {
namespace {

using cli::i18n::CliLanguage;
using testing::file_url;
using ::testing::HasSubstr;
using testing::HttpServer;
using testing::read_file;
using ::testing::StartsWith;
using testing::TempDir;
using testing::write_file;

// Taken from the code under test, so the manifests built here offer a download to whichever build
// runs the tests.
constexpr std::string_view kTarget = UPDATE_TARGET;

// One entry of the manifest's downloads array. The values are pasted into the JSON as they stand,
// without escaping, so they must already be valid inside a JSON string. A three-value initialiser
// leaves target at this build's own, which is what lets the lookup find the entry.
struct Download {
  std::string url;
  std::string sha256;
  std::string extra;  // further members, each with a leading comma
  std::string target = std::string(kTarget);
};

// Builds the manifest as text, so a test can put unusual members in through extra. Doubled braces
// are literal ones to fmt. An extra of ,"size_bytes":11 lands after the digest and gives
// "sha256":"...","size_bytes":11} for that entry.
std::string manifest(std::string_view latest, const std::vector<Download>& downloads) {
  std::string list;
  // The list is empty just on the first round, so the separating comma goes in front of the second
  // and later entries.
  for (const auto& d : downloads)
    list += fmt::format(R"({}{{"target":"{}","url":"{}","sha256":"{}"{}}})",
                        list.empty() ? "" : ",", d.target, d.url, d.sha256, d.extra);
  return fmt::format(
      R"({{"schema":1,"app":"velomink","platform":"cli","latest_version":"{}","downloads":[{}]}})",
      latest, list);
}

// Gives every test its own directory tree: srv holds what is fetched, bin the executable to
// replace, and cfg/update is where downloads go. A test publishes a manifest, calls run, then
// looks at the returned status, the collected output and the files on disk.
class UpdateCommand : public ::testing::Test {
 protected:
  // The order matters: the directories must exist before files are written into them, and the
  // digest can be taken only once the new program is on disk.
  void SetUp() override {
    std::filesystem::create_directory(dir / "srv");
    exe = dir / "bin" / "velomink";
    std::filesystem::create_directory(dir / "bin");
    // The old and new bodies are both 11 bytes long, so the tests tell them apart by content or
    // digest and not by size.
    write_file(exe, "old program");
    ::chmod(exe.c_str(), 0755);
    write_file(dir / "srv" / "velomink-0.1.5", "new program");
    // The digest comes from the same function the command relies on. That function is held against
    // a known SHA-256 value separately, in the install tests.
    new_digest = *sha256_file(dir / "srv" / "velomink-0.1.5");
    // These differ from the URLs the tests pass to run, which keeps the fallback out of play until
    // a test sets its own pair.
    settings.primary_manifest_url = "http://127.0.0.1:9/unused-primary";
    settings.fallback_manifest_url = "http://127.0.0.1:9/unused-fallback";
    // Neither cfg nor cfg/update is created here. Tests use that: if the directory is still absent
    // after a run, the command stopped before it prepared a download.
    settings.update_dir = dir / "cfg" / "update";
    settings.executable = exe;
    // Collects the output instead of writing it, and reports success each time, so printing cannot
    // be what ends a run. It captures this, so settings must not be used after the fixture is
    // gone.
    settings.print = [this](std::string_view t) -> base::Status {
      printed += t;
      return {};
    };
  }

  // Writes the manifest and returns its URL.
  std::string publish(const std::string& text) {
    // One fixed file is overwritten on each call, so the URL stays the same and a second publish
    // replaces the first manifest. A test cannot keep two published manifests apart this way.
    write_file(dir / "srv" / "cli.json", text);
    return file_url(dir / "srv" / "cli.json");
  }
  // The announced size is the length of "new program", 11 bytes, so digest and size both match the
  // file in srv. Tests that need a failure copy this entry and change one thing.
  [[nodiscard]] Download good_download() const {
    return {file_url(dir / "srv" / "velomink-0.1.5"), new_digest, ",\"size_bytes\":11"};
  }
  // Reads settings as they are at the time of the call, so a test can change them between runs. It
  // does not clear printed: output adds up over several runs unless the test clears it.
  base::Status run(const std::string& url, bool download_only = false,
                   CliLanguage lang = CliLanguage::English) {
    return run_update_command(settings, url, download_only, lang);
  }
  // The name is the last segment of the URL in good_download, so this path fits downloads of that
  // file and not ones with another URL.
  [[nodiscard]] std::filesystem::path downloaded() const {
    return *settings.update_dir / "velomink-0.1.5";
  }

  TempDir dir;
  std::filesystem::path exe;
  std::string new_digest;
  UpdateSettings settings;
  std::string printed;
};

// The entry gives no kind, which counts as "binary", and the run is not download-only. Both are
// needed for the command to replace the executable itself.
TEST_F(UpdateCommand, ReplacesTheExecutableAndKeepsTheBackup) {
  const auto url = publish(manifest("0.1.5", {good_download()}));
  auto r = run(url);
  ASSERT_TRUE(r) << r.error().debug_string();
  // The whole output is compared, so an extra, missing or reordered line fails. The order also
  // shows that the checksum is confirmed before the update is announced.
  EXPECT_EQ(
      printed,
      fmt::format("Checking update manifest: {}\nDownloading 0.1.5 -> {}\nChecksum verified.\n"
                  "Velomink updated to 0.1.5\n",
                  url, downloaded().string()));
  // The executable is replaced from a copy: the download keeps its bytes in the update directory,
  // while the old program moves to the backup name.
  EXPECT_EQ(read_file(exe), "new program");
  EXPECT_EQ(read_file(dir / "bin" / "velomink.old"), "old program");
  EXPECT_EQ(read_file(downloaded()), "new program");
}

TEST_F(UpdateCommand, ChineseProgressLines) {
  const auto url = publish(manifest("0.1.5", {good_download()}));
  // Download-only, so that the lines about installing by hand are covered in Chinese as well. The
  // path then appears twice, as the destination and in the closing message.
  ASSERT_TRUE(run(url, true, CliLanguage::Chinese));
  EXPECT_EQ(
      printed,
      fmt::format("正在检查升级清单： {}\n正在下载 0.1.5 -> {}\n校验通过。\n升级文件已下载： {}\n"
                  "请手动安装；非 Windows 直连二进制可启用自动替换。\n",
                  url, downloaded().string(), downloaded().string()));
}

// Two ways to the same end: the caller asks for a download only, or the manifest offers a kind
// other than "binary". In both the file is fetched and verified, and the swap is left out.
TEST_F(UpdateCommand, DownloadOnlyAndOtherKindsLeaveTheExecutable) {
  Download archive = good_download();
  // Appended to the size member already in extra, hence the leading comma.
  archive.extra += ",\"kind\":\"archive\"";
  for (auto [download, only] : {std::pair{good_download(), true}, std::pair{archive, false}}) {
    // Without this the second round would still find the first round's text and pass on it.
    printed.clear();
    const auto url = publish(manifest("0.1.5", {download}));
    ASSERT_TRUE(run(url, only));
    EXPECT_THAT(
        printed,
        HasSubstr(fmt::format(
            "Checksum verified.\nDownloaded update: {}\nInstall it manually, or publish a direct "
            "non-Windows binary to enable self-replacement.\n",
            downloaded().string())));
    EXPECT_EQ(read_file(exe), "old program");
    EXPECT_FALSE(std::filesystem::exists(dir / "bin" / "velomink.old"));
    // Both rounds use the same file name, so the second download has to cope with a file that is
    // already there.
    EXPECT_EQ(read_file(downloaded()), "new program");
    // What was downloaded stays private to the user.
    struct stat st {};
    ASSERT_EQ(::stat(downloaded().c_str(), &st), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so a stray
    // bit of those kinds would fail the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST_F(UpdateCommand, UpToDateDownloadsNothing) {
  // The running version is 0.1.4. The list holds the same version, the same with a zero component
  // added, an older one, the same with a build suffix, and "v9", which is not taken as version 9.
  // None of them counts as newer.
  for (const char* latest : {"0.1.4", "0.1.4.0", "0.1.3", "0.1.4+build7", "v9"}) {
    printed.clear();
    const auto url = publish(manifest(latest, {good_download()}));
    ASSERT_TRUE(run(url)) << latest;
    EXPECT_EQ(
        printed,
        fmt::format("Checking update manifest: {}\nVelomink is already up to date: 0.1.4\n", url));
    // Being up to date ends the run before the update directory is made, not merely before the
    // transfer.
    EXPECT_FALSE(std::filesystem::exists(*settings.update_dir)) << latest;
  }
}

// The cases follow the command's path: unreadable text, the manifest's own checks, the choice of a
// download, then the transfer and its verification. They share one executable and one directory,
// so anything a case left behind would also show in the cases after it.
TEST_F(UpdateCommand, BadInputFailsWithTheExecutableUntouched) {
  Download wrong_hash = good_download();
  // A digest of the right length, 64 digits, that is simply not the file's. The failure is
  // therefore a mismatch and not a malformed value.
  wrong_hash.sha256 = std::string(64, '0');
  wrong_hash.extra = ",\"size_bytes\":99";  // the digest is checked first
  Download wrong_size = good_download();
  // The digest is right and the size is one more than the real 11 bytes, so the size check alone
  // can fail.
  wrong_size.extra = ",\"size_bytes\":12";
  Download missing = good_download();
  missing.url = file_url(dir / "srv" / "gone");
  Download other_target = good_download();
  // The one entry offered is for a different target, so the lookup finds nothing and the run ends
  // before any transfer.
  other_target.target = "aarch64-apple-darwin";
  struct Case {
    std::string manifest;
    // Listed from the outermost message inward. The loop compares the first one only.
    std::vector<std::string> chain;  // the error's first messages
  } cases[] = {
      {"{not json", {"invalid update manifest"}},
      {R"({"schema":3,"app":"velomink","platform":"cli","latest_version":"9"})",
       {"unsupported update manifest schema 3"}},
      {R"({"schema":1,"app":"other","platform":"cli","latest_version":"9"})",
       {"manifest app must be velomink"}},
      {R"({"schema":1,"app":"velomink","platform":"tui","latest_version":"9"})",
       {"manifest platform must be cli"}},
      {manifest("0.1.5", {other_target}), {fmt::format("no download for target {}", kTarget)}},
      {manifest("0.1.5", {wrong_hash}),
       {fmt::format("checksum mismatch: expected {}, got {}", wrong_hash.sha256, new_digest)}},
      {manifest("0.1.5", {wrong_size}), {"download size mismatch: expected 12, got 11"}},
      {manifest("0.1.5", {missing}), {"failed to download " + missing.url}},
  };
  // Taken once before the loop, so every case is held against the original program and not against
  // what the previous case left.
  const std::string before = *sha256_file(exe);
  for (const auto& c : cases) {
    auto r = run(publish(c.manifest));
    ASSERT_FALSE(r) << c.manifest;
    EXPECT_EQ(r.error().message(), c.chain.front()) << c.manifest;
    EXPECT_EQ(*sha256_file(exe), before) << c.manifest;
    EXPECT_FALSE(std::filesystem::exists(dir / "bin" / "velomink.old"));
    // A download that failed its checks is not left behind.
    EXPECT_FALSE(std::filesystem::exists(downloaded())) << c.manifest;
  }
}

TEST_F(UpdateCommand, ManifestNotUtf8) {
  // The byte 0xff cannot occur in UTF-8. The encoding has its own message, distinct from "invalid
  // update manifest", which is given for text that cannot be parsed.
  auto r = run(publish("{\"schema\":1,\"app\":\"\xff\"}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "manifest is not valid UTF-8");
}

// Three runs share one server: the primary fails and the fallback serves, another URL fails with
// no second try, and then primary and fallback both fail. The server's hit counts add up over the
// runs.
TEST_F(UpdateCommand, OnlyThePrimaryUrlFallsBack) {
  HttpServer server;
  server.route("/bin", HttpServer::Route::ok("new program"));
  server.route("/fallback/cli.json",
               HttpServer::Route::ok(manifest("0.1.5", {{server.url("/bin"), new_digest, ""}})));
  settings.primary_manifest_url = server.url("/primary/cli.json");  // answers 404
  settings.fallback_manifest_url = server.url("/fallback/cli.json");

  // The URL passed equals the configured primary, and that is what brings the fallback in. Both
  // settings must therefore be set before the call.
  auto r = run(settings.primary_manifest_url, true);
  ASSERT_TRUE(r) << r.error().debug_string();
  // Compared up to the version only, since the rest of the output holds the destination path.
  EXPECT_THAT(printed,
              StartsWith(fmt::format(
                  "Checking update manifest: {}\nPrimary manifest unreachable, trying: {}\n"
                  "Downloading 0.1.5",
                  settings.primary_manifest_url, settings.fallback_manifest_url)));

  printed.clear();
  // Answered with 404 like the primary, but this URL is not the configured primary, so its failure
  // is final.
  auto other = run(server.url("/other/cli.json"));
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().message(),
              StartsWith("curl failed for " + server.url("/other/cli.json") + ": "));
  EXPECT_THAT(other.error().message(), HasSubstr("404"));
  EXPECT_EQ(printed, "Checking update manifest: " + server.url("/other/cli.json") + "\n");
  // Still the single hit from the first run: the second one did not ask the fallback.
  EXPECT_EQ(server.hits("/fallback/cli.json"), 1);

  // Both failing: the error is the primary's.
  settings.fallback_manifest_url = server.url("/also-missing");
  auto both = run(settings.primary_manifest_url);
  ASSERT_FALSE(both);
  EXPECT_THAT(both.error().message(),
              StartsWith("curl failed for " + settings.primary_manifest_url + ": "));
  // The fallback was tried, yet its own failure does not replace the primary's in the message.
  EXPECT_EQ(server.hits("/also-missing"), 1);
}

// The manifests come from local files, so the HTTP server is involved in the download step alone.
// None of the entries announces a size, so a size check cannot be what stops the first two.
TEST_F(UpdateCommand, HttpDownloadsRedirectsAndCutShortBodies) {
  HttpServer server;
  server.route("/bin", HttpServer::Route::ok("new program"));
  server.route("/to-http", HttpServer::Route::redirect(server.url("/bin")));
  server.route("/short", HttpServer::Route::cut_short("new program", 4));
  const std::string before = *sha256_file(exe);

  // The digest is that of the file behind the redirect, so following it would have ended in a
  // successful update.
  Download redirected{server.url("/to-http"), new_digest, ""};
  auto refused = run(publish(manifest("0.1.5", {redirected})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "failed to download " + redirected.url);
  EXPECT_EQ(server.hits("/bin"), 0);  // the plain-http hop is never taken

  Download cut{server.url("/short"), new_digest, ""};
  auto short_body = run(publish(manifest("0.1.5", {cut})));
  ASSERT_FALSE(short_body);
  // curl itself reports a body shorter than announced as an error, so the run fails as a transfer
  // and does not get as far as the digest.
  EXPECT_EQ(short_body.error().message(), "failed to download " + cut.url);
  EXPECT_EQ(*sha256_file(exe), before);

  // A direct download over http works.
  Download direct{server.url("/bin"), new_digest, ""};
  ASSERT_TRUE(run(publish(manifest("0.1.5", {direct}))));
  EXPECT_EQ(read_file(exe), "new program");
}

// The file name is derived from the URL, so this test looks for files both inside the update
// directory and around it.
TEST_F(UpdateCommand, DownloadNamesStayInTheUpdateDirectory) {
  HttpServer server;
  server.route("/x", HttpServer::Route::ok("new program"));
  server.route("/dl/", HttpServer::Route::ok("new program"));
  // The first URL ends in "x" after its dot segments, and curl resolves those before it asks, so
  // the server sees /x. The second ends in a slash and leaves no last segment, so the name falls
  // back to velomink- and the target.
  for (auto [url, name] : {std::pair{server.url("/a/b/../../x"), std::string("x")},
                           std::pair{server.url("/dl/"), "velomink-" + std::string(kTarget)}}) {
    auto r = run(publish(manifest("0.1.5", {{url, new_digest, ""}})), true);
    ASSERT_TRUE(r) << url << r.error().debug_string();
    EXPECT_EQ(read_file(*settings.update_dir / name), "new program") << url;
  }
  // This directory is two levels above cfg/update, so a name that kept a leading ../../ would put
  // its file here.
  std::vector<std::string> top;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    top.push_back(e.path().filename());
  // A directory iterator gives entries in no particular order, so the names are sorted before they
  // are compared.
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"bin", "cfg", "srv"}));
  // Exactly the two downloads, with no partial or temporary file beside them.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(*settings.update_dir),
                          std::filesystem::directory_iterator()),
            2);
}

// Plain http to another host is refused before anything is fetched, for the manifest and for
// the download; nothing is created or changed.
TEST_F(UpdateCommand, PlainHttpToAnotherHostIsRefusedBeforeFetching) {
  HttpServer elsewhere("127.0.0.2");
  elsewhere.route("/cli.json", HttpServer::Route::ok(manifest("0.1.5", {good_download()})));
  elsewhere.route("/bin", HttpServer::Route::ok("new program"));

  const std::string manifest_url = elsewhere.url("/cli.json");
  auto r = run(manifest_url);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "update URL must use https: " + manifest_url);
  // The progress line comes before the URL check, and no line about a fallback follows it.
  EXPECT_EQ(printed, "Checking update manifest: " + manifest_url + "\n");

  // Here the manifest is a local file and is accepted, so it is the check of the download's own
  // URL that refuses.
  Download plain{elsewhere.url("/bin"), new_digest, ""};
  auto d = run(publish(manifest("0.1.5", {plain})));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "update URL must use https: " + plain.url);

  EXPECT_EQ(elsewhere.hits("/cli.json"), 0);
  EXPECT_EQ(elsewhere.hits("/bin"), 0);
  EXPECT_EQ(read_file(exe), "old program");
  EXPECT_FALSE(std::filesystem::exists(*settings.update_dir));
}

// A manifest of 2 MiB, valid JSON that offers this build a download, is refused whether it
// comes from a file or over http.
TEST_F(UpdateCommand, ManifestOverOneMebibyteIsRefused) {
  const std::string offer = manifest("0.1.5", {good_download()});
  // Spaces after the closing brace are valid JSON, so the text still parses and its size,
  // 2,097,152 bytes, is the only thing wrong with it.
  const std::string big = offer + std::string((2u << 20) - offer.size(), ' ');
  HttpServer server;
  server.route("/cli.json", HttpServer::Route::ok(big));
  for (const std::string& url : {publish(big), server.url("/cli.json")}) {
    auto r = run(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().message(), "update manifest is too large") << url;
    EXPECT_EQ(read_file(exe), "old program") << url;
    EXPECT_FALSE(std::filesystem::exists(*settings.update_dir)) << url;
  }
}

// Takes the shipped 30 seconds.
TEST_F(UpdateCommand, LongStalledManifestServerEndsAtTheTimeLimit) {
  HttpServer server;
  server.route("/stall", HttpServer::Route::stalling());
  // Read from fresh settings, so the run waits for the shipped default. The message expected below
  // spells out 30, so a new default needs a change there as well.
  settings.manifest_timeout_seconds = UpdateSettings{}.manifest_timeout_seconds;
  auto r = run(server.url("/stall"));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("curl failed for " + server.url("/stall") + ": "));
  // A limit of 30 seconds shows up as something like "timed out after 30001 milliseconds", so the
  // text is matched only as far as its leading digits.
  EXPECT_THAT(r.error().message(), HasSubstr("timed out after 30"));  // curl names the time in ms
  EXPECT_EQ(read_file(exe), "old program");
}

TEST_F(UpdateCommand, UpdateDirectoryThatCannotBeCreated) {
  // With a regular file at cfg, the path cfg/update cannot be made. The manifest and its download
  // are good, so creating the directory is the step that fails.
  write_file(dir / "cfg", "a file where the directory should be");
  const auto url = publish(manifest("0.1.5", {good_download()}));
  auto r = run(url);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to create " + settings.update_dir->string());
  EXPECT_EQ(read_file(exe), "old program");
}

// A program called velomink.old is its own "old" name: its backup goes beside it, and the
// update leaves an executable at its path whether it succeeds or a step fails.
TEST_F(UpdateCommand, AProgramCalledVelominkOldKeepsAProgramAtItsPath) {
  const auto named_old = dir / "bin" / "velomink.old";
  std::filesystem::rename(exe, named_old);
  settings.executable = named_old;
  const auto url = publish(manifest("0.1.5", {good_download()}));

  // The backup's name is taken by a directory that cannot be removed: the step fails.
  std::filesystem::create_directories(dir / "bin" / "velomink.old.old" / "in-the-way");
  // The directory in the way has a child. Being non-empty, it cannot be cleared by a plain remove,
  // so the backup name stays taken.
  auto failed = run(url);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), fmt::format("failed to move {} to {}", named_old.string(),
                                                  (dir / "bin" / "velomink.old.old").string()));
  // The program must still be at its own path after the failed move, since otherwise a failed
  // update would leave nothing to run.
  EXPECT_EQ(read_file(named_old), "old program");
  // Frees the backup name, so the second run differs from the first in that one respect.
  std::filesystem::remove_all(dir / "bin" / "velomink.old.old");

  auto r = run(url);
  ASSERT_TRUE(r) << r.error().debug_string();
  EXPECT_EQ(read_file(named_old), "new program");
  // Content alone is not enough: the replacement must carry an execute bit. Even for root this
  // check needs at least one to be set.
  EXPECT_EQ(::access(named_old.c_str(), X_OK), 0);
  EXPECT_EQ(read_file(dir / "bin" / "velomink.old.old"), "old program");
}

// A manifest that came over the network may not name a local file: the download is refused
// before it is read, and nothing is downloaded or changed.
TEST_F(UpdateCommand, AManifestOverHttpCannotNameAFileDownload) {
  HttpServer server;
  // The entry has a file URL that is accepted when the manifest itself is a local file, as in the
  // first test. Here only the manifest's origin differs.
  server.route("/cli.json", HttpServer::Route::ok(manifest("0.1.5", {good_download()})));
  auto r = run(server.url("/cli.json"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "update URL must use https: " + good_download().url);
  // The manifest was fetched once, so the refusal comes from the download's URL and not from the
  // manifest's.
  EXPECT_EQ(server.hits("/cli.json"), 1);
  EXPECT_FALSE(std::filesystem::exists(*settings.update_dir));
  EXPECT_EQ(read_file(exe), "old program");
}

// A transfer that runs past the announced size ends there: a size mismatch, with the body cut
// at the size (one read past it at most), and no file left.
TEST_F(UpdateCommand, ADownloadPastItsAnnouncedSizeIsStoppedAndRemoved) {
  const std::string big(std::size_t{8} << 20, 'x');
  HttpServer server;
  server.route("/big", HttpServer::Route::ok(big));
  write_file(dir / "srv" / "big", big);
  for (const std::string& url : {server.url("/big"), file_url(dir / "srv" / "big")}) {
    // The digest does not belong to this body either, yet the size is what gets reported. For a
    // complete file the order is the other way round, with the digest checked first.
    Download d{url, new_digest, ",\"size_bytes\":65536"};
    auto r = run(publish(manifest("0.1.5", {d})));
    ASSERT_FALSE(r) << url;
    const std::string prefix = "download size mismatch: expected 65536, got ";
    ASSERT_THAT(r.error().message(), StartsWith(prefix)) << url;
    // The number after the prefix is how much was received before the transfer ended.
    const auto got = std::stoull(r.error().message().substr(prefix.size()));
    // An overrun is known only once a byte past 65,536 has arrived, and at most 1 MiB more may
    // follow, which gives 65,537 to 1,114,112. The full body of 8,388,608 bytes would fail the
    // upper bound.
    EXPECT_GT(got, 65536u) << url;
    EXPECT_LE(got, 65536u + 1024 * 1024) << url;
    EXPECT_FALSE(std::filesystem::exists(*settings.update_dir / "big")) << url;
    EXPECT_EQ(read_file(exe), "old program") << url;
  }
}

// Works on fresh settings without the fixture, which replaces the URLs and would hide the shipped
// ones.
TEST(UpdateDefaults, ShippedLimitsAndHosts) {
  UpdateSettings s;
  EXPECT_EQ(s.manifest_timeout_seconds, 30u);
  EXPECT_EQ(s.download_timeout_seconds, 300u);
  EXPECT_EQ(s.primary_manifest_url, PRIMARY_MANIFEST_URL);
  EXPECT_EQ(s.fallback_manifest_url, FALLBACK_MANIFEST_URL);
  // The manifests above offer 0.1.5 as newer and 0.1.4 as current, so a change of the running
  // version affects those tests too.
  EXPECT_EQ(s.running_version, "0.1.4");
}

}  // namespace
}  // namespace velomink::update
