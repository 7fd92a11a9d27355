/*
 * Takes the settings through a full cycle: a Config is saved as JSON, compared with the expected
 * text and loaded back. Loading accepts a missing file and unknown members but refuses wrong
 * types, duplicate fields and broken syntax, with an error chain that names the file first and the
 * cause second. Other tests cover file permissions, finding the config directory from the
 * environment, and favorites, which are matched by path components and not by text.
 */
#include "cli/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.hpp"

namespace velomink::cli::config {
namespace {

using testing::data_file;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Holds values that are easy to lose on the way to JSON and back: non-ASCII text, a quote, a tab
// and a control byte that need escapes, a tool without its optional second field, and a
// return_to_launcher that differs from the default.
Config full_config() {
  Config c;
  c.default_relay = "wss://relay.example.com";
  c.default_tool = "my-agent";
  c.favorites = {"/home/me/项目", "/srv/app"};
  c.tools = {{"my-agent", "My \"Agent\"\t\x01", "my-agent", {"--model", "flash"}},
             {"plain", std::nullopt, "plain-tool", {}}};
  c.return_to_launcher = false;
  return c;
}

TEST(Settings, GoldenFileRoundTrips) {
  TempDir dir;
  auto path = dir / "nested/velomink/config.json";  // parents are created
  ASSERT_TRUE(full_config().save(path));
  EXPECT_EQ(read_file(path), data_file("config_full.json"));
  auto loaded = Config::load(path);
  ASSERT_TRUE(loaded) << loaded.error().one_line();
  EXPECT_EQ(*loaded, full_config());
}

TEST(Settings, DefaultsMissingFileAndUnknownMembers) {
  TempDir dir;
  auto path = dir / "config.json";
  auto missing = Config::load(path);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, Config{});
  EXPECT_TRUE(missing->return_to_launcher);
  ASSERT_TRUE(Config{}.save(path));
  EXPECT_EQ(read_file(path), "{\n  \"return_to_launcher\": true\n}\n");

  // The null default_relay loads as unset, and "theme" and "extra" are ignored. The save below
  // therefore drops all three, leaves out the empty args list too, and writes return_to_launcher
  // although the input lacked it.
  write_file(
      path,
      R"({"theme": {"dark": true}, "default_relay": null, "tools": [{"name": "t", "cmd": "c", "args": [], "extra": 1}]})");
  auto loaded = Config::load(path);
  ASSERT_TRUE(loaded) << loaded.error().one_line();
  EXPECT_EQ(loaded->default_relay, std::nullopt);
  ASSERT_EQ(loaded->tools.size(), 1u);
  EXPECT_TRUE(loaded->tools[0].args.empty());
  ASSERT_TRUE(loaded->save(path));
  EXPECT_EQ(read_file(path),
            "{\n  \"tools\": [\n    {\n      \"name\": \"t\",\n      \"cmd\": \"c\"\n    }\n  ],\n"
            "  \"return_to_launcher\": true\n}\n");
}

TEST(Settings, RefusesWhatIsNotExactlyTheFormat) {
  TempDir dir;
  auto path = dir / "config.json";
  // 200 nested arrays report the recursion limit and not the "expected a map" that a plain "[]"
  // gets. Indexes in a cause count from 0, so favorites[1] is the second entry.
  struct Case {
    std::string contents;
    std::string cause;  // part of the reader's message
  } cases[] = {
      {"", "unexpected end of input"},
      {"  \n", "unexpected end of input"},
      {"{} x", "syntax error"},
      {"{\"favorites\": [], \"favorites\": []}", "duplicate field `favorites`"},
      {"{\"tools\": [{\"name\": \"a\", \"cmd\": \"b\", \"cmd\": \"c\"}]}", "duplicate field `cmd`"},
      {"{\"return_to_launcher\": \"yes\"}", "expected a boolean at return_to_launcher"},
      {"{\"favorites\": null}", "expected a sequence of strings at favorites"},
      {"{\"favorites\": [\"/a\", 3]}", "expected a string at favorites[1]"},
      {"{\"default_tool\": 7}", "expected a string at default_tool"},
      {"{\"tools\": [{\"name\": \"a\"}]}", "missing field `cmd` at tools[0]"},
      {"{\"tools\": [{\"cmd\": \"a\"}]}", "missing field `name` at tools[0]"},
      {"{\"tools\": {}}", "expected a sequence at tools"},
      {"[]", "expected a map"},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    write_file(path, c.contents);
    auto r = Config::load(path);
    ASSERT_FALSE(r) << c.contents;
    ASSERT_EQ(r.error().chain().size(), 2u) << r.error().one_line();
    EXPECT_EQ(r.error().message(), "failed to parse " + path.string());
    EXPECT_NE(r.error().chain()[1].find(c.cause), std::string::npos) << r.error().chain()[1];
  }
  // The byte 0xff cannot occur in UTF-8. This counts as a failure to read the file, where the
  // cases above fail to parse it.
  write_file(path, "{\"default_relay\": \"\xff\"}");
  auto bad_utf8 = Config::load(path);
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().chain(),
            (std::vector<std::string>{"failed to read " + path.string(),
                                      "stream did not contain valid UTF-8"}));
  auto is_dir = Config::load(dir.path());
  ASSERT_FALSE(is_dir);
  EXPECT_EQ(is_dir.error().message(), "failed to read " + dir.path().string());
}

