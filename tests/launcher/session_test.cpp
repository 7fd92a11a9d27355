// The launcher loop with a fake backend: what each run's outcome leads to, the settings
// warning and never saving settings that failed to load.

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <fstream>
#include <thread>

#include "cli/test_support.hpp"
#include "launcher/session.hpp"
#include "support/scoped_env.hpp"
#include "support/threads.hpp"

namespace velomink::tui {
namespace {

using cli::i18n::CliLanguage;

// Scripted screens and runs; records what the loop handed them.
struct FakeBackend {
  // Each visit to the tools takes one entry from the front. When none are left, the fake answers
  // with no choice, which the loop treats as quitting, so a script needs no entry for the final
  // visit.
  std::deque<base::Result<std::optional<LaunchChoice>>> selections;
  // Taken from the front without an emptiness check, as are `control_waits`, so a test must script
  // at least as many entries as its run will use.
  std::deque<PairingRunEnd> pairing_ends;
  std::deque<base::Result<PairingControlAction>> control_waits;
  // Shared by all local runs of a script; left at its default, it stands for a run that ended
  // well.
  base::Status local_result;

  // Gets one entry per visit, so its size also tells how many times the screens were shown.
  std::vector<std::optional<LaunchChoice>> previous_seen;
  std::vector<std::optional<fs::path>> config_paths_seen;
  std::vector<cli::TargetCommand> local_runs, pairing_runs;
  std::vector<std::optional<UpdateNotice>> notices_seen;
  std::string err;
  std::shared_ptr<NoticeMailbox> mailbox;
  std::string post_version;

  // The callbacks capture `this`, so the fake must outlive the returned backend and stay where it
  // is. Assigning a fresh FakeBackend to the same variable is fine, because the address does not
  // change.
  LauncherBackend backend() {
    LauncherBackend b;
    b.select = [this](
                   cli::config::Config&, const std::optional<fs::path>& path, CliLanguage,
                   const std::optional<LaunchChoice>& previous, NoticeMailbox& notices,
                   std::optional<UpdateNotice>& slot) -> base::Result<std::optional<LaunchChoice>> {
      previous_seen.push_back(previous);
      config_paths_seen.push_back(path);
      // The slot belongs to the loop and comes in by reference, so a notice moved into it here is
      // still there on the next visit. The mailbox is asked only while the slot is empty.
      if (!slot) slot = notices.try_take();
      notices_seen.push_back(slot);
      if (selections.empty()) return std::optional<LaunchChoice>{};
      auto r = std::move(selections.front());
      selections.pop_front();
      return r;
    };
    b.run_local = [this](const cli::TargetCommand& t) {
      local_runs.push_back(t);
      return local_result;
    };
    b.run_pairing = [this](const cli::TargetCommand& t, CliLanguage) {
      pairing_runs.push_back(t);
      auto e = pairing_ends.front();
      pairing_ends.pop_front();
      return e;
    };
    b.wait_pairing_control = [this] {
      auto r = control_waits.front();
      control_waits.pop_front();
      return r;
    };
    b.start_update_check = [this](std::shared_ptr<NoticeMailbox> box) {
      mailbox = box;
      // Posting before this callback returns, rather than from a thread, makes the notice
      // available on the first visit without any timing in the test.
      if (!post_version.empty()) box->post(post_version);
      return pty::StoppableThread{};
    };
    b.print_err = [this](std::string_view text) { err += text; };
    return b;
  }
};

// The relay decides the path through the loop: without one the choice becomes a local run, with
// one it becomes a pairing run.
LaunchChoice shell_choice(std::optional<std::string> relay) {
  return LaunchChoice{LaunchTool::builtin("shell"), fs::path("/tmp"), std::move(relay)};
}

class Loop : public ::testing::Test {
 protected:
  cli::testing::TempDir dir;
  // The file does not exist until a test writes it, so by default the loop starts with missing
  // settings.
  fs::path config_path = dir / "config.json";
  FakeBackend fake;

