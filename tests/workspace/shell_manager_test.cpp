/*
 * Runs real shells and cat on terminals through ShellManager and checks what a client sees of
 * them. A test creates a shell, writes keys to the active one and drains transport events, which
 * wait in the manager until somebody asks for them. For a shell that is drained while known, the
 * order is Started, then Output chunks, then Exit. Later tests cover closing, blocked writes, the
 * notifier, the environment a shell gets and the choice of its program. Typed text is echoed by
 * the terminal, so the awaited markers are written in a form that differs from the keys sent.
 */
#include "workspace/shell/shell_manager.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <future>
#include <string>

#include "fixture.hpp"
#include "shell_support.hpp"
#include "workspace/shell/shell_env.hpp"

namespace velomink::workspace {
namespace {

using namespace std::chrono_literals;
using protocol::WorkspaceErrorCode;
using testing::drain_until;
using testing::drain_until_output;
using testing::Events;
using testing::eventually;
using testing::output_of;
using testing::TempTree;

// Expected both for an id that has ended and for a write when no shell is active.
const WorkspaceServiceError kNotFound{WorkspaceErrorCode::NotFound, "shell was not found", false};

// A fixed program keeps these tests independent of SHELL. Tests that close busy shells pass a
// shorter grace than this default.
ShellOptions sh(std::chrono::milliseconds grace = 1000ms) {
  return ShellOptions{"/bin/sh", grace};
}

base::Bytes keys(std::string_view s) {
  return base::to_bytes(s);
}

// Matches the id as well as the kind, because one drain can carry events of two shells.
bool has_exit(const Events& ev, const std::string& id) {
  for (const auto& e : ev)
    if (const auto* x = std::get_if<ShellTransportEvent::Exit>(&e.value); x && x->shell_id == id)
      return true;
  return false;
}

// Counts chunks, not bytes, which makes the result comparable with last_output_seq.
std::size_t outputs_of(const Events& ev, const std::string& id) {
  std::size_t n = 0;
  for (const auto& e : ev)
    if (const auto* o = std::get_if<ShellTransportEvent::Output>(&e.value); o && o->shell_id == id)
      ++n;
  return n;
}

// Follows one shell through its whole life. The events are moved into the next drain, so ev keeps
// growing and the output can be searched as one text even when a marker is split between chunks.
TEST(ShellManager, RunsOneShellFromStartToExit) {
  TempTree t;
  ShellManager shells(t.project(), sh());
  auto snap = shells.create(80, 24);
  ASSERT_TRUE(snap.has_value()) << snap.error().message;
  const std::string id = snap->descriptor.shell_id;
  // rfind with start position 0 can match at the front alone, so this is a prefix test.
  EXPECT_EQ(id.rfind("shell-", 0), 0u);
  EXPECT_EQ(snap->descriptor.title, "Shell 1");
  EXPECT_EQ(snap->descriptor.cols, 80);
  EXPECT_EQ(snap->descriptor.rows, 24);
  // Chunks are numbered from 1; 0 in both fields means that none has arrived yet.
  EXPECT_EQ(snap->first_output_seq, 0u);
  EXPECT_EQ(snap->last_output_seq, 0u);
  EXPECT_TRUE(snap->bytes.empty());
  EXPECT_FALSE(snap->complete_screen);
  EXPECT_EQ(shells.active_shell_id(), id);

  // The first shell is still running, so a second one is refused, with an error that invites a
  // retry.
  auto second = shells.create(80, 24);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(),
            (WorkspaceServiceError{WorkspaceErrorCode::Busy, "workspace is busy", true}));

  // Input reaches the shell; the working directory is the project.
  ASSERT_TRUE(shells.write_active(keys("echo hi-$((6*7)); pwd\n")).has_value());
  // The terminal turns the newline of pwd into \r\n, so waiting for the root followed by \r\n
  // finds the printed line and not a prompt that may contain the path.
  Events ev = drain_until_output(shells, id, t.root().string() + "\r\n");
  ASSERT_FALSE(ev.empty());
  const auto* started = std::get_if<ShellTransportEvent::Started>(&ev.front().value);
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->descriptor.shell_id, id);
  // The echo of the keys shows hi-$((6*7)); hi-42 appears once the shell has worked out the sum.
  EXPECT_NE(output_of(ev, id).find("hi-42"), std::string::npos);

