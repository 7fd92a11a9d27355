#include "pty/pty.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "pty/process_probe.hpp"
#include "pty/terminal_modes.hpp"
#include "pty/thread.hpp"

namespace velomink::pty {
namespace {

using namespace std::chrono_literals;
using testing::process_gone;
namespace fs = std::filesystem;

// Everything the child writes until the end of its output (or 10 s).
std::string read_to_end(PtyReader& reader) {
  std::string out;
  std::uint8_t buf[4096];
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = reader.read(buf, nullptr, 500ms);
    EXPECT_TRUE(r.has_value()) << r.error().one_line();
    if (!r || r->kind == base::ReadOutcome::Kind::End) break;
    if (r->kind == base::ReadOutcome::Kind::Data) out.append(reinterpret_cast<char*>(buf), r->size);
  }
  return out;
}

// Reads until `needle` has appeared; returns everything read.
std::string read_until(PtyReader& reader, std::string_view needle) {
  std::string out;
  std::uint8_t buf[4096];
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (out.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    auto r = reader.read(buf, nullptr, 200ms);
    if (!r || r->kind == base::ReadOutcome::Kind::End) break;
    if (r->kind == base::ReadOutcome::Kind::Data) out.append(reinterpret_cast<char*>(buf), r->size);
  }
  return out;
}

struct Spawned {
  PtyPair pair;
  Child child;
  PtyReader reader;
};

Spawned spawn_sh(const std::string& script, WinSize size = {}) {
  auto pair = open_pty(size);
  EXPECT_TRUE(pair.has_value());
  CommandBuilder cmd("/bin/sh");
  cmd.arg("-c").arg(script);
  auto child = pair->slave.spawn(cmd);
  EXPECT_TRUE(child.has_value()) << child.error().one_line();
  pair->slave.close();
  auto reader = pair->master.clone_reader();
  EXPECT_TRUE(reader.has_value());
  return Spawned{std::move(*pair), std::move(*child), std::move(*reader)};
}

TEST(Pty, OutputArrivesThenEndAndExitStatus) {
  struct Case {
    std::string script;
    std::string output;
    ExitStatus status;
    std::string describe;
  } cases[] = {
      {"printf hello", "hello", {0, std::nullopt}, "Success"},
      {"printf 'a\\nb'; exit 3", "a\r\nb", {3, std::nullopt}, "Exited with code 3"},
      {"kill -9 $$", "", {std::nullopt, "SIGKILL"}, "Terminated by SIGKILL"},
      {"kill -TERM $$", "", {std::nullopt, "SIGTERM"}, "Terminated by SIGTERM"},
  };
  for (const auto& c : cases) {
    auto s = spawn_sh(c.script);
    EXPECT_EQ(read_to_end(s.reader), c.output) << c.script;
    auto st = s.child.wait();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, c.status) << c.script;
    EXPECT_EQ(st->describe(), c.describe);
    EXPECT_EQ(st->success(), c.describe == "Success");
  }
}

