// Reading and checking the update manifest, the pick of this build's download, the install plan.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "update/manifest.hpp"

namespace velomink::update {
namespace {

using ::testing::HasSubstr;

// Two downloads carry the same target on purpose, to show that both are kept in the list while the
// lookup settles on the first.
TEST(UpdateManifest, ReadsEveryFieldAndSkipsUnknownOnes) {
  auto m = CliUpdateManifest::from_json(R"({
    "schema": 1, "app": "velomink", "platform": "cli", "channel": "stable",
    "latest_version": "0.1.5", "min_supported_version": null, "mandatory": true,
    "released_at": "2026-01-01", "notes": {"en": ["faster", "safer"]}, "future": {"x": [1]},
    "downloads": [
      {"target": "x86_64-unknown-linux-gnu", "url": "https://h/v", "sha256": "AB", "size_bytes": 5},
      {"target": "x86_64-unknown-linux-gnu", "url": "https://h/second", "sha256": "cd", "kind": "archive",
       "extra": 1}
    ],
    "homepage_url": null})");
  ASSERT_TRUE(m) << m.error().debug_string();
  EXPECT_EQ(m->channel, "stable");
  // A null here reads the same as a member that is left out. Not every member allows that:
  // mandatory must not be null.
  EXPECT_FALSE(m->min_supported_version);
  EXPECT_TRUE(m->mandatory);
  EXPECT_EQ(m->notes.at("en"), (std::vector<std::string>{"faster", "safer"}));
  ASSERT_EQ(m->downloads.size(), 2u);
  EXPECT_EQ(m->downloads[0].kind, "binary");  // the default
  EXPECT_EQ(m->downloads[0].size_bytes, 5u);
  EXPECT_EQ(m->downloads[1].kind, "archive");
  // Only the first download of a target is ever used; letter case counts.
  EXPECT_EQ(m->download_for("x86_64-unknown-linux-gnu")->url, "https://h/v");
  // No match gives a null pointer, so callers must test the result before using it.
  EXPECT_EQ(m->download_for("X86_64-unknown-linux-gnu"), nullptr);
}

// Four members are enough: schema, app, platform and latest_version. The rest take their defaults.
TEST(UpdateManifest, MinimalObjectAndArrayForms) {
  auto minimal = CliUpdateManifest::from_json(
      R"({"schema":1,"app":"velomink","platform":"cli","latest_version":"0.1.5"})");
  ASSERT_TRUE(minimal) << minimal.error().debug_string();
  EXPECT_TRUE(minimal->downloads.empty());
  EXPECT_FALSE(minimal->mandatory);

  // A record may be written as its values in field order, trailing defaults left off.
  auto positional = CliUpdateManifest::from_json(
      R"([1,"velomink","cli",null,"0.2",null,false,null,{},[["x86_64-unknown-linux-gnu","u","s"]]])");
  // The values stand for schema, app, platform, channel, latest_version, min_supported_version,
  // mandatory, released_at, notes and downloads, in that order. A new field put in the middle
  // would shift the meaning of this form.
  ASSERT_TRUE(positional) << positional.error().debug_string();
  EXPECT_EQ(positional->latest_version, "0.2");
  ASSERT_EQ(positional->downloads.size(), 1u);
  EXPECT_EQ(positional->downloads[0].url, "u");
  EXPECT_EQ(positional->downloads[0].kind, "binary");
  // Compares whole records: five values in order must give the same manifest as the object with
  // four named members.
  EXPECT_EQ(*minimal, *CliUpdateManifest::from_json(R"([1,"velomink","cli",null,"0.1.5"])"));
}

TEST(UpdateManifest, UnreadableManifestsNameTheFault) {
  // The other required members, so that a case can vary schema or add one bad member and fail for
  // that alone.
  const std::string head = R"("app":"velomink","platform":"cli","latest_version":"1")";
  // The schema must be a whole number that fits 32 unsigned bits: 4294967296 is one too many, and
  // 1.0 is refused although its value is 1. A repeated member is an error even when both values
  // agree. The array form has 11 fields, so its twelfth value is refused.
  struct Case {
    std::string text;
    std::string cause;  // part of the reader's message
  } cases[] = {
      {"{", "line 1, column 2"},
      {"{\"schema\":1," + head + "} x", "parse error"},
      {"{\"schema\":\"1\"," + head + "}", "schema"},
      {"{\"schema\":-1," + head + "}", "schema"},
      {"{\"schema\":4294967296," + head + "}", "schema"},
      {"{\"schema\":1.0," + head + "}", "schema"},
      {"{\"schema\":1,\"schema\":1," + head + "}", "duplicate field `schema`"},
      {R"({"schema":1,"app":"velomink","platform":"cli"})", "missing field `latest_version`"},
      {"{\"schema\":1," + head + ",\"notes\":{\"en\":\"text\"}}", "notes.en"},
      {"{\"schema\":1," + head + ",\"mandatory\":null}", "mandatory"},
      {"{\"schema\":1," + head + ",\"channel\":3}", "channel"},
      {"{\"schema\":1," + head + ",\"downloads\":[{\"target\":\"t\",\"url\":\"u\"}]}",
       "missing field `sha256` at `downloads[0]`"},
      {"{\"schema\":1," + head +
           ",\"downloads\":[{\"target\":\"t\",\"url\":\"u\",\"sha256\":\"s\",\"size_bytes\":-5}]}",
       "downloads[0].size_bytes"},
      {"{\"schema\":1," + head + ",\"downloads\":[{\"target\":\"t\",\"target\":\"t\"}]}",
       "duplicate field `target`"},
      {R"([1,"velomink","cli",null,"1",null,false,null,{},[],null,"one too many"])",
       "invalid length"},
      {"\"manifest\"", "expected a map"},
  };
  for (const auto& c : cases) {
    auto r = read_manifest(c.text);
    ASSERT_FALSE(r) << c.text;
    // Always two messages: a fixed outer one, and the reader's own, which names the place of the
    // fault.
    ASSERT_EQ(r.error().chain().size(), 2u) << c.text;
    EXPECT_EQ(r.error().message(), "invalid update manifest") << c.text;
    EXPECT_THAT(r.error().chain()[1], HasSubstr(c.cause)) << c.text;
  }
}

// The first case has schema, app and platform all wrong, and the schema is what gets reported. The
// second has app and platform wrong and reports the app. Names must match exactly, so a capital
// letter or a trailing space is enough to fail.
TEST(UpdateManifest, ChecksRunInOrderWithoutCause) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"schema":2,"app":"other","platform":"gui","latest_version":"1"})",
       "unsupported update manifest schema 2"},
      {R"({"schema":1,"app":"Velomink","platform":"gui","latest_version":"1"})",
       "manifest app must be velomink"},
      {R"({"schema":1,"app":"velomink","platform":"cli ","latest_version":"1"})",
       "manifest platform must be cli"},
  };
  for (const auto& c : cases) {
    auto r = read_manifest(c.text);
    ASSERT_FALSE(r) << c.text;
    // One message and no cause beneath it, unlike text that could not be read at all.
    EXPECT_EQ(r.error().chain(), std::vector<std::string>{c.error});
  }
  EXPECT_TRUE(
      read_manifest(R"({"schema":1,"app":"velomink","platform":"cli","latest_version":"1"})"));
}

