/*
 * Covers the list of recent sessions from the in-memory store to the file on disk. A target is
 * merged into the store with a time, records are kept newest first under unique ids, and save and
 * load carry them through a JSON file. The functions ending in _at load, change and save the file
 * at a given path, and two-process tests check that such updates do not overwrite each other. A
 * selector picks a record by its position in that order or by its id.
 */
#include "cli/recent_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <limits>

#include "test_support.hpp"

namespace velomink::cli::recent_store {
namespace {

namespace fs = std::filesystem;
using i18n::CliLanguage;
using testing::data_file;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TargetCommand target(std::string kind, std::string project, std::optional<std::string> relay,
                     std::vector<std::string> args = {}) {
  return TargetCommand{kind, std::move(args), kind, std::move(project), std::move(relay)};
}

// The last two fields are the time of last use and a use count of 1. Kind and program are the same
// text.
RecentRecord record(std::string id, std::string kind, std::string project, std::uint64_t t) {
  return RecentRecord{std::move(id), kind, kind, {}, std::move(project), "wss://r", t, 1};
}

std::vector<std::string> ids(const RecentStore& s) {
  std::vector<std::string> out;
  for (const auto& r : s.records()) out.push_back(r.id);
  return out;
}

TEST(RecentStore, GoldenFileRoundTrips) {
  TempDir dir;
  auto path = dir / "cfg/recent.json";
  RecentStore store;
  EXPECT_TRUE(store.upsert_target(
      target("codex", "/work/My Project_2", "wss://relay.example.com", {"--no-alt-screen"}),
      1700000000));
  EXPECT_TRUE(
      store.upsert_target(target("shell", "/work/项目", "ws://127.0.0.1:8787"), 1700000500));
  ASSERT_TRUE(store.save(path));
  EXPECT_EQ(read_file(path), data_file("recent_two.json"));
  auto loaded = RecentStore::load(path);
  ASSERT_TRUE(loaded) << loaded.error().one_line();
  EXPECT_EQ(loaded->records(), store.records());

  RecentStore empty;
  // An empty store still writes both members, since a file without version or records is refused
  // on loading.
  ASSERT_TRUE(empty.save(path));
  EXPECT_EQ(read_file(path), "{\n  \"version\": 1,\n  \"records\": []\n}\n");
}

TEST(RecentStore, LoadingOlderAndOddRecords) {
  TempDir dir;
  auto path = dir / "recent.json";
  EXPECT_TRUE(RecentStore::load(path)->records().empty());  // missing file
  // Version 0 is accepted and unknown members are ignored. A record whose kind breaks the naming
  // rules is dropped without failing the load; with its time of 99 it would otherwise come first.
  write_file(path, R"({"version": 0, "extra": true, "records": [
    {"id": "old", "kind": "claude", "cmd": "claude-old", "project": "/p", "relay": "r",
     "last_used_at": 5, "use_count": 2, "note": "x"},
    {"id": "bare", "kind": "aider", "project": "/p", "relay": "r", "last_used_at": 9, "use_count": 1},
    {"id": "both", "kind": "codex", "program": "codex", "cmd": "ignored", "args": ["a"],
     "project": "/p", "relay": "r", "last_used_at": 9, "use_count": 1},
    {"id": "bad", "kind": "Bad Kind", "project": "/p", "relay": "r", "last_used_at": 99, "use_count": 1}
  ]})");
  auto store = RecentStore::load(path);
  ASSERT_TRUE(store) << store.error().one_line();
  // "bare" and "both" share the time 9 and are ordered by id; "old" follows with time 5.
  ASSERT_EQ(ids(*store), (std::vector<std::string>{"bare", "both", "old"}));
  EXPECT_EQ(store->records()[0].program, "aider");  // neither: the kind
  EXPECT_EQ(store->records()[1].program, "codex");  // program wins over cmd
  EXPECT_EQ(store->records()[1].args, std::vector<std::string>{"a"});
  EXPECT_EQ(store->records()[2].program, "claude-old");  // the older name
  ASSERT_TRUE(store->save(path));
  EXPECT_EQ(read_file(path).find("\"cmd\""), std::string::npos);
  EXPECT_EQ(read_file(path).find("Bad Kind"), std::string::npos);
}