TEST(Settings, ASyntaxFaultNamesItsLineAndColumnWithoutTheReadersTag) {
  TempDir dir;
  auto path = dir / "config.json";
  write_file(path, "{\n  \"default_tool\", \"codex\"\n}\n");
  auto r = Config::load(path);
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().chain().size(), 2u) << r.error().one_line();
  EXPECT_EQ(r.error().message(), "failed to parse " + path.string());
  const std::string& cause = r.error().chain()[1];
  // Both numbers count from 1. Two blanks and the 14 characters of "default_tool" with its quotes
  // fill columns 1 to 16, so the comma standing where a colon belongs is at column 17.
  EXPECT_TRUE(cause.starts_with("line 2, column 17: ")) << cause;
  EXPECT_NE(cause.find("unexpected ','"), std::string::npos) << cause;
  EXPECT_EQ(cause.find("json.exception"), std::string::npos) << cause;
}

TEST(Settings, SaveFailures) {
  TempDir dir;
  write_file(dir / "file", "x");
  auto no_dir = Config{}.save(dir / "file/config.json");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().message(), "failed to create " + (dir / "file").string());

  Config c;
  // JSON text must be UTF-8, so a path with the byte 0xff cannot be encoded. The failed save
  // leaves no file behind, not even an empty one.
  c.favorites = {"/tmp/\xff"};
  auto bad = c.save(dir / "config.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to encode velomink config");
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
}

// A rewrite keeps the permission bits the user gave the file; a new file is private.
TEST(Settings, SavingKeepsTheFilesMode) {
  // 0666 is the telling case: under a common umask of 022 a file created with that mode ends up as
  // 0644, so a save that replaces the file keeps 0666 only if it sets the mode explicitly. nullopt
  // stands for no earlier file.
  const std::optional<mode_t> modes[] = {0600, 0640, 0666, std::nullopt};
  for (const auto& before : modes) {
    TempDir dir;
    const auto path = dir / "config.json";
    if (before) {
      write_file(path, "{}\n");
      ASSERT_EQ(::chmod(path.c_str(), *before), 0);
    }
    ASSERT_TRUE(full_config().save(path));
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, before.value_or(0600)) << std::oct << before.value_or(0);
  }
}

TEST(Settings, ConfigDirectoryFromTheEnvironment) {
  ScopedEnv env;
  env.set("XDG_CONFIG_HOME", "/xdg").set("HOME", "/home/me");
  EXPECT_EQ(config_dir().value(), "/xdg/velomink");
  // An empty XDG_CONFIG_HOME counts as unset, and the fallback is .config under HOME.
  env.set("XDG_CONFIG_HOME", "");
  EXPECT_EQ(config_dir().value(), "/home/me/.config/velomink");
  env.set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(config_dir().value(), "/home/me/.config/velomink");
  env.set("HOME", std::nullopt);
  ASSERT_FALSE(config_dir());
  EXPECT_EQ(config_dir().error().message(), "HOME is not set");
}

TEST(Settings, PathsCompareComponentByComponent) {
  // Repeated or trailing slashes and a "." inside or at the end make no difference. A leading "."
  // does, and ".." is kept as it stands, since with symbolic links /a/../b need not be /b.
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"/a/b", "/a/b/", true}, {"/a//b", "/a/b", true}, {"/a/./b", "/a/b", true},
      {"./a", "./a/.", true},  {"./a", "a", false},     {"/a/../b", "/b", false},
      {"/a/B", "/a/b", false}, {"a/b", "/a/b", false},  {"/", "//", true},
      {"", ".", false},
  };
  for (const auto& c : cases) EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;

  Config config;
  config.favorites = {"/p/one/", "/p/two", "/p//one"};
  // The result tells whether the path is a favorite afterwards. If one of the two equal forms
  // stayed, the project would still be a favorite after being switched off.
  EXPECT_FALSE(config.toggle_favorite("/p/one"));  // both stored forms removed
  EXPECT_EQ(config.favorites, std::vector<std::filesystem::path>{"/p/two"});
  EXPECT_TRUE(config.toggle_favorite("/p/three"));
  EXPECT_EQ(config.favorites, (std::vector<std::filesystem::path>{"/p/two", "/p/three"}));
  EXPECT_FALSE(config.remove_favorite("/p/none"));
}

}  // namespace
}  // namespace velomink::cli::config