  // A resize is seen by the shell and by the descriptor.
  ASSERT_TRUE(shells.resize(id, 100, 40).has_value());
  ASSERT_TRUE(shells.write_active(keys("stty size\n")).has_value());
  // stty prints rows before columns, the reverse of the arguments of resize: 100 columns by 40
  // rows reads as "40 100".
  ev = drain_until_output(shells, id, "40 100", std::move(ev));
  EXPECT_NE(output_of(ev, id).find("40 100"), std::string::npos);
  ASSERT_EQ(shells.list().size(), 1u);
  EXPECT_EQ(shells.list()[0].cols, 100);
  EXPECT_EQ(shells.list()[0].rows, 40);

  // Output arrives whole and in order across many chunks.
  ASSERT_TRUE(shells.write_active(keys("seq 1 20000; echo seq-$((1+1))-done\n")).has_value());
  ev = drain_until_output(shells, id, "seq-2-done", std::move(ev));
  std::string out = output_of(ev, id);
  // The first line may follow a prompt that was still being printed when the keys were echoed.
  std::size_t at = out.find("1\r\n2\r\n3\r\n");
  ASSERT_NE(at, std::string::npos);
  // Each search starts where the last match began, not where it ended, because neighbours share a
  // newline: the last byte of "\n2\r\n" is the first of "\n3\r\n". A lost number or two swapped
  // ones leave a later search without a match.
  for (int i = 2; i <= 20000; ++i) {
    std::string line = "\n" + std::to_string(i) + "\r\n";
    std::size_t next = out.find(line, at);
    ASSERT_NE(next, std::string::npos) << i;
    at = next;
  }

  // Keeps hold of the shell before it exits, since the manager drops it once the exit is drained
  // and the chunk count is read after that.
  auto held = shells.find_shell(id);
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(shells.write_active(keys("exit\n")).has_value());
  ev = drain_until(
      shells, [&](const Events& e) { return has_exit(e, id); }, std::move(ev));
  // The exit must be the last event, so no output can follow it.
  const auto* exit = std::get_if<ShellTransportEvent::Exit>(&ev.back().value);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(*exit, (ShellTransportEvent::Exit{id, std::nullopt}));
  // Every chunk the reader counted was delivered, each once.
  EXPECT_EQ((*held)->descriptor().last_output_seq, outputs_of(ev, id));

  // Once the exit has been drained the id is gone: write, close and resize give the same error,
  // and another drain does not repeat the exit.
  EXPECT_TRUE(shells.list().empty());
  EXPECT_EQ(shells.active_shell_id(), std::nullopt);
  EXPECT_EQ(shells.write_active(keys("ls\n")).error(), kNotFound);
  EXPECT_EQ(shells.close(id).error(), kNotFound);
  EXPECT_EQ(shells.resize(id, 10, 10).error(), kNotFound);
  EXPECT_TRUE(shells.drain_transport_events().empty());

  // The next shell gets a new id and the same title.
  auto next = shells.create(80, 24);
  ASSERT_TRUE(next.has_value());
  // The title number is free again after the exit, but the id is not reused, so a late message for
  // the old shell cannot reach the new one.
  EXPECT_NE(next->descriptor.shell_id, id);
  EXPECT_EQ(next->descriptor.title, "Shell 1");
}