TEST(RecentStore, RefusesBrokenFiles) {
  TempDir dir;
  auto path = dir / "recent.json";
  const std::string rec = R"("id": "a", "kind": "shell", "project": "/p", "relay": "r")";
  // The version must fit in a u8, so 256 is the first value too large. 1.0 is refused although it
  // equals 1, because the number must be written as an integer.
  struct Case {
    std::string contents;
    std::string cause;
  } cases[] = {
      {R"({"records": []})", "missing field `version`"},
      {R"({"version": 1})", "missing field `records`"},
      {R"({"version": 256, "records": []})", "expected u8"},
      {R"({"version": -1, "records": []})", "expected a non-negative integer"},
      {R"({"version": 1.0, "records": []})", "expected a non-negative integer"},
      {R"({"version": 1, "records": {}})", "expected a sequence at records"},
      {R"({"version": 1, "version": 1, "records": []})", "duplicate field `version`"},
      {"{\"version\": 1, \"records\": [{" + rec + "}]}",
       "missing field `last_used_at` at records[0]"},
      {"{\"version\": 1, \"records\": [{" + rec + R"(, "last_used_at": -5, "use_count": 1}]})",
       "expected a non-negative integer (u64) at records[0].last_used_at"},
      {"{\"version\": 1, \"records\": [{" + rec + R"(, "last_used_at": 1, "use_count": "1"}]})",
       "invalid type: string \"1\", expected a non-negative integer (u64) at records[0].use_count"},
      {"{\"version\": 1, \"records\": [{" + rec +
           R"(, "args": null, "last_used_at": 1, "use_count": 1}]})",
       "expected a sequence of strings at records[0].args"},
      {R"({"version": 1, "records": [{"kind": "shell", "project": "/p", "relay": "r", "last_used_at": 1, "use_count": 1}]})",
       "missing field `id` at records[0]"},
  };
  for (const auto& c : cases) {
    write_file(path, c.contents);
    auto r = RecentStore::load(path);
    ASSERT_FALSE(r) << c.contents;
    EXPECT_EQ(r.error().message(), "failed to parse " + path.string());
    ASSERT_EQ(r.error().chain().size(), 2u);
    EXPECT_NE(r.error().chain()[1].find(c.cause), std::string::npos) << r.error().chain()[1];
    EXPECT_EQ(read_file(path), c.contents);  // nothing repaired
  }
}

TEST(RecentStore, ASyntaxFaultNamesItsLineAndColumnWithoutTheReadersTag) {
  TempDir dir;
  auto path = dir / "recent.json";
  write_file(path, "{\"version\": 1,\n \"records\": [}\n");
  auto r = RecentStore::load(path);
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().chain().size(), 2u) << r.error().one_line();
  EXPECT_EQ(r.error().message(), "failed to parse " + path.string());
  const std::string& cause = r.error().chain()[1];
  // On the second line a blank, the nine characters of "records" with its quotes, a colon, a blank
  // and "[" fill columns 1 to 13, so the stray "}" is at column 14.
  EXPECT_TRUE(cause.starts_with("line 2, column 14: ")) << cause;
  EXPECT_NE(cause.find("unexpected '}'"), std::string::npos) << cause;
  EXPECT_EQ(cause.find("json.exception"), std::string::npos) << cause;
}

