// The launcher's quiet update check: the primary manifest decides when it offers a notice,
// otherwise the fallback, and failures mean no notice.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support.hpp"
#include "update/notice.hpp"

namespace velomink::update {
namespace {

using testing::file_url;
using testing::TempDir;
using testing::write_file;

// The doubled braces are fmt escapes for literal JSON braces, so only the version and the target
// are filled in. The manifest lists a single download, by default for UPDATE_TARGET.
std::string offer(std::string_view version, std::string_view target = UPDATE_TARGET) {
  return fmt::format(R"({{"schema":1,"app":"velomink","platform":"cli","latest_version":"{}",
    "downloads":[{{"target":"{}","url":"https://h/v","sha256":"00"}}]}})",
                     version, target);
}

TEST(UpdateNotice, FromManifestText) {
  auto newer = notice_from_manifest_text(offer("0.1.5"), "0.1.4", UPDATE_TARGET);
  // This checks only that the text parsed. A valid manifest with nothing to offer is also a
  // success, holding nullopt, while unreadable text is an error with a message.
  ASSERT_TRUE(newer);
  EXPECT_EQ(*newer, UpdateNotice{"0.1.5"});
  EXPECT_EQ(notice_from_manifest_text(offer("0.1.4"), "0.1.4", UPDATE_TARGET), std::nullopt);
  // A newer version that lists no download for the asked target is no notice rather than an error.
  EXPECT_EQ(notice_from_manifest_text(offer("0.1.5", "other-target"), "0.1.4", UPDATE_TARGET),
            std::nullopt);
  auto bad = notice_from_manifest_text("[", "0.1.4", UPDATE_TARGET);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid update manifest");
}

TEST(UpdateNotice, PrimaryThenFallback) {
  TempDir dir;
  // Without text no file is written, yet the URL is still returned. It then names a file that does
  // not exist, which is how a case plays an unreachable source.
  auto at = [&](const std::string& name, const std::optional<std::string>& text) {
    if (text) write_file(dir / name, *text);
    return file_url(dir / name);
  };
  const std::string invalid = R"({"schema":2})";
  struct Case {
    const char* what;
    std::optional<std::string> primary, fallback;  // none: unreachable
    std::optional<std::string> shown;
  } cases[] = {
      {"primary offers", offer("0.1.5"), offer("0.1.6"), "0.1.5"},
      {"primary current, fallback offers", offer("0.1.4"), offer("0.1.5"), "0.1.5"},
      {"primary unreachable, fallback current", std::nullopt, offer("0.1.4"), std::nullopt},
      {"primary offers another build only", offer("0.1.5", "x86_64-apple-darwin"), offer("0.1.6"),
       "0.1.6"},
      {"fallback invalid", offer("0.1.4"), invalid, std::nullopt},
      {"primary invalid, fallback offers", invalid, offer("0.1.7"), "0.1.7"},
      {"both unreachable", std::nullopt, std::nullopt, std::nullopt},
  };
  // Numbering gives each case its own file names. With shared names, an "unreachable" source would
  // find the file an earlier case wrote.
  int n = 0;
  for (const auto& c : cases) {
    // Only the URLs are replaced. No running version is set, so the expectations need a default
    // that is at least 0.1.4 and below 0.1.5.
    NoticeSources sources;
    sources.primary_manifest_url = at(fmt::format("p{}.json", n), c.primary);
    sources.fallback_manifest_url = at(fmt::format("f{}.json", n), c.fallback);
    ++n;
    EXPECT_EQ(check_update_notice(sources), c.shown) << c.what;
  }
}

// A primary manifest over plain http to another host is never fetched, and one over 1 MiB
// offers nothing: in both cases the fallback decides.
TEST(UpdateNotice, RefusedPrimaryLeavesTheFallbackToDecide) {
  TempDir dir;
  testing::HttpServer elsewhere("127.0.0.2");
  elsewhere.route("/cli.json", testing::HttpServer::Route::ok(offer("0.1.5")));
  // JSON allows trailing spaces, so the 2 MiB of padding leaves a valid 0.1.5 offer that can be
  // turned down only for its size.
  const std::string big = offer("0.1.5") + std::string(2u << 20, ' ');
  write_file(dir / "big.json", big);
  write_file(dir / "current.json", offer("0.1.4"));
  write_file(dir / "newer.json", offer("0.1.6"));
  for (const std::string& primary : {elsewhere.url("/cli.json"), file_url(dir / "big.json")}) {
    NoticeSources sources;
    sources.primary_manifest_url = primary;
    // With a current fallback, a primary that was used after all would show up as "0.1.5". The
    // newer fallback then proves that the check goes on to it, giving "0.1.6".
    sources.fallback_manifest_url = file_url(dir / "current.json");
    EXPECT_EQ(check_update_notice(sources), std::nullopt) << primary;
    sources.fallback_manifest_url = file_url(dir / "newer.json");
    EXPECT_EQ(check_update_notice(sources), "0.1.6") << primary;
  }
  EXPECT_EQ(elsewhere.hits("/cli.json"), 0);
  // Nor is a fallback over plain http to another host.
  NoticeSources sources;
  // The primary is reachable but current, so the check has to turn to the fallback.
  sources.primary_manifest_url = file_url(dir / "current.json");
  sources.fallback_manifest_url = elsewhere.url("/cli.json");
  EXPECT_EQ(check_update_notice(sources), std::nullopt);
  EXPECT_EQ(elsewhere.hits("/cli.json"), 0);
}

TEST(UpdateNotice, ShippedSources) {
  NoticeSources s;
  EXPECT_EQ(s.timeout_seconds, 2u);
  EXPECT_EQ(s.primary_manifest_url, PRIMARY_MANIFEST_URL);
  EXPECT_EQ(s.fallback_manifest_url, FALLBACK_MANIFEST_URL);
  EXPECT_EQ(s.target, UPDATE_TARGET);
}

}  // namespace
}  // namespace velomink::update
