/*
 * Checks the session log by writing through it and reading the file back. init opens
 * .velomink/cli.log under a directory, once per object, and must come before line, which drops its
 * text until then; after that each call appends one formatted, escaped line. The debug switch is
 * read again for each line. The remaining tests cover the helpers used around it: integer
 * variables, byte previews and the escaping of control characters.
 */
#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "cli/test_support.hpp"
#include "relay/log/log.hpp"

namespace velomink::relay::logging {
namespace {

namespace fs = std::filesystem;
using cli::testing::read_file;
using cli::testing::ScopedEnv;
using cli::testing::TempDir;
using cli::testing::write_file;

const std::regex kLine(
    R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] (INFO|WARN|ERROR|DEBUG) velomink: .*)");

// A fixed clock makes the lines predictable, and running the job in place means a rotation has
// finished its compression when line returns.
RotationHooks inline_hooks() {
  return {.timestamp = [] { return std::string("2024-05-01 14:03:09"); },
          .spawn = [](std::function<void()> job) { job(); }};
}

// lstat reports a symlink itself, not its target. The mask keeps the setuid, setgid and sticky
// bits, so comparing with 0600 also rules those out.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Only text ended by a newline becomes an entry; an unfinished tail is left out and makes the
  // check below fail. Empty text gives no lines and passes, as 0 == 0.
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "the log ends in the middle of a line";
  return out;
}

TEST(SessionLog, WritesFormattedLinesToAPrivateFile) {
  ScopedEnv env;
  // Without a set limit the default applies, which leaves room for all three lines in one file.
  env.set("VELOMINK_LOG_MAX_BYTES", std::nullopt);
  TempDir dir;
  SessionLog log(inline_hooks());
  const auto path = log.init(dir.path());
  ASSERT_EQ(path, dir.path() / ".velomink" / "cli.log");
  log.line("INFO", "secure pairing URL:");
  log.line("WARN", "relay reconnect attempt 1 failed before app join: refused");
  log.line("ERROR", "with: colons: inside");
  const auto lines = lines_of(read_file(*path));
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, kLine)) << l;
  EXPECT_TRUE(lines[0].ends_with("] INFO velomink: secure pairing URL:"));
  EXPECT_TRUE(lines[1].ends_with(
      "] WARN velomink: relay reconnect attempt 1 failed before app join: refused"));
  // Only the owner may read the log or enter its directory, since lines can hold things like a
  // pairing URL.
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_EQ(mode_of(path->parent_path()), 0700u);
}

TEST(SessionLog, OpensOnceAndDropsLinesBeforeThat) {
  ScopedEnv env;
  // Debug is switched on so that the early DEBUG line can be missing only because the log is not
  // open yet.
  env.set("VELOMINK_DEBUG", "1");
  TempDir first, second;
  SessionLog log(inline_hooks());
  log.line("DEBUG", "before");
  log.line("INFO", "before");
  EXPECT_FALSE(fs::exists(first / ".velomink"));
  EXPECT_FALSE(log.path());
  ASSERT_TRUE(log.init(first.path()));
  // A second init yields no path, even for the same directory, and the log keeps writing to the
  // first file.
  EXPECT_FALSE(log.init(first.path()));
  EXPECT_FALSE(log.init(second.path()));
  log.line("INFO", "after");
  EXPECT_EQ(lines_of(read_file(first / ".velomink" / "cli.log")).size(), 1u);
  EXPECT_FALSE(fs::exists(second / ".velomink" / "cli.log"));
}

TEST(SessionLog, AppendsToAnExistingLogAndCountsItsSize) {
  ScopedEnv env;
  // The 91 bytes already there are below 100, so the next line, 55 bytes long, still goes in and
  // brings the file to 146. The check comes before a write, so a file can pass the limit by its
  // last line; the line after that starts a new file.
  env.set("VELOMINK_LOG_MAX_BYTES", "100");
  TempDir dir;
  fs::create_directories(dir / ".velomink");
  write_file(dir / ".velomink" / "cli.log", std::string(90, 'x') + "\n");
  ::chmod((dir / ".velomink" / "cli.log").c_str(), 0644);
  SessionLog log(inline_hooks());
  ASSERT_TRUE(log.init(dir.path()));
  // Opening an existing log narrows its mode from 0644 to 0600.
  EXPECT_EQ(mode_of(dir / ".velomink" / "cli.log"), 0600u);
  log.line("INFO", "crosses the limit");  // still goes into the old file
  EXPECT_EQ(lines_of(read_file(dir / ".velomink" / "cli.log")).size(), 2u);
  log.line("INFO", "starts the new file");
  EXPECT_EQ(lines_of(read_file(dir / ".velomink" / "cli.log")).size(), 1u);
}