TEST(Pty, EnvironmentAndWorkingDirectory) {
  auto dir = fs::temp_directory_path() / ("vm-pty-cwd-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("VM_PTY_KEEP", "kept", 1);
  ::setenv("VM_PTY_DROP", "dropped", 1);
  auto pair = open_pty({});
  ASSERT_TRUE(pair);
  CommandBuilder cmd("sh");  // found on PATH
  cmd.arg("-c")
      .arg(
          "printf '%s|%s|%s|%s|%s' \"$VM_PTY_KEEP\" \"${VM_PTY_DROP-unset}\" \"$VM_PTY_NEW\" "
          "\"$TERM\" \"$(pwd)\"")
      .env("VM_PTY_NEW", "new")
      .env("TERM", "xterm-256color")
      .env_remove("VM_PTY_DROP")
      .cwd(dir);
  EXPECT_EQ(cmd.get_env("VM_PTY_DROP"), std::nullopt);
  auto child = pair->slave.spawn(cmd);
  ASSERT_TRUE(child) << child.error().one_line();
  pair->slave.close();
  auto reader = pair->master.clone_reader();
  ASSERT_TRUE(reader);
  EXPECT_EQ(read_to_end(*reader), "kept|unset|new|xterm-256color|" + dir.string());
  EXPECT_TRUE(child->wait());
  ::unsetenv("VM_PTY_KEEP");
  ::unsetenv("VM_PTY_DROP");
  fs::remove_all(dir);
}

// The child leads its own session with the PTY as controlling terminal, starts with default
// signal dispositions (this process may ignore SIGPIPE) and inherits no descriptor but 0-2.
TEST(Pty, ChildLeadsSessionAndStartsClean) {
  auto old = ::signal(SIGPIPE, SIG_IGN);
  int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec on purpose
  auto s = spawn_sh(
      "read -r _ _ _ _ pgrp sid tty _ < /proc/$$/stat; echo \"$$ $pgrp $sid $tty\"; "
      "grep SigIgn /proc/$$/status; ls /proc/$$/fd | tr '\\n' ' '");
  auto out = " " + read_to_end(s.reader);
  ::close(stray);
  ::signal(SIGPIPE, old);
  std::istringstream in(out);
  long pid = 0, pgrp = 0, sid = 0, tty = 0;
  in >> pid >> pgrp >> sid >> tty;
  EXPECT_EQ(pid, static_cast<long>(s.child.process_id()));
  EXPECT_EQ(pgrp, pid);
  EXPECT_EQ(sid, pid);
  EXPECT_NE(tty, 0);
  // Signals 32 and 33 belong to the C library, which refuses to change them; a parent that
  // ignores them (some sandboxes do) passes that on, so only the others must be clean.
  auto ign_at = out.find("SigIgn:\t");
  ASSERT_NE(ign_at, std::string::npos) << out;
  auto ignored = std::stoull(out.substr(ign_at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & ~((1ull << 31) | (1ull << 32)), 0u) << out;
  EXPECT_NE(out.find("0 1 2 "), std::string::npos) << out;
  EXPECT_EQ(out.find(" " + std::to_string(stray) + " "), std::string::npos) << out;
  EXPECT_TRUE(s.child.wait());
}

TEST(Pty, SizeResizeAndInput) {
  auto s = spawn_sh("stty size; read -r line; echo \"got:$line\"; stty size", {30, 100, 0, 0});
  EXPECT_NE(read_until(s.reader, "30 100").find("30 100"), std::string::npos);
  ASSERT_TRUE(s.pair.master.resize({40, 120, 0, 0}));
  auto size = s.pair.master.size();
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (WinSize{40, 120, 0, 0}));
  auto writer = s.pair.master.take_writer();
  ASSERT_TRUE(writer);
  EXPECT_FALSE(s.pair.master.take_writer());  // only once
  ASSERT_TRUE(writer->write_all(base::as_bytes("ping\n")));
  auto out = read_to_end(s.reader);
  EXPECT_NE(out.find("got:ping\r\n40 120"), std::string::npos) << out;
  EXPECT_TRUE(s.child.wait());
}

// A child that never reads, then dies, with input still waiting to be written: the write must
// end with an error once the child side has gone, not retry for ever (poll reports the
// hang-up while write keeps answering EAGAIN).
TEST(Pty, WriteToAChildThatHasGoneEndsWithAnError) {
  auto s = spawn_sh("stty raw -echo; echo ready; sleep 1");
  EXPECT_NE(read_until(s.reader, "ready").find("ready"), std::string::npos);
  auto writer = s.pair.master.take_writer();
  ASSERT_TRUE(writer);
  std::thread drain([&] { read_to_end(s.reader); });
  // Without the hang-up check the write would spin until this stops it.
  auto made = base::StopPipe::create();
  ASSERT_TRUE(made);
  const base::StopPipe& stop = *made;
  // A stopped write says so: the error below tells which of the two ended it.
  std::thread stopper([&] {
    for (int i = 0; i < 300 && !stop.stopped(); ++i) std::this_thread::sleep_for(100ms);
    stop.stop();
  });
  const std::string big(1 << 20, 'x');
  auto written = writer->write_all(base::as_bytes(big), &stop);
  stop.stop();
  stopper.join();
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "the other side of the descriptor has closed");
  EXPECT_TRUE(s.child.wait());
  drain.join();
}