  base::Status run(CliLanguage lang = CliLanguage::English) {
    auto b = fake.backend();
    return session::run_launcher_session(b, lang, config_path);
  }
};

TEST_F(Loop, LocalRunsReturnToTheToolsUnlessTheSettingsSayNot) {
  // Two choices give two local runs and three visits: the third finds the script empty and quits.
  fake.selections = {shell_choice(std::nullopt), shell_choice(std::nullopt)};
  ASSERT_TRUE(run());
  EXPECT_EQ(fake.local_runs.size(), 2u);
  EXPECT_EQ(fake.local_runs[0].kind, "shell");
  EXPECT_EQ(fake.local_runs[0].project, fs::path("/tmp"));
  EXPECT_EQ(fake.previous_seen.size(), 3u);  // the third visit quits
  EXPECT_TRUE(fake.pairing_runs.empty());

  cli::testing::write_file(config_path, R"({"return_to_launcher": false})");
  // Clears the records of the first half; the settings file just written stays and is read by the
  // next run.
  fake = FakeBackend{};
  fake.selections = {shell_choice(std::nullopt), shell_choice(std::nullopt)};
  ASSERT_TRUE(run());
  // The second choice is never asked for: with the setting off, the loop ends after the first
  // local run.
  EXPECT_EQ(fake.local_runs.size(), 1u);
  EXPECT_EQ(fake.previous_seen.size(), 1u);
}

TEST_F(Loop, PairingOutcomesLeadBackToTheRightScreen) {
  // With the setting off, only the finished run may end the loop. The three outcomes before it
  // must lead back to the screens in spite of the setting.
  cli::testing::write_file(config_path, R"({"return_to_launcher": false})");
  const auto choice = shell_choice("wss://r");
  fake.selections = {choice, choice, choice, choice};
  fake.pairing_ends = {
      PairingRunEnd::control(PairingControlAction::EditRelay),
      PairingRunEnd::control(PairingControlAction::ReturnToTools),
      PairingRunEnd::recoverable(base::Error("relay down").context("health check failed")),
      PairingRunEnd::finished(),  // return_to_launcher false: the end
  };
  // One entry is enough, since only the recoverable error makes the loop wait for a key; the two
  // control outcomes already carry their action.
  fake.control_waits = {PairingControlAction::EditRelay};
  ASSERT_TRUE(run());
  ASSERT_EQ(fake.previous_seen.size(), 4u);
  EXPECT_EQ(fake.previous_seen[0], std::nullopt);
  EXPECT_EQ(fake.previous_seen[1], choice);        // Esc: the relay screen with the same choice
  EXPECT_EQ(fake.previous_seen[2], std::nullopt);  // Ctrl-C: the tools
  EXPECT_EQ(fake.previous_seen[3], choice);        // Esc after the error
  EXPECT_EQ(fake.pairing_runs[0].relay, "wss://r");
  // The context comes first and its cause after the colon. The hint follows because the screens
  // are not back yet while the loop waits for the key.
  EXPECT_EQ(fake.err,
            "\nhealth check failed: relay down\n\n"
            "Press Esc to go back and edit the relay URL, or Ctrl-C to return to tools.\n");
}

TEST_F(Loop, ErrorsThatEndTheLauncher) {
  struct Case {
    std::string name;
    std::function<void(FakeBackend&)> setup;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"screens", [](FakeBackend& f) { f.selections = {base::fail("failed to draw TUI")}; },
       "failed to draw TUI"},
      {"local run",
       [](FakeBackend& f) {
         f.selections = {shell_choice(std::nullopt)};
         f.local_result = base::fail("spawn failed");
       },
       "spawn failed"},
      {"fatal pairing",
       [](FakeBackend& f) {
         f.selections = {shell_choice("wss://r")};
         f.pairing_ends = {PairingRunEnd::fatal(base::Error("session broke"))};
       },
       "session broke"},
      {"control wait",
       [](FakeBackend& f) {
         f.selections = {shell_choice("wss://r")};
         f.pairing_ends = {PairingRunEnd::recoverable(base::Error("x"))};
         f.control_waits = {base::fail("failed to poll pairing control input")};
       },
       "failed to poll pairing control input"},
      {"invalid custom kind",
       [](FakeBackend& f) {
         // The fake's local run would succeed, so this message can come only from the loop's own
         // check of the kind.
         f.selections = {LaunchChoice{LaunchTool{LaunchTool::Kind::Custom, "Bad Name", "x", {}},
                                      std::nullopt, std::nullopt}};
       },
       "invalid session kind `Bad Name`"},
  };
  for (const auto& c : cases) {
    // A fresh fake per case keeps the visit count below from adding up over the cases.
    fake = FakeBackend{};
    c.setup(fake);
    auto r = run();
    ASSERT_FALSE(r) << c.name;
    // The message has to match exactly, so the loop may not wrap these errors in an outer context
    // of its own.
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_EQ(fake.previous_seen.size(), 1u) << c.name << ": the screens are not shown again";
  }
}

TEST_F(Loop, UnreadableSettingsWarnAndAreNeverSaved) {
  // Starts like real settings and then breaks off, so the parse fails on a file that still holds
  // something worth keeping. It is compared byte for byte at the end.
  const std::string broken = "{\"favorites\": [\"/a\"], oops";
  cli::testing::write_file(config_path, broken);
  fake.selections = {};
  ASSERT_TRUE(run(CliLanguage::Chinese));
  EXPECT_TRUE(
      fake.err.starts_with("警告：忽略无效配置 " + config_path.string() + ": failed to parse "))
      << fake.err;
  EXPECT_TRUE(fake.err.ends_with("\n"));
  ASSERT_EQ(fake.config_paths_seen.size(), 1u);
  EXPECT_EQ(fake.config_paths_seen[0], std::nullopt);  // the screens cannot save over the file
  EXPECT_EQ(cli::testing::read_file(config_path), broken);
}

TEST_F(Loop, ReadableOrMissingSettingsCanBeSaved) {
  // No file was written, so this is the missing case: the path still reaches the screens and
  // nothing is printed.
  ASSERT_TRUE(run());
  EXPECT_EQ(fake.config_paths_seen[0], config_path);
  EXPECT_EQ(fake.err, "");
  auto b = fake.backend();
  // The new backend records into the same fake, so the path seen by the first run has to go before
  // index 0 is read again.
  fake.config_paths_seen.clear();
  ASSERT_TRUE(session::run_launcher_session(b, CliLanguage::English, std::nullopt));
  EXPECT_EQ(fake.config_paths_seen[0], std::nullopt);
}

TEST_F(Loop, ANoticeStaysAcrossVisits) {
  fake.post_version = "0.1.9";
  // One choice gives two visits but the version is posted only once, so the second visit can show
  // it only from the slot the loop kept.
  fake.selections = {shell_choice(std::nullopt)};
  ASSERT_TRUE(run());
  ASSERT_EQ(fake.notices_seen.size(), 2u);
  EXPECT_EQ(fake.notices_seen[0], UpdateNotice{"0.1.9"});
  EXPECT_EQ(fake.notices_seen[1], UpdateNotice{"0.1.9"});
}

TEST(PairingTexts, BothLanguages) {
  EXPECT_EQ(
      session::waiting_text(CliLanguage::English),
      "Waiting:\n  Scan the QR in the Velomink app to join.\n\nControls:\n  Esc    edit relay URL\n"
      "  Ctrl-C return to tools");
  EXPECT_TRUE(session::waiting_text(CliLanguage::Chinese).ends_with("  Ctrl-C 返回工具选择"));
  EXPECT_EQ(session::recoverable_hint(CliLanguage::Chinese),
            "按 Esc 返回修改 relay 地址，按 Ctrl-C 回到工具选择。");
}

// The system's update check runs curl on a thread the launcher owns: leaving the launcher while
// curl has not answered stops curl and joins the thread at once, leaving neither behind.
TEST(SystemBackend, LeavingTheLauncherStopsTheUpdateCheckAndJoinsIt) {
  using namespace std::chrono_literals;
  cli::testing::TempDir bin;
  const fs::path started = bin / "curl-started";
  // The script writes its own pid and then uses exec, so sleep goes on under that same pid.
  // Started as a child instead, sleep would have a pid the test does not know.
  cli::testing::write_file(
      bin / "curl", "#!/bin/sh\necho $$ > '" + started.string() + "'\nexec /bin/sleep 120\n");
  fs::permissions(bin / "curl", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  // The directory goes in front of the old PATH, so this curl is found before an installed one
  // while the shell's other tools stay reachable.
  test_support::ScopedEnv on_path("PATH",
                                  bin.path().string() + ":" + (path ? path : "/usr/bin:/bin"));

  // Taken before the session starts, so that the count afterwards can be compared with it.
  const std::size_t before = test_support::threads_of().size();
  LauncherBackend backend = system_backend();
  std::chrono::steady_clock::time_point left{};
  backend.select = [&](cli::config::Config&, const std::optional<fs::path>&, CliLanguage,
                       const std::optional<LaunchChoice>&, NoticeMailbox&,
                       std::optional<UpdateNotice>&) -> base::Result<std::optional<LaunchChoice>> {
    // Until the pid is written whole.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // echo ends the pid with a newline, so its presence means the number is complete. The deadline
    // keeps the test from hanging if curl is never started.
    while (!cli::testing::read_file(started).ends_with('\n') &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    // Timing starts here, so a slow start of curl does not count as slow leaving.
    left = std::chrono::steady_clock::now();
    return std::optional<LaunchChoice>{};
  };
  backend.print_err = [](std::string_view) {};
  ASSERT_TRUE(session::run_launcher_session(backend, CliLanguage::English, std::nullopt));
  const auto took = std::chrono::steady_clock::now() - left;
  ASSERT_TRUE(fs::exists(started)) << "the check never ran curl";

  // Left waiting for curl, the session would take its two minutes.
  EXPECT_LT(took, 60s);
  EXPECT_EQ(test_support::thread_count_settled(before), before) << "the check's thread is left";
  pid_t curl = 0;
  std::ifstream(started) >> curl;
  ASSERT_GT(curl, 0);
  // Signal 0 delivers nothing and only asks whether the process exists. An exited child that
  // nobody has waited for would still be found, so ESRCH also shows that it was reaped.
  EXPECT_TRUE(::kill(curl, 0) != 0 && errno == ESRCH) << "curl " << curl << " still runs";
  if (::kill(curl, 0) == 0) ::kill(curl, SIGKILL);
}

}  // namespace
}  // namespace velomink::tui