// Every change a drain reports rings the notifier once it can be drained, whichever thread
// makes it: a start, output, the shell's own end, a close. cat prints nothing unasked, so the
// start's ring is the only one until input comes.
TEST(ShellManager, NotifierRingsForEveryChangeADrainReports) {
  TempTree t;
  testing::Rings rings;
  // cat reads lines and copies them back, and it ends at end of input, so the test decides when
  // output and exit happen.
  ShellManager shells(t.project(), ShellOptions{"/bin/cat", 200ms});
  shells.set_event_notifier(rings.notifier());
  auto first = shells.create(80, 24);
  ASSERT_TRUE(first.has_value());
  const std::string id = first->descriptor.shell_id;
  // Checked before any drain: the start itself must ring, and exactly once.
  EXPECT_EQ(rings.count(), 1u);
  Events ev = shells.drain_transport_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ShellTransportEvent::Started>(ev[0].value));

  // The newline hands the line to cat and leaves the terminal at the start of an empty line, where
  // the later 0x04 counts as end of input.
  ASSERT_TRUE(shells.write_active(keys("ring-ring\n")).has_value());
  // The first ring-ring is the terminal's echo and the second is cat's copy, so the pair proves a
  // full round trip.
  ev = testing::drain_on_rings(shells, rings, [&](const Events& e) {
    return output_of(e, id).find("ring-ring\r\nring-ring") != std::string::npos;
  });
  EXPECT_NE(output_of(ev, id).find("ring-ring\r\nring-ring"), std::string::npos)
      << output_of(ev, id);
  // End of input: cat ends by itself, its reader sees the end.
  ASSERT_TRUE(shells.write_active(keys("\x04")).has_value());
  ev = testing::drain_on_rings(shells, rings, [&](const Events& e) { return has_exit(e, id); });
  EXPECT_TRUE(has_exit(ev, id));

  auto second = shells.create(80, 24);
  ASSERT_TRUE(second.has_value());
  (void)shells.drain_transport_events();
  // Taken after the start has been drained and while cat is silent, so a higher count can come
  // from the close alone.
  const std::size_t before_close = rings.count();
  ASSERT_TRUE(shells.close(second->descriptor.shell_id).has_value());
  EXPECT_GT(rings.count(), before_close);
  // A single drain suffices because close has queued the exit by the time it returns.
  EXPECT_TRUE(has_exit(shells.drain_transport_events(), second->descriptor.shell_id));
}

// A size of zero is raised to one in both directions, for the descriptor as well as for the
// terminal itself, which stty confirms with "1 1".
TEST(ShellManager, ZeroSizeOpensOneByOne) {
  TempTree t;
  ShellManager shells(t.project(), sh());
  auto snap = shells.create(0, 0);
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->descriptor.cols, 1);
  EXPECT_EQ(snap->descriptor.rows, 1);
  ASSERT_TRUE(shells.write_active(keys("stty size; echo x-$((2+3))\n")).has_value());
  auto ev = drain_until_output(shells, snap->descriptor.shell_id, "x-5");
  EXPECT_NE(output_of(ev, snap->descriptor.shell_id).find("1 1\r\n"), std::string::npos);
}

// The script prints one line and ends while nobody drains, so start, output and exit are all still
// waiting when the first drain comes.
TEST(ShellManager, ShellThatEndsBeforeAnyDrainIsReportedOnce) {
  TempTree t;
  t.file("script.sh", "#!/bin/sh\necho bye-bye\n");
  ::chmod((t.base() / "script.sh").c_str(), 0755);
  ShellManager shells(t.project(), ShellOptions{(t.base() / "script.sh").string(), 1000ms});
  auto snap = shells.create(80, 24);
  ASSERT_TRUE(snap.has_value());
  const std::string id = snap->descriptor.shell_id;
  // The active id clears when the shell ends, without help from a drain.
  ASSERT_TRUE(eventually([&] { return !shells.active_shell_id(); }));
  // Ended, not yet reported: no longer blocks a new shell nor shows in the list.
  EXPECT_TRUE(shells.list().empty());

  Events ev = shells.drain_transport_events();
  // One start, at least one chunk and one exit make three.
  ASSERT_GE(ev.size(), 3u);
  const auto* started = std::get_if<ShellTransportEvent::Started>(&ev.front().value);
  ASSERT_NE(started, nullptr);
  // The start is reported with the state at the time of the drain, so it already says that the
  // shell has exited.
  EXPECT_TRUE(started->descriptor.exited);
  // Everything but the first and last event is output: with three events, the last sequence number
  // is 1.
  EXPECT_EQ(started->descriptor.last_output_seq, ev.size() - 2);
  EXPECT_NE(output_of(ev, id).find("bye-bye"), std::string::npos);
  EXPECT_EQ(ev.back(), (ShellTransportEvent{ShellTransportEvent::Exit{id, std::nullopt}}));
  EXPECT_TRUE(shells.drain_transport_events().empty());
  EXPECT_EQ(shells.close(id).error(), kNotFound);
}

