// The project list and the relay address offered for a project.

#include <gtest/gtest.h>

#include "launcher/choices.hpp"
#include "screens_fixture.hpp"

namespace velomink::tui {
namespace {

using cli::recent_store::RecentRecord;
using testing::recent_record;

// Keeps the list's order and length, so comparing its result with an expected vector also catches
// a wrong order, a missing entry or an extra one.
std::vector<std::string> labels_of(const std::vector<ProjectChoice>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.label);
  return out;
}

// The expected order is the current directory, then favourites, then recent projects, then the
// entry for a custom path. A path that qualifies for several of these places appears only at the
// first, and the star marks a favourite wherever it lands.
TEST(ProjectChoices, ListsEachPathOnceInItsFirstPlace) {
  struct Case {
    std::string name;
    std::vector<fs::path> favorites;
    std::vector<RecentRecord> recent;
    std::optional<fs::path> cwd;
    std::vector<std::string> labels;
  };
  // Paths are compared by component, so "/w/" stars "/w" and "/b/." folds into "/b", while "/A"
  // and "/a" stay apart. The byte 0xFF cannot be shown as UTF-8, so its label carries the
  // replacement character EF BF BD instead.
  const std::vector<Case> cases = {
      {"empty", {}, {}, fs::path("/w"), {"Current directory  (/w)", "Enter a custom path…"}},
      {"no current directory", {}, {}, std::nullopt, {"Current directory", "Enter a custom path…"}},
      {"current is a favourite and recent",
       {"/w/"},
       {recent_record("/w", "r", 3)},
       fs::path("/w"),
       {"★ Current directory  (/w)", "Enter a custom path…"}},
      {"favourite that is also recent",
       {"/a"},
       {recent_record("/b", "r", 9), recent_record("/a//", "r", 5)},
       fs::path("/w"),
       {"Current directory  (/w)", "★ /a", "/b", "Enter a custom path…"}},
      {"one project of two records",
       {},
       {recent_record("/b", "r1", 9), recent_record("/c", "r", 7), recent_record("/b/.", "r2", 5)},
       fs::path("/w"),
       {"Current directory  (/w)", "/b", "/c", "Enter a custom path…"}},
      {"case and non-UTF-8 bytes",
       {"/A", std::string("/x\xFF")},
       {recent_record("/a", "r", 1)},
       fs::path("/w"),
       {"Current directory  (/w)", "★ /A", "★ /x\xEF\xBF\xBD", "/a", "Enter a custom path…"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(labels_of(project_choices(c.recent, c.favorites, CliLanguage::English, c.cwd)),
              c.labels)
        << c.name;
  // The language changes the fixed texts only; the path in brackets stays as it is.
  const auto zh = project_choices({}, {}, CliLanguage::Chinese, fs::path("/w"));
  EXPECT_EQ(labels_of(zh), (std::vector<std::string>{"当前目录  (/w)", "输入自定义路径…"}));
}

// Many records: each project listed once, at its first record, in the store's order, however
// its later records spell it; spellings that differ in a component stay apart.
TEST(ProjectChoices, TenThousandRecordsKeepTheFirstOfEachProjectInStoreOrder) {
  std::vector<RecentRecord> recent;
  // The favourite "/w/." is the current directory: that entry is starred, and no other added.
  std::vector<std::string> expected = {"★ Current directory  (/w)", "★ /fav/7", "★ /p/42/"};
  const std::vector<fs::path> favorites = {"/fav/7", "/p/42/", "/w/."};
  // The third argument runs from 20000 down to 10001, so the records added below with 1 or 0 rank
  // under all of these as well as coming later in the list.
  for (int i = 0; i < 10'000; ++i) {
    const std::string p = "/p/" + std::to_string(i);
    recent.push_back(recent_record(p, "r", 20'000 - static_cast<std::uint64_t>(i)));
    // Project 42 is already expected above as the favourite "/p/42/", with the favourite's
    // spelling, so its record must add no second entry.
    if (i != 42) expected.push_back(p);
    // Later records of the same project under other spellings add nothing.
    if (i % 1000 == 0) {
      // For i = 1000 these are "/p/1000/", "/p//1000" and "/p/./1000/.", all the same components
      // as "/p/1000". Ten values of i get here, which makes 30 records that must leave no label.
      for (const std::string& again :
           {p + "/", "/p//" + std::to_string(i), "/p/./" + std::to_string(i) + "/."})
        recent.push_back(recent_record(again, "r", 1));
    }
  }
  // Spellings that name other paths by component are projects of their own.
  for (const char* other : {"p/5", "./p/5", "/p/5/..", "/P/5"}) {
    // A leading "." and a ".." count as components and are not resolved, so "./p/5" differs from
    // "p/5" and "/p/5/.." is not shortened to "/p".
    recent.push_back(recent_record(other, "r", 0));
    expected.push_back(other);
  }
  expected.push_back("Enter a custom path…");
  EXPECT_EQ(labels_of(project_choices(recent, favorites, CliLanguage::English, fs::path("/w"))),
            expected);
}

// The address comes from the first record of the chosen project, or of the current directory when
// no project is chosen. Without such a record the configured default is used, then the first
// record of any project, and with none of these there is no address.
TEST(PrefillRelay, ProjectRecordThenDefaultThenNewest) {
  cli::config::Config with_default;
  with_default.default_relay = "wss://default";
  const cli::config::Config none;
  const std::vector<RecentRecord> recent = {recent_record("/other", "wss://other", 9),
                                            recent_record("/mine", "wss://mine-new", 7),
                                            recent_record("/mine", "wss://mine-old", 3)};
  struct Case {
    std::vector<RecentRecord> recent;
    std::optional<fs::path> project;
    // Points at one of the two configurations above, which outlive the table.
    const cli::config::Config* config;
    std::optional<fs::path> cwd;
    std::optional<std::string> relay;
  };
  // In the first case "/mine/" matches the records for "/mine", and the one with 7 wins over the
  // one with 3 and over the default. The fourth case has neither a matching record nor a default,
  // so it falls back to "/other".
  const std::vector<Case> cases = {
      {recent, fs::path("/mine/"), &with_default, fs::path("/w"), "wss://mine-new"},
      {recent, std::nullopt, &with_default, fs::path("/mine"),
       "wss://mine-new"},  // current directory
      {recent, fs::path("/new"), &with_default, fs::path("/w"), "wss://default"},
      {recent, fs::path("/new"), &none, fs::path("/w"), "wss://other"},
      {{}, std::nullopt, &none, std::nullopt, std::nullopt},
      {{}, std::nullopt, &with_default, std::nullopt, "wss://default"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(prefill_relay(cases[i].recent, cases[i].project, *cases[i].config, cases[i].cwd),
              cases[i].relay)
        << "case " << i;
}

// Three failures end in the same empty list: the file does not exist yet, its content is not JSON,
// and its path cannot be determined at all.
TEST(LoadRecent, MissingOrBrokenFilesGiveNothing) {
  cli::testing::TempDir dir;
  Places places{.current_dir = [] { return std::optional<fs::path>(); },
                .recent_file = [&]() -> base::Result<fs::path> { return dir / "recent.json"; }};
  EXPECT_TRUE(load_recent(places).empty());
  cli::testing::write_file(dir / "recent.json", "{not json");
  EXPECT_TRUE(load_recent(places).empty());
  places.recent_file = []() -> base::Result<fs::path> { return base::fail("HOME is not set"); };
  EXPECT_TRUE(load_recent(places).empty());
}

TEST(NoticeMailbox, DeliversOnceAcrossThreads) {
  NoticeMailbox box;
  EXPECT_FALSE(box.try_take());
  // Joining before the next take makes the post complete and visible to this thread, so the result
  // does not depend on timing.
  std::thread([&] { box.post("0.1.5"); }).join();
  EXPECT_EQ(box.try_take(), UpdateNotice{"0.1.5"});
  EXPECT_FALSE(box.try_take());
}

}  // namespace
}  // namespace velomink::tui