TEST(SessionLog, DebugLinesOnlyWhenSwitchedOn) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Only 1, true, yes and on count, in upper or lower case and with surrounding whitespace
  // ignored. Anything else is off, including a byte that is not valid UTF-8.
  const Case cases[] = {{"1", true},           {" Yes ", true},    {"ON", true},
                        {"true", true},        {"\ttrue\n", true}, {"2", false},
                        {"y", false},          {"enabled", false}, {"", false},
                        {std::nullopt, false}, {"\xff", false}};
  TempDir dir;
  SessionLog log(inline_hooks());
  ASSERT_TRUE(log.init(dir.path()));
  std::size_t expected = 0;
  for (const auto& c : cases) {
    ScopedEnv env;
    // The log was opened before the loop, so a changed result shows that the variable is read per
    // line and not kept from init.
    env.set("VELOMINK_DEBUG", c.value);
    EXPECT_EQ(velomink_debug_enabled(), c.on) << c.value.value_or("<unset>");
    log.line("DEBUG", "received peer_joined role=App proof=present salt=present");
    log.line("INFO", "always");  // other levels ignore the switch
    expected += c.on ? 2 : 1;
    EXPECT_EQ(lines_of(read_file(dir / ".velomink" / "cli.log")).size(), expected)
        << c.value.value_or("<unset>");
  }
}

TEST(SessionLog, IntegerVariables) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;
  };
  // A single leading plus and outer spaces are accepted. One above UINT64_MAX gives no value
  // rather than wrapping to 0.
  const Case cases[] = {{"1024", 1024},
                        {"  1024 ", 1024},
                        {"+1024", 1024},
                        {"0", 0},
                        {"18446744073709551615", UINT64_MAX},
                        {"18446744073709551616", std::nullopt},
                        {"1k", std::nullopt},
                        {"-5", std::nullopt},
                        {"+", std::nullopt},
                        {"-", std::nullopt},
                        {"", std::nullopt},
                        {"++1", std::nullopt},
                        {"1 2", std::nullopt}};
  for (const auto& c : cases) {
    ScopedEnv env;
    env.set("VELOMINK_TEST_U64", c.text);
    EXPECT_EQ(env_u64("VELOMINK_TEST_U64"), c.value) << '"' << c.text << '"';
  }
  ScopedEnv env;
  // Unset and malformed give the same empty result, so a caller cannot tell them apart.
  env.set("VELOMINK_TEST_U64", std::nullopt);
  EXPECT_EQ(env_u64("VELOMINK_TEST_U64"), std::nullopt);
}

TEST(SessionLog, BytePreviewAndTimestamp) {
  const auto preview = [](std::vector<std::uint8_t> v) { return format_byte_preview(v); };
  EXPECT_EQ(preview({0x1b, '[', 'A'}), "1B 5B 41");
  EXPECT_EQ(preview({}), "");
  EXPECT_EQ(preview({0x00, 0x0f, 0xff}), "00 0F FF");
  // At most 32 bytes are shown: 33 give 32 pairs and " ...", while exactly 32 give no ellipsis.
  std::vector<std::uint8_t> many(33, 0xab);
  std::string expected;
  for (int i = 0; i < 32; ++i) expected += i ? " AB" : "AB";
  EXPECT_EQ(preview(many), expected + " ...");
  many.pop_back();
  EXPECT_EQ(preview(many), expected);

  EXPECT_TRUE(std::regex_match(local_timestamp(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  EXPECT_EQ(format_log_line("T", "WARN", "m"), "[T] WARN velomink: m");
}

// A value a line quotes cannot end the line or make one of its own, nor reach the reader's
// terminal as a control: every control character is written out, the rest stays as it was.
TEST(SessionLog, ControlCharactersInAMessageAreWrittenEscaped) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"stream=s\n[2026-01-01 00:00:00] ERROR velomink: X",
       R"(stream=s\n[2026-01-01 00:00:00] ERROR velomink: X)"},
      {"a\r\nb\tc", R"(a\r\nb\tc)"},
      {"at pr\x1b]2;E\x07oj", R"(at pr\x1b]2;E\x07oj)"},
      {"nul\x01\x7f", R"(nul\x01\x7f)"},
      {"c1 \xc2\x9b"
       "2J",
       R"(c1 \u009b2J)"},
      {"raw \x9b"
       "2J \xff",
       "raw \\x9b2J \xff"},
      {"\xe6\x97\xa5\xe6\x9c\xac path/a b\\c", "\xe6\x97\xa5\xe6\x9c\xac path/a b\\c"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_log_text(c.in), c.out) << c.in;

  ScopedEnv env;
  env.set("VELOMINK_LOG_MAX_BYTES", std::nullopt);
  TempDir dir;
  SessionLog log(inline_hooks());
  const auto path = log.init(dir.path());
  ASSERT_TRUE(path);
  log.line("WARN",
           "terminal input sequence gap stream=s\n[2026-01-01 00:00:00] ERROR velomink: "
           "FORGED-BY-APP seq=3 highest_contiguous=1; reconnecting transport");
  const auto lines = lines_of(read_file(*path));
  // line does the escaping itself: the embedded newline would otherwise give a second entry that
  // passes for a real ERROR line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].find("] WARN velomink: terminal input sequence gap stream=s\\n[2026") !=
              std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace velomink::relay::logging