TEST(RecentStore, IdRuleWithFnv1) {
  // Hashing nothing returns the FNV offset basis. The other values belong to FNV-1, which
  // multiplies before it XORs; the reverse order, FNV-1a, would give other hashes and so other
  // ids.
  EXPECT_EQ(fnv1_32(""), 0x811c9dc5u);
  EXPECT_EQ(fnv1_32("a"), 0x050c5d7eu);
  EXPECT_EQ(fnv1_32("foobar"), 0x31f0b262u);

  // The id joins the kind and the last path component in lowercase, where a run of characters
  // other than ASCII letters and digits becomes one hyphen and hyphens at the ends are cut:
  // "Über-Café" gives "ber-caf". When nothing is left, as for "/", ".." or "项目", the word
  // "project" stands in.
  struct Case {
    std::string kind, project, id;
  } cases[] = {
      {"codex", "/home/me/My Project_2", "codex-my-project-2"},
      {"codex", "/", "codex-project"},
      {"shell", "/x/项目", "shell-project"},
      {"shell", "/x/__--..", "shell-project"},
      {"shell", "/x/Über-Café", "shell-ber-caf"},
      {"claude", "/a/b/", "claude-b"},
      {"claude", "/a/b/.", "claude-b"},
      {"claude", "/a/..", "claude-project"},
      {"claude", ".", "claude-project"},
      {"claude", "", "claude-project"},
      {"claude", "/a/\xff", "claude-project"},
      {"my-tool", "rel/Dir--Name", "my-tool-dir-name"},
  };
  for (const auto& c : cases) EXPECT_EQ(base_id(c.kind, c.project), c.id) << c.project;

  // Three records of one kind and project that all carry the base id.
  auto store = RecentStore::from_records({record("shell-proj", "shell", "/work/proj", 30),
                                          record("shell-proj", "shell", "/work/proj", 20),
                                          record("shell-proj", "shell", "/work/proj", 10)});
  // The newest record keeps the shared id. The next takes the base id plus a hash of the project
  // path in hex, and once that is taken too, a number starting at 2 is added.
  EXPECT_EQ(ids(store), (std::vector<std::string>{"shell-proj", "shell-proj-73e9f017",
                                                  "shell-proj-73e9f017-2"}));
  // A duplicated id other than the base gets the base when that is free.
  store = RecentStore::from_records(
      {record("x", "shell", "/work/proj", 2), record("x", "codex", "/work/proj", 1)});
  EXPECT_EQ(ids(store), (std::vector<std::string>{"x", "codex-proj"}));
  // The hash covers the whole path text, with invalid bytes replaced.
  store = RecentStore::from_records(
      {record("c-project", "c", "/y/\xff", 2), record("c-project", "c", "/x/\xff", 1)});
  // Both last components reduce to "project", so the ids clash although the paths differ, and the
  // older record gets the hash.
  EXPECT_EQ(ids(store), (std::vector<std::string>{"c-project", "c-project-86a55efe"}));
}

// Thousands of records under one id, as a file grown by a faulty writer can hold: each gets the
// next free numbered id, also around ids that already have that form.
TEST(RecentStore, RenumbersManyDuplicatesOfOneId) {
  // Searching for a free number from 2 upward for each record would take about n * n / 2 tries,
  // 200 million here, so slow numbering shows as a slow test.
  constexpr std::uint64_t n = 20'000;
  const std::string hashed = "shell-proj-73e9f017";
  std::vector<RecentRecord> records;
  records.push_back(record(hashed + "-3", "shell", "/work/proj", n + 1));  // newest: keeps its id
  for (std::uint64_t t = n; t >= 1; --t)
    records.push_back(record("shell-proj", "shell", "/work/proj", t));
  records.push_back(
      record(hashed + "-7", "shell", "/work/proj", 0));  // oldest: its id is taken by then
  const auto store = RecentStore::from_records(std::move(records));

  // The newest holds -3, the first duplicate keeps shell-proj, the second gets the bare hash and
  // the third -2. The next skips -3 and takes -4, and so on up to -20000. The oldest record comes
  // with -7, finds it taken and gets -20001.
  std::vector<std::string> expected = {hashed + "-3", "shell-proj", hashed, hashed + "-2"};
  for (std::uint64_t k = 4; k <= n; ++k) expected.push_back(hashed + "-" + std::to_string(k));
  expected.push_back(hashed + "-" + std::to_string(n + 1));
  EXPECT_EQ(ids(store), expected);
}

// A rewrite keeps the permission bits the user gave the file; a new file is private.
TEST(RecentStore, SavingKeepsTheFilesMode) {
  const std::optional<mode_t> modes[] = {0600, 0640, 0666, std::nullopt};
  for (const auto& before : modes) {
    TempDir dir;
    const auto path = dir / "recent.json";
    auto first =
        RecentStore::from_records({record("a", "shell", "/1", 2), record("b", "shell", "/2", 1)});
    if (before) {
      ASSERT_TRUE(first.save(path));
      ASSERT_EQ(::chmod(path.c_str(), *before), 0);
    }
    // Without an earlier file this loads an empty store, and the save below creates the file. With
    // one, forgetting "a" makes the save write changed content.
    auto store = RecentStore::load(path).value();
    if (before) {
      ASSERT_TRUE(store.forget("a"));
    }
    ASSERT_TRUE(store.save(path));
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, before.value_or(0600)) << std::oct << before.value_or(0);
  }
}

