// The pure parts of the git service: failure messages, the fingerprint digest,
// diff page cuts, and the parsers of git's machine formats.

#include <gtest/gtest.h>

#include <string>

#include "workspace/git/git_service.hpp"

namespace velomink::workspace::git {
namespace {

using namespace std::string_literals;

TEST(GitFailureMessage, CleansControlsLinesAndCredentials) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"fatal: bad\n", "fatal: bad"},
      {"\x1b[31mred\x1b[0m text", "red text"},
      {"a\x1b"
       "bc",
       "ac"},              // ESC drops itself and the next character
      {"end\x1b", "end"},  // ESC at the very end
      {"a\n\rb", "a\nb"},  // CR after LF adds nothing
      {"a\r\rb", "a\nb"},  // two CRs make one line break
      {"a\r\nb", "a\nb"},  // CRLF is one break
      {"\rProgress 50%\rProgress 100%\ndone", "Progress 50%\nProgress 100%\ndone"},
      {"x  \t\n\n  y \n", "x\n\n  y"},  // trailing space per line, blank lines kept
      {"bell\x07 and \x7f del", "bell and  del"},
      {"\x1b[2K\n\r\n  \n", "Git command failed"},
      {"", "Git command failed"},
      {"fatal: https://user:secret@example.com/r.git failed",
       "fatal: https://[redacted]@example.com/r.git failed"},
      {"'git://a@b@host:9/x' and ssh://host/y", "'git://[redacted]@host:9/x' and ssh://host/y"},
      {"see http://tok@h?x and file:///tmp/a", "see http://[redacted]@h?x and file:///tmp/a"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_message(c.in), c.want) << c.in;
}

