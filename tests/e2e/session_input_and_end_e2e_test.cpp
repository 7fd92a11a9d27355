// A live session of the real binary where one app message is large and costly to scan, and
// where the child leaves a job behind that ignores the hang-up of its terminal.

#include <signal.h>
#include <sys/types.h>

#include <regex>

#include "e2e/live_session_support.hpp"

namespace velomink::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Reads its standard input raw until it has `want` bytes, then shows how many it read and
// whether they were exactly `want` / 3 copies of ESC "[<".
constexpr std::string_view kCounter = R"(use strict;
system("stty raw -echo");
$| = 1;
my $want = shift;
print "READY\r\n";
my $all = "";
while (length($all) < $want) {
  my $n = sysread(STDIN, my $buf, 65536);
  last unless $n;
  $all .= $buf;
}
my $same = $all eq ("\e[<" x ($want / 3)) ? "yes" : "no";
print "READ<" . length($all) . "> SAME<$same>\r\n";
system("stty sane");
)";

TEST(SessionInputE2e,
     AFourMegabyteRunOfWheelReportOpenersReachesAnOpencodeChildWholeOnceAndInOrder) {
  LiveApp s;
  constexpr std::size_t kCopies = (4u << 20) / 3;
  const std::string want = std::to_string(kCopies * 3);
  std::ofstream(s.project / "counter.pl") << kCounter;
  // The child is started by a script of its own: the session's options follow the target's.
  const auto child = s.project / "counter";
  std::ofstream(child) << "#!/bin/sh\nexec perl " << (s.project / "counter.pl").string() << " "
                       << want << "\n";
  std::filesystem::permissions(child, std::filesystem::perms::owner_all);
  ASSERT_NO_FATAL_FAILURE(s.start_target({"tool", "opencode", "--cmd", child.string()}));
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
  ASSERT_TRUE(s.local_shows("READY", 10s)) << s.local_output();

  // Each ESC "[<" opens what could be a wheel report, but none has an 'M' in reach: the
  // whole run is copied unchanged. Compressed, the 4 MiB fit one relay frame.
  protocol::InputEventV2 e;
  e.input_seq = ++s.input_seq;
  std::string run;
  run.reserve(kCopies * 3);
  for (std::size_t i = 0; i < kCopies; ++i) run += "\x1b[<";
  e.bytes = bytes_of(run);
  s.app->set_compress(true);
  s.send(PlainMsg{e});
  const auto sent = Clock::now();
  // The child counts every byte and compares them with the run: all of it arrives, once, in
  // order. The ceiling only bounds a hang: a scan to the end of the input at every opener took
  // minutes, where the ASan build on a loaded 8-core machine took 350-490 ms, about what the
  // same input takes in a session that does not rewrite it.
  const bool arrived = s.local_shows("READ<" + want + "> SAME<yes>", 60s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
  ASSERT_TRUE(arrived) << "not written within 60 s; " << s.local_output().substr(0, 2000);
  std::cout << "[ timing   ] 4 MiB of app input at the child after " << took.count() << " ms\n";
  const auto status = s.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

// Whether a process is gone (or only a zombie), looked at for up to `limit`.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
      return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

TEST(SessionEndE2e, ABackgroundJobThatIgnoresTheHangUpEndsWithTheSession) {
  LiveApp s;
  ASSERT_NO_FATAL_FAILURE(s.start());
  ASSERT_NO_FATAL_FAILURE(s.hello_and_resume());
  // Without job control the job stays in the shell's group, the terminal's foreground group,
  // and ignores the hang-up that group gets when the shell exits: only a kill ends it.
  // The quotes split the marker in the typed line, so its echo cannot be taken for the output.
  const std::size_t typed_at = s.local_output().size();
  s.type("set +m; trap '' HUP; sleep 300 & echo \"B\"\"G<$!>\"\r");
  const std::regex marker("BG<([0-9]+)>");
  std::smatch m;
  std::string shown;
  const auto job_shown = [&] {
    shown = s.local_output().substr(typed_at);
    return std::regex_search(shown, m, marker);
  };
  for (const auto until = Clock::now() + 10s; !job_shown() && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(job_shown()) << shown;
  const pid_t job = std::stoi(m[1]);
  ASSERT_FALSE(gone_within(job, 0ms));

  s.type("exit\r");
  const auto status = s.wait_exit();
  ASSERT_TRUE(status) << s.cli->output();
  EXPECT_EQ(status->code, 0);
  const bool gone = gone_within(job, 5s);
  EXPECT_TRUE(gone) << "the job " << job << " outlived the session by 5 s";
  if (!gone) ::kill(job, SIGKILL);
}

}  // namespace
}  // namespace velomink::e2e