// Replacing needs the kind to be exactly "binary" and a target without "windows" in it. Both are
// compared with letter case, so "Binary" means installing by hand, while a target spelled
// "Windows" is not recognised as one.
TEST(UpdateManifest, InstallPlan) {
  using P = DownloadInstallPlan;
  EXPECT_EQ(install_plan_for_target("x86_64-unknown-linux-gnu", "binary"),
            P::ReplaceCurrentExecutable);
  EXPECT_EQ(install_plan_for_target("x86_64-unknown-linux-gnu", "archive"), P::ManualInstall);
  EXPECT_EQ(install_plan_for_target("x86_64-unknown-linux-gnu", "Binary"), P::ManualInstall);
  EXPECT_EQ(install_plan_for_target("x86_64-pc-windows-msvc", "binary"), P::ManualInstall);
  EXPECT_EQ(install_plan_for_target("x86_64-pc-Windows-msvc", "binary"),
            P::ReplaceCurrentExecutable);
}

TEST(UpdateManifest, TargetIsThisBuild) {
#if defined(__x86_64__) && defined(__linux__)
  // Checked on 64-bit x86 Linux only. Other builds have another target and go straight on to the
  // URLs.
  EXPECT_EQ(UPDATE_TARGET, "x86_64-unknown-linux-gnu");
#endif
  EXPECT_EQ(PRIMARY_MANIFEST_URL, "https://updates.velomink.dev/update/cli.json");
  EXPECT_EQ(FALLBACK_MANIFEST_URL, "https://updates-fallback.velomink.dev/update/cli.json");
}

TEST(UpdateUrl, OnlyHttpsFileOrThisMachinesHttp) {
  // Scheme and host are matched without regard to letter case, and a port, a user name with
  // password, or a query right after the host does not change the result.
  const char* allowed[] = {
      "https://updates.example/cli.json",
      "HTTPS://H/x",
      "file:///srv/cli.json",
      "http://127.0.0.1:8080/cli.json",
      "http://localhost/x",
      "HTTP://LocalHost:1",
      "http://[::1]:9/x",
      "http://u:p@127.0.0.1/x",
      "http://127.0.0.1?q=1",
  };
  for (const char* url : allowed) EXPECT_TRUE(check_update_url(url)) << url;
  const char* refused[] = {
      "http://example.com/cli.json",
      "http://127.0.0.2/x",
      "http://127.0.0.1.example.com/",
      "http://127.0.0.1@example.com/",
      "http://127.0.0.1:80@example.com/",
      "http://localhost@a@127.0.0.1/",
      "http://example.com#@127.0.0.1",
      "http://example.com?@127.0.0.1",
      "http://[::1]example.com/",
      "http://[::2]/x",
      "ftp://127.0.0.1/x",
      "example.com/cli.json",
      "file:relative",
      "http:/127.0.0.1/x",
      "-o/tmp/x",
      "",
  };
  for (const char* url : refused) {
    const auto r = check_update_url(url);
    ASSERT_FALSE(r) << url;
    // The URL is repeated as it was given, even when it is empty.
    EXPECT_EQ(r.error().message(), std::string("update URL must use https: ") + url);
  }
}

TEST(UpdateManifest, TextOverOneMebibyteIsRefused) {
  const std::string minimal =
      R"({"schema":1,"app":"velomink","platform":"cli","latest_version":"1"})";
  // Padded with spaces, which JSON allows after the value, to exactly the limit. The text one byte
  // longer is then refused for its length and not for its content.
  EXPECT_TRUE(read_manifest(minimal + std::string(kMostManifestBytes - minimal.size(), ' ')));
  const auto r = read_manifest(minimal + std::string(kMostManifestBytes - minimal.size() + 1, ' '));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "update manifest is too large");
}

}  // namespace
}  // namespace velomink::update