// A shell closed before anyone heard of it leaves just its exit: its start and any prompt it
// printed are dropped. That exit must come before the start of its successor, so that a client
// taking events in order sees one shell end before the next begins.
TEST(ShellManager, CloseBeforeTheFirstDrainReportsOnlyTheExitAndComesFirst) {
  TempTree t;
  ShellManager shells(t.project(), sh());
  auto first = shells.create(80, 24);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(shells.close(first->descriptor.shell_id).has_value());
  auto second = shells.create(80, 24);
  ASSERT_TRUE(second.has_value());
  Events ev = shells.drain_transport_events();
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[0],
            (ShellTransportEvent{ShellTransportEvent::Exit{first->descriptor.shell_id, {}}}));
  const auto* started = std::get_if<ShellTransportEvent::Started>(&ev[1].value);
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->descriptor.shell_id, second->descriptor.shell_id);
  EXPECT_FALSE(has_exit(ev, second->descriptor.shell_id));
  // The closed shell may have printed a prompt before it ended; none of that may show up here.
  for (const auto& e : ev)
    if (const auto* o = std::get_if<ShellTransportEvent::Output>(&e.value)) {
      EXPECT_NE(o->shell_id, first->descriptor.shell_id);
    }
}

// Closing ends the shell's whole session, also jobs in their own groups and one that ignores
// SIGHUP, and the reader thread, even while it waits on a full output queue.
TEST(ShellManager, CloseEndsEveryProcessAndTheReaderThread) {
  TempTree t;
  ShellManager shells(t.project(), sh(200ms));
  auto snap = shells.create(80, 24);
  ASSERT_TRUE(snap.has_value());
  const std::string id = snap->descriptor.shell_id;
  auto shell = shells.find_shell(id);
  ASSERT_TRUE(shell.has_value());
  // The shell leads its own session, so its process id also names the session. It is read now
  // because the manager forgets the shell on close.
  const auto pid = static_cast<pid_t>((*shell)->process_id());
  ASSERT_TRUE(shells.write_active(keys("sleep 1000 &\n(trap '' HUP; exec sleep 1001) &\nyes\n"))
                  .has_value());
  // Nobody drains: the reader fills the 64-chunk queue, counts one more chunk and waits.
  ASSERT_TRUE(eventually([&] { return (*shell)->descriptor().last_output_seq == 65; }));
  // Gives a reader that does not wait the time to run past 65, which the next check would catch;
  // yes never runs out of output.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ((*shell)->descriptor().last_output_seq, 65u);
  EXPECT_GE(testing::live_session_members(pid).size(), 4u);  // sh, two sleeps, yes

  // The drain yields the 64 queued chunks; the 65th is counted but still in the reader's hands.
  Events ev = shells.drain_transport_events();
  EXPECT_EQ(outputs_of(ev, id), 64u);  // nothing was lost while it waited
  // The drain makes room, so the reader goes on: 64 drained, 64 queued again and one held make
  // 129. It is then blocked once more, which is the state close has to cope with.
  ASSERT_TRUE(eventually([&] { return (*shell)->descriptor().last_output_seq >= 129; }));

  ASSERT_TRUE(shells.close(id).has_value());
  // Looked at right after close returns, without polling: close itself must wait until the
  // processes and the reader thread are gone.
  EXPECT_TRUE(testing::live_session_members(pid).empty());
  EXPECT_EQ(testing::shell_reader_threads(), 0);
  ev = shells.drain_transport_events();
  // The queued chunks are discarded by the close, which leaves the exit as the single event.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(has_exit(ev, id));
  EXPECT_TRUE(shells.list().empty());
}