TEST(RecentStore, OrderAndUpsert) {
  auto store =
      RecentStore::from_records({record("b", "shell", "/1", 5), record("ab", "shell", "/2", 5),
                                 record("a", "shell", "/3", 5), record("z", "shell", "/4", 9)});
  // Newer records come first, and equal times are ordered by id, whatever the input order was.
  EXPECT_EQ(ids(store), (std::vector<std::string>{"z", "a", "ab", "b"}));

  RecentStore s;
  EXPECT_FALSE(s.upsert_target(target("shell", "/p", std::nullopt), 1));  // local run
  EXPECT_TRUE(s.upsert_target(target("shell", "/p", "wss://r"), 10));
  EXPECT_TRUE(s.upsert_target(target("shell", "/p/", "wss://r"), 20));  // same project
  ASSERT_EQ(s.records().size(), 1u);
  // The trailing slash made no second record: the first was updated, its count going from 1 to 2
  // and its time from 10 to 20.
  EXPECT_EQ(s.records()[0].use_count, 2u);
  EXPECT_EQ(s.records()[0].last_used_at, 20u);
  EXPECT_TRUE(s.upsert_target(target("shell", "/p", "wss://r", {"-l"}), 30));
  ASSERT_EQ(s.records().size(), 2u);
  // Different arguments make a separate record, though kind, project and relay match. The base id
  // shell-p is taken, so the new one carries the hash, and with time 30 it comes first.
  EXPECT_EQ(ids(s), (std::vector<std::string>{"shell-p-2276b2e0", "shell-p"}));
}

TEST(RecentStore, UseCountStopsAtTheLargestValue) {
  auto r = record("shell-p", "shell", "/p", 1);
  // Adding 1 to this value would wrap to 0 in unsigned arithmetic; the count has to stay at its
  // maximum instead.
  r.use_count = std::numeric_limits<std::uint64_t>::max();
  auto s = RecentStore::from_records({r});
  EXPECT_TRUE(s.upsert_target(target("shell", "/p", "wss://r"), 2));
  EXPECT_EQ(s.records()[0].use_count, std::numeric_limits<std::uint64_t>::max());
}

TEST(RecentStore, Selectors) {
  auto store = RecentStore::from_records({record("first", "shell", "/1", 3),
                                          record("second", "codex", "/2", 2),
                                          record("99", "aider", "/3", 1)});
  // A number from 1 to the record count, with an optional plus sign, is a position; 0 has its own
  // error, and other text is compared with the ids. With three records "99" is past the end and
  // finds the id "99", while "4" finds nothing. 18446744073709551616 is 2^64, one more than a u64
  // can hold, so it is looked up as an id too.
  struct Case {
    std::string selector;
    std::string result;  // the record's id, or the error
  } cases[] = {
      {"1", "first"},
      {"+2", "second"},
      {"3", "99"},
      {"99", "99"},  // beyond the count: an id
      {"second", "second"},
      {"0", "recent selector starts at 1"},
      {"+0", "recent selector starts at 1"},
      {"4", "recent session not found: 4"},
      {"-1", "recent session not found: -1"},
      {"+", "recent session not found: +"},
      {"", "recent session not found: "},
      {"18446744073709551616", "recent session not found: 18446744073709551616"},
      {"SECOND", "recent session not found: SECOND"},
  };
  for (const auto& c : cases) {
    auto t = store.resolve_target(c.selector);
    std::string got;
    if (t) {
      // A target carries no id, so the record is found again by its kind, which differs between
      // the three records.
      for (const auto& r : store.records())
        if (r.kind == t->kind) got = r.id;
      EXPECT_EQ(t->relay, "wss://r");
    } else {
      got = t.error().message();
    }
    EXPECT_EQ(got, c.result) << c.selector;
  }
  auto forgotten = store.forget("2");
  ASSERT_TRUE(forgotten);
  EXPECT_EQ(forgotten->id, "second");
  EXPECT_EQ(ids(store), (std::vector<std::string>{"first", "99"}));
  EXPECT_FALSE(store.forget("0"));
  // The project is matched as a path and not as text, so "/1/" removes the record stored with
  // "/1". The result is the number removed.
  EXPECT_EQ(store.forget_project("/1/"), 1u);
  EXPECT_EQ(ids(store), std::vector<std::string>{"99"});
  RecentStore empty;
  EXPECT_EQ(empty.forget("1").error().message(), "recent session not found: 1");
}