// A line discipline in canonical mode takes erase characters without waking a writer that
// waited for room, although room is there when it tries again: the writer must look again by
// itself. Nobody reads the slave; every DEL erases nothing, and all of them must go in.
TEST(Pty, EraseCharactersThatFillTheInputQueueAreAllWritten) {
  for (int round = 0; round < 3; ++round) {
    auto pair = open_pty(WinSize{24, 80, 0, 0});
    ASSERT_TRUE(pair) << pair.error().one_line();
    termios t{};
    ASSERT_EQ(::tcgetattr(pair->slave.fd(), &t), 0);
    t.c_lflag |= ICANON | ECHO;
    t.c_cc[VERASE] = 0x7f;
    ASSERT_EQ(::tcsetattr(pair->slave.fd(), TCSANOW, &t), 0);
    auto writer = pair->master.take_writer();
    ASSERT_TRUE(writer);
    auto reader = pair->master.clone_reader();
    ASSERT_TRUE(reader);
    auto made = base::StopPipe::create();
    ASSERT_TRUE(made);
    const base::StopPipe& stop = *made;
    // Echo of the erasures is read away, as a terminal would; the stop only ends a write that
    // would otherwise wait for ever.
    std::atomic<bool> done{false};
    std::thread drain([&] {
      std::uint8_t buf[4096];
      while (!done) {
        [[maybe_unused]] auto r = reader->read(buf, nullptr, 50ms);
      }
    });
    std::thread stopper([&] {
      for (int i = 0; i < 50 && !done; ++i) std::this_thread::sleep_for(100ms);
      stop.stop();
    });
    const std::string dels(65'535, '\x7f');
    auto written = writer->write_all(base::as_bytes(dels), &stop);
    done = true;
    stopper.join();
    drain.join();
    EXPECT_TRUE(written) << "round " << round << ": " << written.error().one_line();
  }
}

TEST(Pty, ProcessGroupKillEndsBackgroundJobs) {
  // Killed through the killer while running.
  {
    auto s = spawn_sh("sleep 300 & echo \"bg=$!\"; wait");
    auto out = read_until(s.reader, "\n");
    pid_t bg = std::stoi(out.substr(out.find("bg=") + 3));
    ASSERT_TRUE(s.child.killer().signal_process_group(SIGKILL));
    auto st = s.child.wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, "SIGKILL");
    EXPECT_TRUE(process_gone(bg));
  }
  // Left behind by a child that exits normally: cleaned up by the wait.
  {
    auto s = spawn_sh("sleep 300 & echo \"bg=$!\"");
    auto out = read_until(s.reader, "\n");
    pid_t bg = std::stoi(out.substr(out.find("bg=") + 3));
    auto st = s.child.wait(ExitCleanup::KillProcessGroup);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0);
    EXPECT_TRUE(process_gone(bg));
    EXPECT_EQ(read_to_end(s.reader), "");  // the job held the slave; now it is closed
  }
  // After reaping, the killer does nothing (the pid may belong to someone else by now).
  {
    auto s = spawn_sh("exit 0");
    auto killer = s.child.killer();
    ASSERT_TRUE(s.child.wait());
    EXPECT_TRUE(killer.kill());
    EXPECT_TRUE(killer.signal_process_group(SIGKILL));
  }
}