// A shell that does not read its input holds a write up without limit; stopping its input (or
// closing it) lets the writer go with an error.
TEST(ShellManager, AWriteTheShellDoesNotReadWaitsUntilItsInputIsStoppedOrItIsClosed) {
  TempTree t;
  ShellManager shells(t.project(), sh(200ms));
  auto snap = shells.create(80, 24);
  ASSERT_TRUE(snap.has_value());
  const std::string id = snap->descriptor.shell_id;
  // Raw mode without echo lets unread input pile up until the write has to wait, and exec replaces
  // the shell with a program that does not read. The quotes in read''y keep the echoed keys from
  // matching the marker "ready".
  ASSERT_TRUE(
      shells.write_active(keys("stty raw -echo; echo read''y; exec sleep 1000\n")).has_value());
  ASSERT_FALSE(drain_until_output(shells, id, "ready").empty());
  // A mebibyte is far more than a terminal buffers, so the write cannot finish unless somebody
  // reads.
  const base::Bytes lots(1 << 20, 'x');
  // The first pass uses the shell made above and closes it at its end, which frees the manager for
  // the new shell of the second pass.
  for (const bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "closed" : "input stopped");
    if (by_close) {
      snap = shells.create(80, 24);
      ASSERT_TRUE(snap.has_value());
      ASSERT_TRUE(shells.write_active(keys("stty raw -echo; exec sleep 1000\n")).has_value());
      // This shell prints no marker, so a pause gives it time to switch modes and start sleep.
      std::this_thread::sleep_for(200ms);
    }
    const std::string shell_id = snap->descriptor.shell_id;
    // The write blocks its own thread; stop_input and close must still get through from this one
    // while it waits.
    auto write = std::async(std::launch::async, [&] { return shells.write_active(lots); });
    EXPECT_EQ(write.wait_for(300ms), std::future_status::timeout) << "the shell read a mebibyte";
    if (by_close) {
      EXPECT_TRUE(shells.close(shell_id).has_value());
    } else {
      shells.stop_input(shell_id);
    }
    // The limit is generous for slow machines: a released writer returns early, and a stuck one
    // fails here.
    ASSERT_EQ(write.wait_for(30s), std::future_status::ready);
    auto written = write.get();
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message, "workspace I/O failed");
    if (!by_close) {
      EXPECT_FALSE(shells.write_active(keys("x")).has_value()) << "later writes give up too";
      ASSERT_TRUE(shells.close(shell_id).has_value());
    }
  }
  shells.stop_input("shell-unknown");  // nothing to stop
}