TEST(RecentStore, ListTextInBothLanguages) {
  RecentStore empty;
  EXPECT_EQ(format_recent_list_for_language(empty, CliLanguage::English),
            "No recent velomink sessions.\n");
  EXPECT_EQ(format_recent_list_for_language(empty, CliLanguage::Chinese),
            "没有最近的 velomink 会话。\n");

  auto a = record("codex-app", "codex", "/srv/项目/app", 2);
  a.relay = "wss://relay.example.com";
  a.use_count = 12;
  auto b = record("my-long-tool-name-x", "my-long-tool-name", std::string(45, 'p'), 1);
  auto store = RecentStore::from_records({a, b});
  // Columns have a minimum width and longer values are not cut: "codex" is followed by five
  // blanks, the 17-character kind by just two, which pushes the rest of its row to the right. The
  // leading numbers are the positions that selectors take.
  EXPECT_EQ(format_recent_list_for_language(store, CliLanguage::English),
            "Recent velomink sessions:\n\n"
            "   1  codex     /srv/项目/app                               wss://relay.example.com   "
            "    used 12x\n"
            "   2  my-long-tool-name  " +
                std::string(45, 'p') +
                "  wss://r                       used 1x\n"
                "\nRun:\n  velomink run 1\n");
  EXPECT_EQ(format_recent_list_for_language(store, CliLanguage::Chinese),
            "最近的 velomink 会话：\n\n"
            "   1  codex     /srv/项目/app                               wss://relay.example.com   "
            "    使用 12x\n"
            "   2  my-long-tool-name  " +
                std::string(45, 'p') +
                "  wss://r                       使用 1x\n"
                "\n运行:\n  velomink run 1\n");
}

TEST(RecentStore, ListShowsProjectsAndRelaysWithoutControlCharacters) {
  // A terminal would act on these bytes: ESC ]2; up to BEL sets the window title, ESC [2J clears
  // the screen, and U+009B, the bytes c2 9b, is a one-character form of ESC [. Only the control
  // characters are dropped; the printable rest stays as plain text.
  auto a = record("odd", "shell", "/srv/pr\x1b]2;EVIL\x07oj\xc2\x9b", 1);
  a.relay = "ws://r\x1b[2J";
  const std::string shown =
      format_recent_list_for_language(RecentStore::from_records({a}), CliLanguage::English);
  EXPECT_NE(shown.find("/srv/pr]2;EVILoj"), std::string::npos) << shown;
  EXPECT_NE(shown.find("ws://r[2J"), std::string::npos) << shown;
  EXPECT_EQ(shown.find_first_of("\x1b\x07"), std::string::npos);
  EXPECT_EQ(shown.find("\xc2\x9b"), std::string::npos);
}