TEST(GitFailureMessage, LongTextIsCutOnACharacterBoundary) {
  std::string ascii(10'000, 'x');
  std::string m = failure_message(ascii);
  EXPECT_EQ(m.size(), 4096u);
  EXPECT_TRUE(m.ends_with("\xE2\x80\xA6"));
  EXPECT_EQ(failure_message(std::string(4096, 'y')), std::string(4096, 'y'));

  // 4,092 ASCII bytes then a three-byte character straddling the 4,093-byte cut.
  std::string mixed = std::string(4092, 'a') + "\xE2\x82\xAC" + std::string(10, 'b');
  std::string cut = failure_message(mixed);
  EXPECT_EQ(cut, std::string(4092, 'a') + "\xE2\x80\xA6");

  // Trailing white space before the cut goes too.
  std::string spaced = std::string(4090, 'a') + "      " + std::string(10, 'b');
  EXPECT_EQ(failure_message(spaced), std::string(4090, 'a') + "\xE2\x80\xA6");
}

TEST(GitText, Sha256KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256_hex(std::string(1'000'000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(GitText, CommitIdRule) {
  for (const std::string& ok :
       {std::string("abcd"), std::string("ABCDEF0123"), std::string(64, 'f')})
    EXPECT_TRUE(check_commit_id(ok).has_value()) << ok;
  for (std::string bad : {std::string("abc"), std::string(65, 'a'), std::string("abcg"),
                          std::string("-abc"), std::string("HEAD")}) {
    auto r = check_commit_id(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message, "invalid commit id");
    EXPECT_EQ(r.error().code, protocol::WorkspaceErrorCode::InvalidRequest);
  }
}

// Every page advances, the pages concatenate to the input, and with pages of 4 bytes or more
// no page ends inside a character.
TEST(GitDiffPages, MultiByteTextCutAtEveryOffset) {
  const std::string text =
      "a\xC3\xA9"
      "b\xE2\x82\xAC"
      "c\xF0\x9F\x98\x80"
      "\xE2\x82\xAC"
      "dd\xC3\xA9\xF0\x9F\x98\x80"
      "e";
  auto is_boundary = [&](std::size_t i) {
    return i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
  };
  for (std::uint32_t size = 0; size <= 9; ++size) {
    for (std::size_t first = 0; first <= text.size(); ++first) {
      std::string joined;
      std::uint64_t offset = first;
      int guard = 0;
      while (offset < text.size() && guard++ < 1000) {
        auto [start, end] = diff_page_range(text, offset, size);
        ASSERT_EQ(start, offset);
        ASSERT_GT(end, start) << "page must advance at " << offset << " size " << size;
        if (size >= 4 && is_boundary(start)) {
          EXPECT_TRUE(is_boundary(end)) << "split char at " << end << " size " << size;
        }
        joined.append(text, start, end - start);
        offset = end;
      }
      EXPECT_EQ(joined, text.substr(first)) << "size " << size << " first " << first;
    }
  }
}

TEST(GitDiffPages, LimitsAndEnds) {
  std::string big(1'000'000, 'x');
  EXPECT_EQ(diff_page_range(big, 0, 0).end, 1u);
  EXPECT_EQ(diff_page_range(big, 0, 1'000'000).end, 786'432u);
  auto past = diff_page_range(big, 5'000'000, 10);
  EXPECT_EQ(past.start, big.size());
  EXPECT_EQ(past.end, big.size());
  // Bytes that begin no character still advance.
  std::string junk = "\x80\x80\x80\x80\x80";
  EXPECT_EQ(diff_page_range(junk, 0, 2).end, 2u);
}

TEST(GitHistoryRecord, ParsesFieldsAndRefusesDamage) {
  using namespace std::string_literals;
  // Two records; the first one's subject and author hold the bytes other formats use as
  // separators, which stay inside their fields.
  auto items = parse_history_records(
      "abc123\0abc\0Sub\x1fject\x1e here\0Ada\x1f\0+1700000000\0"
      "HEAD -> main, tag: v1 , origin/main,\0p1 p2\0"
      "a\0b\0s\0n\x1e\0"
      "99999999999999999\0\0\0"s);
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 2u);
  const auto& item = (*items)[0];
  EXPECT_EQ(item.oid, "abc123");
  EXPECT_EQ(item.short_oid, "abc");
  EXPECT_EQ(item.subject, "Sub\x1fject\x1e here");
  EXPECT_EQ(item.author, "Ada\x1f");
  EXPECT_EQ(item.authored_at_unix_ms, 1'700'000'000'000u);
  EXPECT_EQ(item.decorations, (std::vector<std::string>{"HEAD -> main", "tag: v1", "origin/main"}));
  EXPECT_EQ(item.parent_oids, (std::vector<std::string>{"p1", "p2"}));
  const auto& root = (*items)[1];
  EXPECT_EQ(root.author, "n\x1e");
  EXPECT_EQ(root.authored_at_unix_ms, UINT64_MAX);  // saturates
  EXPECT_TRUE(root.parent_oids.empty());
  EXPECT_TRUE(root.decorations.empty());

  EXPECT_EQ(parse_history_records(""), std::vector<protocol::GitHistoryItem>{});
  // A field short, or a time that is no number.
  EXPECT_FALSE(parse_history_records("a\0b\0s\0n\0"
                                     "12\0\0"s)
                   .has_value());
  EXPECT_FALSE(parse_history_records("a\0b\0s\0n\0-1\0\0\0"s).has_value());
}

TEST(GitStatusEntries, PathsRelativeToTheProjectAndRenameOrigins) {
  const std::filesystem::path top = "/r", project = "/r/sub";
  auto ok = parse_status_entries("R  sub/new\0sub/old\0?? sub/d/u\0 M sub/m\0"s, project, top);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::vector<protocol::GitChange>{{"d/u", std::nullopt, "untracked", false},
                                                   {"m", std::nullopt, "modified", false},
                                                   {"new", "old", "renamed", true}}));
  auto outside = parse_status_entries("R  sub/new\0other/old\0"s, project, top);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message, "path is outside the current project");
  auto cut = parse_status_entries("RM sub/new\0"s, project, top);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message, "missing original path for git rename entry");
  EXPECT_EQ(cut.error().code, protocol::WorkspaceErrorCode::InvalidRequest);
  // Prefix by whole components: /r/subway is not under /r/sub.
  EXPECT_FALSE(normalize_git_path(project, top, "subway/x").has_value());
  EXPECT_EQ(*normalize_git_path(project, top, "sub/a\\b"), "a/b");
}

TEST(GitChangedPaths, DiffTreeZeroSeparated) {
  std::string out = "M\0a b.txt\0R087\0old\tname\0new\nname\0A\0-x\0"s;
  auto changes = collect_changed_paths(out);
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0], (protocol::GitChange{"a b.txt", std::nullopt, "m", false}));
  EXPECT_EQ(changes[1], (protocol::GitChange{"new\nname", "old\tname", "r087", false}));
  EXPECT_EQ(changes[2], (protocol::GitChange{"-x", std::nullopt, "a", false}));
}