// Sets the variables in this process, which the shell would inherit, then reads back what its env
// command prints. LC_ALL=C would override the other locale settings, so it has to go for the UTF-8
// value of LANG to take effect.
TEST(ShellManager, ShellEnvironmentHoldsTerminalSettingsAndNoGuiSecrets) {
  TempTree t;
  const char* gui[] = {"VELOMINK_GUI_STATE_ADDR", "VELOMINK_GUI_STATE_TOKEN",
                       "VELOMINK_GUI_WORKSPACE_TERMINAL_ADDR",
                       "VELOMINK_GUI_WORKSPACE_TERMINAL_TOKEN"};
  for (const char* g : gui) ::setenv(g, "secret-value", 1);
  ::setenv("COLUMNS", "10", 1);
  ::setenv("LINES", "5", 1);
  ::setenv("LANG", "de_DE.UTF-8", 1);
  ::setenv("LC_ALL", "C", 1);
  ::unsetenv("LC_CTYPE");
  // Declared outside the block so that the shell is gone before the variables are unset, while its
  // output stays for the checks.
  std::string env_out;
  {
    ShellManager shells(t.project(), sh());
    auto snap = shells.create(80, 24);
    ASSERT_TRUE(snap.has_value());
    ASSERT_TRUE(shells.write_active(keys("env; echo env-$((1+1))-done\n")).has_value());
    env_out = output_of(drain_until_output(shells, snap->descriptor.shell_id, "env-2-done"),
                        snap->descriptor.shell_id);
  }
  for (const char* g : gui) ::unsetenv(g);
  for (const char* v : {"COLUMNS", "LINES", "LANG", "LC_ALL"}) ::unsetenv(v);
  // The leading newline and trailing carriage return pin a whole line, so a longer name or value
  // does not match.
  for (const char* present : {"\nTERM=xterm-256color\r", "\nCOLORTERM=truecolor\r",
                              "\nLANG=de_DE.UTF-8\r", "\nLC_CTYPE=de_DE.UTF-8\r"})
    EXPECT_NE(env_out.find(present), std::string::npos) << present;
  for (const char* absent :
       {"VELOMINK_GUI_", "secret-value", "\nCOLUMNS=", "\nLINES=", "\nLC_ALL="})
    EXPECT_EQ(env_out.find(absent), std::string::npos) << absent;
}

// The table fixes the choice of locale. A UTF-8 value is taken and others are passed over:
// LC_ALL=C with LANG=de_DE.UTF-8 gives the German one, and no usable value gives en_US.UTF-8.
// LC_ALL comes before LANG and survives only when it is itself usable.
TEST(ShellEnv, TerminalEnvironmentAndLocale) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> given;
    std::string locale;
    bool lc_all_kept;
  };
  const Case cases[] = {
      {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "C"}}, "de_DE.UTF-8", false},
      {{}, "en_US.UTF-8", false},
      {{{"LANG", "C"}, {"LC_CTYPE", "POSIX"}}, "en_US.UTF-8", false},
      {{{"LC_ALL", "C.utf8"}, {"LANG", "fr_FR.UTF-8"}}, "C.utf8", true},
      {{{"LC_CTYPE", "ja_JP.UTF-8"}, {"LANG", "C"}}, "ja_JP.UTF-8", false},
      {{{"LC_ALL", "\xff.UTF-8"}, {"LANG", "pt_BR.utf8"}}, "pt_BR.utf8", false},  // not valid UTF-8
  };
  for (const Case& c : cases) {
    pty::CommandBuilder cmd("/bin/sh");
    // Starts from nothing, so the locale of the machine running the test cannot slip into a case.
    cmd.env_clear();
    for (const auto& [k, v] : c.given) cmd.env(k, v);
    cmd.env("COLUMNS", "1").env("LINES", "2").env("VELOMINK_GUI_STATE_TOKEN", "t");
    cmd.env("VELOMINK_GUI_BRIDGE", "1");
    shell::configure_shell_terminal_env(cmd);
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(cmd.get_env("TERM"), "xterm-256color");
    EXPECT_EQ(cmd.get_env("COLORTERM"), "truecolor");
    EXPECT_EQ(cmd.get_env("LANG"), c.locale);
    EXPECT_EQ(cmd.get_env("LC_CTYPE"), c.locale);
    EXPECT_EQ(cmd.get_env("LC_ALL").has_value(), c.lc_all_kept);
    EXPECT_FALSE(cmd.get_env("COLUMNS") || cmd.get_env("LINES"));
    EXPECT_FALSE(cmd.get_env("VELOMINK_GUI_STATE_TOKEN"));
    EXPECT_EQ(cmd.get_env("VELOMINK_GUI_BRIDGE"), "1");  // only the addresses and tokens go
  }
  // Upper and lower case are equal and the hyphen may be missing, but an underscore in its place
  // is refused.
  for (const char* yes : {"en_US.UTF-8", "C.utf8", "UTF-8", "x.Utf8"})
    EXPECT_TRUE(shell::is_utf8_locale(yes)) << yes;
  for (const char* no : {"en_US", "C", "utf_8", ""}) EXPECT_FALSE(shell::is_utf8_locale(no)) << no;
}