TEST(Pty, AReapedChildsGroupCanStillBeKilled) {
  // The job outlives its leader: it ignores the hang-up, and the wait reaps without cleanup.
  auto s = spawn_sh("trap '' HUP; sleep 300 & echo \"bg=$!\"");
  auto out = read_until(s.reader, "\n");
  ASSERT_NE(out.find("bg="), std::string::npos) << out;
  pid_t bg = std::stoi(out.substr(out.find("bg=") + 3));
  auto killer = s.child.killer();
  auto st = s.child.wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  ASSERT_EQ(::kill(bg, 0), 0) << "the job should still run";

  EXPECT_TRUE(killer.kill_process_group());
  const bool gone = process_gone(bg);
  EXPECT_TRUE(gone);
  if (!gone) ::kill(bg, SIGKILL);
  EXPECT_EQ(read_to_end(s.reader), "");  // the job held the slave; now it is closed
}

// "a", "é" (two bytes), the terminal's erase character and "b" typed into a line a shell reads:
// with IUTF8 the erase removes the whole character, without it only its last byte. The modes
// given (here a terminal whose erase is ^H, unlike the kernel's ^?) are the ones the child has.
TEST(Pty, ChildTerminalStartsFromTheGivenModesWithUtf8LineEditing) {
  termios local{};
  {
    auto probe = open_pty({});
    ASSERT_TRUE(probe);
    ASSERT_EQ(::tcgetattr(probe->slave.fd(), &local), 0);
  }
  local.c_cc[VERASE] = 0x08;
  struct Case {
    std::optional<termios> copied;
    bool utf8;
    std::string erase_key;
    std::string stty;  // what `stty -a` shows
    std::string line;  // the bytes the shell read, in hex
  };
  const Case cases[] = {
      {local, true, "\x08", "erase = ^H", " 61 62\r\n"},
      {std::nullopt, true, "\x7f", "erase = ^?", " 61 62\r\n"},
      {std::nullopt, false, "\x7f", "erase = ^?", " 61 c3 62\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stty + (c.utf8 ? " utf8" : ""));
    auto pair = open_pty({}, ChildTerminalModes{c.copied, c.utf8});
    ASSERT_TRUE(pair) << pair.error().one_line();
    CommandBuilder cmd("/bin/sh");
    cmd.arg("-c").arg(
        "stty -a; echo stty-done; IFS= read -r line; printf '%s' \"$line\" | od -An -tx1");
    auto child = pair->slave.spawn(cmd);
    ASSERT_TRUE(child) << child.error().one_line();
    pair->slave.close();
    auto reader = pair->master.clone_reader();
    auto writer = pair->master.take_writer();
    ASSERT_TRUE(reader && writer);
    const std::string shown = read_until(*reader, "stty-done");
    EXPECT_NE(shown.find(c.stty), std::string::npos) << shown;
    EXPECT_NE(shown.find(c.utf8 ? " iutf8" : " -iutf8"), std::string::npos) << shown;
    ASSERT_TRUE(writer->write_all(base::as_bytes("a\xc3\xa9" + c.erase_key + "b\r")));
    const std::string out = read_to_end(*reader);
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_TRUE(child->wait());
  }
}

TEST(Pty, LocaleIsUtf8FromTheFirstOfLcAllLcCtypeAndLangThatIsSet) {
  using Env = std::map<std::string_view, std::string_view>;
  const std::pair<Env, bool> cases[] = {
      {{}, false},
      {{{"LANG", "en_US.UTF-8"}}, true},
      {{{"LANG", "C.utf8"}}, true},
      {{{"LC_CTYPE", "de_DE.Utf-8"}, {"LANG", "C"}}, true},
      {{{"LC_CTYPE", "C"}, {"LANG", "en_US.UTF-8"}}, false},
      {{{"LC_ALL", "POSIX"}, {"LC_CTYPE", "C.UTF-8"}}, false},
      {{{"LC_ALL", ""}, {"LC_CTYPE", ""}, {"LANG", "x.UTF8"}}, true},  // empty counts as unset
      {{{"LANG", "utf_8"}}, false},
  };
  for (const auto& [env, utf8] : cases) {
    const bool got =
        locale_is_utf8([&env = env](std::string_view name) -> std::optional<std::string_view> {
          const auto it = env.find(name);
          if (it == env.end()) return std::nullopt;
          return it->second;
        });
    EXPECT_EQ(got, utf8) << (env.empty() ? "(none)" : env.begin()->second);
  }
}

TEST(Pty, BlockedReaderStopsAndTimesOut) {
  auto s = spawn_sh("sleep 30");
  std::uint8_t buf[64];
  auto t0 = std::chrono::steady_clock::now();
  auto r = s.reader.read(buf, nullptr, 50ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, base::ReadOutcome::Kind::TimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);

  base::ReadOutcome seen;
  auto thread = StoppableThread::start("vm-test-reader", [&](const base::StopPipe& stop) {
    auto rr = s.reader.read(buf, &stop);
    if (rr) seen = *rr;
  });
  ASSERT_TRUE(thread);
  EXPECT_FALSE(thread->join_for(50ms));
  // The child sleeps on: only the stop can end this read, and it says so.
  thread->stop_and_join();
  EXPECT_EQ(seen.kind, base::ReadOutcome::Kind::Stopped);
  ASSERT_TRUE(s.child.killer().kill());
  EXPECT_TRUE(s.child.wait());
}

TEST(Pty, SpawnFailuresAreErrors) {
  auto pair = open_pty({});
  ASSERT_TRUE(pair);
  auto missing = pair->slave.spawn(CommandBuilder("velomink-no-such-program"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().one_line(), "`velomink-no-such-program` was not found on PATH");

  CommandBuilder bad_dir("/bin/true");
  bad_dir.cwd("/nonexistent/velomink");
  auto no_dir = pair->slave.spawn(bad_dir);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().one_line(),
            "failed to change directory to /nonexistent/velomink: No such file or directory "
            "(os error 2)");

  auto not_exec = pair->slave.spawn(CommandBuilder("/etc/hostname"));
  ASSERT_FALSE(not_exec);
  EXPECT_EQ(not_exec.error().message(), "failed to execute /etc/hostname");
}

// The lookup that the spawn uses, asked before anything is started: a name on the command's
// PATH, a path where the child will look for it (relative to its working directory).
TEST(Pty, FindProgramLooksWhereTheSpawnLooks) {
  char tmpl[] = "/tmp/velomink-find-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir(tmpl);
  std::filesystem::create_directories(dir / "bin");
  {
    std::ofstream(dir / "bin" / "vm-tool") << "#!/bin/sh\n";
    std::ofstream(dir / "notes") << "x";
  }
  std::filesystem::permissions(dir / "bin" / "vm-tool", std::filesystem::perms::owner_all);

  CommandBuilder on_path("vm-tool");
  on_path.env("PATH", "relative:" + (dir / "bin").string());
  auto found = find_program(on_path);
  ASSERT_TRUE(found) << found.error().one_line();
  EXPECT_EQ(*found, dir / "bin" / "vm-tool");
  on_path.env("PATH", "/usr/bin");
  auto missing = find_program(on_path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().one_line(), "`vm-tool` was not found on PATH");

  CommandBuilder relative("./bin/vm-tool");
  relative.cwd(dir);
  EXPECT_TRUE(find_program(relative));
  relative.cwd("/");
  auto elsewhere = find_program(relative);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().one_line(),
            "failed to execute ./bin/vm-tool: No such file or directory (os error 2)");
  CommandBuilder plain_file((dir / "notes").string());
  auto not_exec = find_program(plain_file);
  ASSERT_FALSE(not_exec);
  EXPECT_EQ(not_exec.error().message(), "failed to execute " + (dir / "notes").string());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velomink::pty