// Runs `work(0)` and `work(1)` in two child processes released at the same moment; whether
// both succeeded.
bool in_two_processes_at_once(const std::function<bool(int)>& work) {
  // The pipe is a starting gate and nothing is written to it. A read returns end of file once the
  // last write end is closed, which needs the parent to close its own after both forks.
  int gate[2];
  if (::pipe(gate) != 0) return false;
  pid_t pids[2];
  for (int i = 0; i < 2; ++i) {
    pids[i] = ::fork();
    // A child must first close the write end it inherited, or its own open copy would keep its
    // read blocked forever.
    if (pids[i] == 0) {
      ::close(gate[1]);
      char c;
      [[maybe_unused]] auto n = ::read(gate[0], &c, 1);  // returns once the gate closes
      // _exit runs no destructors or exit handlers, so a child neither deletes the temporary
      // directory the other still uses nor goes on with the remaining tests. The result travels in
      // the exit status.
      _exit(work(i) ? 0 : 1);
    }
  }
  ::close(gate[0]);
  ::close(gate[1]);
  bool ok = true;
  for (pid_t pid : pids) {
    int status = 0;
    // waitpid comes first and ok last, so the second child is waited for even when the first has
    // failed. A child killed by a signal counts as a failure.
    ok = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  return ok;
}

// Two processes forgetting 100 records each at the same time: each change is made on the file
// as the other left it, so every forgotten record is gone and every other one kept.
TEST(RecentStore, LongTwoProcessesForgettingAtOnceUndoNothing) {
  TempDir dir;
  auto path = dir / "recent.json";
  std::vector<RecentRecord> records;
  // Times fall as i rises, so r0 is the newest and the store's order is the order of i.
  for (int i = 0; i < 300; ++i)
    records.push_back(record("r" + std::to_string(i), "shell", "/p" + std::to_string(i), 1000 - i));
  ASSERT_TRUE(RecentStore::from_records(records).save(path));
  ASSERT_TRUE(in_two_processes_at_once([&](int who) {
    // Child 0 forgets r0 to r99 and child 1 r100 to r199. They go by id because positions shift
    // whenever the other process removes a record.
    for (int k = 0; k < 100; ++k)
      if (!forget_recent_at(path, "r" + std::to_string(who * 100 + k))) return false;
    return true;
  }));
  auto store = RecentStore::load(path);
  ASSERT_TRUE(store);
  std::vector<std::string> expected;
  for (int i = 200; i < 300; ++i) expected.push_back("r" + std::to_string(i));
  EXPECT_EQ(ids(*store), expected);
}

// Two pairing runs recording their sessions at the same moment: both records are kept.
TEST(RecentStore, TwoProcessesRecordingAtOnceKeepEveryRecord) {
  TempDir dir;
  auto path = dir / "recent.json";
  ASSERT_TRUE(in_two_processes_at_once([&](int who) {
    // Project names differ by process and round, so no two targets merge and 2 * 50 records are
    // expected. The file does not exist at first, so creating it is part of the race.
    for (int k = 0; k < 50; ++k) {
      const auto project = "/p" + std::to_string(who) + "-" + std::to_string(k);
      if (!remember_recent_target_at(path, target("shell", project, "wss://r"), 100)) return false;
    }
    return true;
  }));
  auto store = RecentStore::load(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->records().size(), 100u);
  // The lock file remains beside the store after both processes have ended.
  EXPECT_TRUE(fs::exists(dir / "recent.json.lock"));
}

TEST(RecentStore, RememberAndWarn) {
  TempDir dir;
  auto path = dir / "recent.json";
  ASSERT_TRUE(remember_recent_target_at(path, target("shell", "/p", std::nullopt), 5));
  EXPECT_FALSE(fs::exists(path));  // nothing to record, nothing written
  ASSERT_TRUE(remember_recent_target_at(path, target("shell", "/p", "wss://r"), 5));
  ASSERT_TRUE(remember_recent_target_at(path, target("shell", "/p", "wss://r"), 6));
  auto store = RecentStore::load(path);
  ASSERT_TRUE(store);
  ASSERT_EQ(store->records().size(), 1u);
  EXPECT_EQ(store->records()[0].use_count, 2u);

  // A broken file is reported on standard error and left alone.
  testing::ScopedEnv env;
  // XDG_CONFIG_HOME points the default path at velomink/recent.json in the temporary directory,
  // and LC_ALL "C" selects English whatever the machine's locale is.
  env.set("XDG_CONFIG_HOME", dir.path().string()).set("LC_ALL", "C");
  fs::create_directories(dir / "velomink");
  write_file(dir / "velomink/recent.json", "{");
  auto err_file = dir / "stderr";
  // Redirecting the descriptor itself catches the text whichever stream writes it. The copy of
  // descriptor 2 lets it be put back before the checks below.
  int saved = ::dup(2);
  int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  remember_recent_target_or_warn(target("shell", "/p", "wss://r"));
  ::dup2(saved, 2);
  ::close(fd);
  ::close(saved);
  auto err = read_file(err_file);
  EXPECT_TRUE(err.starts_with("warning: failed to update recent sessions: failed to parse " +
                              (dir / "velomink/recent.json").string() + ": "))
      << err;
  EXPECT_EQ(read_file(dir / "velomink/recent.json"), "{");
}

}  // namespace
}  // namespace velomink::cli::recent_store