// The workspace shell picks its program as the session's own shell does: SHELL trimmed, and
// when that is missing, blank or no text, zsh from PATH, else sh.
TEST(ShellEnv, ProgramFollowsTheDefaultShellRule) {
  TempTree t;
  t.dir("with-zsh");
  t.link("with-zsh/zsh", "/bin/sh");
  t.dir("without");
  // The first entry does not exist, so the search has to go on to the second.
  const std::string with_zsh = "/nowhere:" + (t.base() / "with-zsh").string();
  const std::string without = (t.base() / "without").string();
  EXPECT_EQ(shell::shell_program(" /bin/zsh\t", without), "/bin/zsh");
  // Unset, empty, blank and invalid UTF-8 (the byte 0xff cannot occur in it) all lead to the
  // fallback, whose result is a bare name and not the path found.
  for (const std::optional<std::string>& unusable :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(" \t "), std::optional<std::string>("/bin/\xff")}) {
    EXPECT_EQ(shell::shell_program(unusable, with_zsh), "zsh");
    EXPECT_EQ(shell::shell_program(unusable, without), "sh");
  }
}

// Restores SHELL and PATH at the end of a test.
struct ShellPathGuard {
  // Unset and empty are kept apart, because the destructor must unset the variable in one case and
  // set it in the other.
  std::optional<std::string> shell =
      std::getenv("SHELL") ? std::optional<std::string>(std::getenv("SHELL")) : std::nullopt;
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Being a destructor, this also runs when a failed ASSERT leaves the test early.
  ~ShellPathGuard() {
    if (shell)
      ::setenv("SHELL", shell->c_str(), 1);
    else
      ::unsetenv("SHELL");
    ::setenv("PATH", path.c_str(), 1);
  }
};

TEST(ShellManager, EmptyShellVariableStartsTheDefaultShell) {
  TempTree t;
  // Declared after the tree and so destroyed before it: PATH is restored before the directory it
  // points to is removed.
  ShellPathGuard guard;
  // A PATH with sh and no zsh: the default is sh, whatever this machine has installed.
  t.dir("bin");
  for (const char* tool : {"sh", "echo"})
    t.link(std::string("bin/") + tool, std::string("/bin/") + tool);
  ::setenv("PATH", (t.base() / "bin").c_str(), 1);
  for (const char* value : {"", "  "}) {
    SCOPED_TRACE(std::string("SHELL='") + value + "'");
    ::setenv("SHELL", value, 1);
    // Without a program in the options the manager goes by SHELL, so it is made inside the loop,
    // after the variable is set.
    ShellManager shells(t.project(), ShellOptions{std::nullopt, 1000ms});
    auto snap = shells.create(80, 24);
    ASSERT_TRUE(snap.has_value()) << snap.error().message;
    ASSERT_TRUE(shells.write_active(keys("echo \"started $((6*7))\"\n")).has_value());
    const auto out = output_of(drain_until_output(shells, snap->descriptor.shell_id, "started 42"),
                               snap->descriptor.shell_id);
    EXPECT_NE(out.find("started 42"), std::string::npos) << out;
  }
}

// A program that does not exist makes create itself fail, instead of yielding a shell that exits
// at once, and leaves no entry in the list.
TEST(ShellManager, SpawnFailureIsARetryableInternalError) {
  TempTree t;
  ShellManager shells(t.project(), ShellOptions{(t.base() / "no-such-shell").string(), 1000ms});
  auto snap = shells.create(80, 24);
  ASSERT_FALSE(snap.has_value());
  EXPECT_EQ(snap.error().code, WorkspaceErrorCode::Internal);
  EXPECT_TRUE(snap.error().retryable);
  EXPECT_FALSE(snap.error().message.empty());
  EXPECT_TRUE(shells.list().empty());
}

}  // namespace
}  // namespace velomink::workspace
