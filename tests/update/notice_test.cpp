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

std::string offer(std::string_view version, std::string_view target = UPDATE_TARGET) {
  return fmt::format(R"({{"schema":1,"app":"velomink","platform":"cli","latest_version":"{}",
    "downloads":[{{"target":"{}","url":"https://h/v","sha256":"00"}}]}})",
                     version, target);
}

TEST(UpdateNotice, FromManifestText) {
  auto newer = notice_from_manifest_text(offer("0.1.5"), "0.1.4", UPDATE_TARGET);
  ASSERT_TRUE(newer);
  EXPECT_EQ(*newer, UpdateNotice{"0.1.5"});
  EXPECT_EQ(notice_from_manifest_text(offer("0.1.4"), "0.1.4", UPDATE_TARGET), std::nullopt);
  EXPECT_EQ(notice_from_manifest_text(offer("0.1.5", "other-target"), "0.1.4", UPDATE_TARGET), std::nullopt);
  auto bad = notice_from_manifest_text("[", "0.1.4", UPDATE_TARGET);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid update manifest");
}

TEST(UpdateNotice, PrimaryThenFallback) {
  TempDir dir;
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
      {"primary offers another build only", offer("0.1.5", "x86_64-apple-darwin"), offer("0.1.6"), "0.1.6"},
      {"fallback invalid", offer("0.1.4"), invalid, std::nullopt},
      {"primary invalid, fallback offers", invalid, offer("0.1.7"), "0.1.7"},
      {"both unreachable", std::nullopt, std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    NoticeSources sources;
    sources.primary_manifest_url = at(fmt::format("p{}.json", n), c.primary);
    sources.fallback_manifest_url = at(fmt::format("f{}.json", n), c.fallback);
    ++n;
    EXPECT_EQ(check_update_notice(sources), c.shown) << c.what;
  }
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