TEST(GitRefLines, SplitAtFirstTwoTabs) {
  auto local = parse_ref_line("refs/heads/main\tmain\tabc", "main");
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(*local, (protocol::GitRef{"refs/heads/main", "main", "local", true, "abc"}));
  auto tag = parse_ref_line("refs/tags/main\tmain\tabc\textra", "main");
  ASSERT_TRUE(tag.has_value());
  EXPECT_EQ(tag->kind, "tag");
  EXPECT_FALSE(tag->current);
  EXPECT_EQ(tag->oid, "abc\textra");
  EXPECT_EQ(parse_ref_line("refs/remotes/origin/x\torigin/x\t1", "x")->kind, "remote");
  EXPECT_FALSE(parse_ref_line("refs/heads/x\tx", "x").has_value());

  auto pairs = parse_remote_ref_lines("origin/b\t2\r\norigin/a\t1\nnotab\norigin/b\t0\n");
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"origin/a", "1"},
                                                                     {"origin/b", "2"}}));
}

// ---- summary lines of remote operations -------------------------------------------------

RemoteSnapshot snap(std::vector<std::pair<std::string, std::string>> refs) {
  RemoteSnapshot s;
  s.branch = "main";
  s.remote = "origin";
  s.upstream = "origin/main";
  s.remote_refs = std::move(refs);
  return s;
}

TEST(GitRemoteLines, FetchCountsAndDetails) {
  const std::string A(40, 'a'), B(40, 'b');
  struct Case {
    std::vector<std::pair<std::string, std::string>> before, after;
    std::string line2;
  };
  const Case cases[] = {
      {{{"origin/main", A}}, {{"origin/main", A}}, "[Fetch] OK · remote refs unchanged"},
      {{{"origin/main", A}, {"origin/x", A}},
       {{"origin/main", B}, {"origin/new", A}},  // pruned origin/x is not counted
       "[Fetch] OK · 2 remote refs · origin/main aaaaaaa → bbbbbbb; 1 new remote ref"},
      {{{"o/a", A}, {"o/b", A}, {"o/c", A}, {"o/d", A}, {"o/e", A}},
       {{"o/a", B}, {"o/b", B}, {"o/c", B}, {"o/d", B}, {"o/e", B}},
       "[Fetch] OK · 5 remote refs · o/a aaaaaaa → bbbbbbb; o/b aaaaaaa → bbbbbbb; "
       "o/c aaaaaaa → bbbbbbb"},
      {{{"o/a", A}, {"o/b", A}, {"o/c", A}},
       {{"o/a", B}, {"o/b", B}, {"o/c", B}, {"o/d", A}},
       "[Fetch] OK · 4 remote refs · o/a aaaaaaa → bbbbbbb; o/b aaaaaaa → bbbbbbb; "
       "o/c aaaaaaa → bbbbbbb"},
      {{},
       {{"origin/main", A}, {"origin/dev", B}},
       "[Fetch] OK · 2 remote refs · 2 new remote refs"},
      {{{"o/a", A}}, {{"o/a", B}}, "[Fetch] OK · 1 remote ref · o/a aaaaaaa → bbbbbbb"},
  };
  for (const auto& c : cases) {
    auto lines = fetch_lines(snap(c.before), snap(c.after));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[Fetch] origin/main");
    EXPECT_EQ(lines[1], c.line2);
  }
}

TEST(GitRemoteLines, PushAndTargetLabels) {
  RemoteSnapshot s = snap({});
  s.ahead = 1;
  s.upstream_oid = std::string(40, '1');
  s.head_oid = std::string(40, '2');
  EXPECT_EQ(push_lines(s),
            std::vector<std::string>{"[Push] origin/main · 1 commit · 1111111 → 2222222 · OK"});
  s.ahead = 3;
  s.upstream_oid.reset();
  EXPECT_EQ(push_lines(s), std::vector<std::string>{"[Push] origin/main · 3 commits · OK"});
  s.ahead = 0;
  EXPECT_EQ(push_lines(s), std::vector<std::string>{"[Push] origin/main · OK · nothing to push"});

  RemoteSnapshot t;
  t.remote = "up";
  t.branch = "feat";
  EXPECT_EQ(target_label(t), "up/feat");
  t.branch.clear();
  EXPECT_EQ(target_label(t), "up");
}

}  // namespace
}  // namespace velomink::workspace::git
