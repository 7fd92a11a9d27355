/*
 * Runs the program under test on the slave side of a pseudo-terminal and collects what it writes
 * in one text record. No thread reads in the background: wait_for, wait_exit and draws pull the
 * output in through read_available, so registered queries are answered only while one of them
 * runs. Helpers build on this to run the program to its end or to replay the record into a screen
 * model. A separate sampling thread can kill a process that outgrows a memory bound.
 */
#include "e2e/velomink_in_pty.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "base/bytes.hpp"
#include "terminal_core/core.hpp"
#include "terminal_core/support.hpp"

namespace velomink::e2e {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// mkdtemp fills in the name inside the string it is given, so the template is a local, writable
// string and the path is taken from the result.
TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "vm-e2e-XXXXXX").string();
  path_ = ::mkdtemp(tmpl.data());
}

std::string velomink_program() {
  // VELOMINK_E2E_BIN runs the same tests against another build of the program (a release
  // build, for what it measures).
  const char* other_build = std::getenv("VELOMINK_E2E_BIN");
  // A variable that is set but empty counts as not set.
  return other_build != nullptr && *other_build != '\0' ? other_build : VELOMINK_BIN;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

VelominkInPty::VelominkInPty(std::vector<std::string> args,
                             std::map<std::string, std::optional<std::string>> env,
                             pty::WinSize size, std::optional<termios> modes,
                             std::vector<std::string> launch_through) {
  auto pair = pty::open_pty(size);
  if (!pair) ADD_FAILURE() << pair.error().one_line();
  pair_ = std::move(*pair);
  // The modes are applied and then read back before the spawn, so initial_modes_ cannot already
  // contain changes made by the program.
  if (modes) {
    EXPECT_EQ(::tcsetattr(pair_->slave.fd(), TCSANOW, &*modes), 0);
  }
  EXPECT_EQ(::tcgetattr(pair_->slave.fd(), &initial_modes_), 0);
  const std::string program = velomink_program();
  if (!launch_through.empty()) {
    launch_through.push_back(program);
    // Moves all but the launcher's name in front of the arguments. With launch_through {"env",
    // "A=1"} and args {"update"}, the command is env and its arguments are "A=1", the program's
    // path and "update".
    args.insert(args.begin(), launch_through.begin() + 1, launch_through.end());
  }
  pty::CommandBuilder cmd(launch_through.empty() ? program : launch_through.front());
  cmd.args(args);
  // The test stands in for the GUI host here, which starts velomink with its link variables:
  // a command built in this process leaves them out unless they are given to it.
  for (std::string_view name : pty::kPrivateVariables)
    if (const char* value = std::getenv(std::string(name).c_str())) cmd.env(name, value);
  // The isolated defaults are set before the loop over `env`, so an entry from the test wins over
  // them, and a nullopt removes even HOME.
  cmd.env("HOME", home_.path().string()).env("XDG_CONFIG_HOME", (home_ / "config").string());
  // LC_ALL and LC_MESSAGES take precedence over LANG, so they must go for LANG=C to decide the
  // language of messages.
  cmd.env("TERM", "xterm").env_remove("LC_ALL").env_remove("LC_MESSAGES").env("LANG", "C");
  // An interactive POSIX shell reads the file that ENV names at startup, which would bring the
  // user's settings into the test.
  cmd.env_remove("ENV");
  for (const auto& [k, v] : env) {
    if (v) {
      cmd.env(k, *v);
    } else {
      cmd.env_remove(k);
    }
  }
  auto child = pair_->slave.spawn(cmd);
  if (!child) ADD_FAILURE() << child.error().one_line();
  child_ = std::move(*child);
  // The parent's slave must be closed after the spawn: while it is open, the master does not
  // report the end when the child's side is gone.
  pair_->slave.close();
  reader_ = std::move(*pair_->master.clone_reader());
  writer_ = std::move(*pair_->master.take_writer());
}

VelominkInPty::~VelominkInPty() {
  // wait_exit empties child_ once it has a status, so this concerns tests that never saw the
  // program end. One that has ended by then passes; one still running fails the test, with its
  // output as a clue.
  if (child_) {
    auto done = child_->try_wait(pty::ExitCleanup::KillProcessGroup);
    if (done && !*done)
      ADD_FAILURE() << "velomink still running at the end of the test\n" << output_;
  }
}

void VelominkInPty::resize(pty::WinSize size) {
  EXPECT_TRUE(pair_->master.resize(size));
}

base::Status VelominkInPty::write(std::string_view bytes) {
  std::lock_guard lock(writing_);
  return writer_->write_all(base::as_bytes(bytes));
}

void VelominkInPty::type(std::string_view keys) {
  ASSERT_TRUE(write(keys));
}

bool VelominkInPty::read_available(std::chrono::milliseconds wait) {
  std::lock_guard reading(reading_);
  std::uint8_t buf[4096];
  auto r = reader_->read(buf, nullptr, wait);
  if (!r || r->kind != base::ReadOutcome::Kind::Data) {
    // At the end of the terminal a read returns at once, so the sleep keeps callers that poll in a
    // loop from spinning.
    if (r && r->kind == base::ReadOutcome::Kind::End) std::this_thread::sleep_for(wait);
    return false;
  }
  // Replies are gathered under mutex_ but sent after it is released, since the lock order forbids
  // holding mutex_ and writing_ together.
  std::vector<std::string> replies;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < r->size; ++i) {
      // Looks for the '\r' in the record and not in the buffer, so a pair split across two reads
      // is joined too. Replacing it keeps the record's length, and offsets already handed out stay
      // valid.
      if (buf[i] == '\n' && !output_.empty() && output_.back() == '\r') output_.pop_back();
      output_ += static_cast<char>(buf[i]);
    }
    std::size_t scanned = answered_up_to_;
    for (const auto& [query, reply] : answers_) {
      // Steps back by one byte less than the query, enough to find one that began in an earlier
      // read. With 10 bytes answered and a 4-byte query the search starts at 7: a match there ends
      // at 11 and is new, while one at 6 ended at 10 and was answered before.
      const std::size_t back = std::min(answered_up_to_, query.size() - 1);
      for (auto at = output_.find(query, answered_up_to_ - back); at != std::string::npos;
           at = output_.find(query, at + 1)) {
        if (at + query.size() <= answered_up_to_) continue;
        replies.push_back(reply);
        scanned = std::max(scanned, at + query.size());
      }
    }
    answered_up_to_ = std::max(scanned, output_.size());
  }
  // Still inside this read: the answers go out before whatever a later read answers.
  for (const auto& reply : replies) [[maybe_unused]] auto w = write(reply);
  return true;
}

bool VelominkInPty::wait_for(std::string_view needle, std::chrono::milliseconds limit,
                             std::size_t from) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The record is checked before the clock, so text that has already been read is found even with
  // a limit of zero.
  while (!output_has(needle, from)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    read_available(20ms);
  }
  return true;
}

std::optional<pty::ExitStatus> VelominkInPty::wait_exit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    read_available(20ms);
    std::optional<pty::ExitStatus> status;
    {
      std::lock_guard lock(mutex_);
      auto done = child_->try_wait();
      if (done && *done) status = **done;
    }
    if (status) {
      // Whatever it wrote last, however much the terminal still holds: one read takes at most
      // a buffer's worth, and a busy machine can leave many behind (the ceiling only bounds a
      // process left writing to the terminal).
      const auto drain_until = std::chrono::steady_clock::now() + 10s;
      // Ends at the first 50 ms without data. mutex_ must be free here because read_available
      // takes it, which is why the status was fetched in a block of its own.
      while (std::chrono::steady_clock::now() < drain_until && read_available(50ms)) {
      }
      std::lock_guard lock(mutex_);
      // From here on pid() gives -1 and the destructor has nothing left to check.
      child_.reset();
      return status;
    }
  }
  return std::nullopt;
}

termios VelominkInPty::modes() const {
  termios t{};
  // Terminal-mode requests on the master act on the slave.
  EXPECT_EQ(::tcgetattr(pair_->master.fd(), &t), 0);
  return t;
}

Run run_velomink(std::vector<std::string> args,
                 std::map<std::string, std::optional<std::string>> env) {
  VelominkInPty p(std::move(args), std::move(env));
  auto st = p.wait_exit();
  EXPECT_TRUE(st.has_value()) << "velomink did not end\n" << p.output();
  // The output is copied after wait_exit, which has by then drained the terminal, so the last
  // lines are included.
  return Run{p.output(), st ? st->code : std::nullopt};
}

std::string drawn_screen(const std::string& output) {
  std::string fed;
  for (const char c : output) {
    // A bare line feed moves the cursor down but leaves its column, so without the '\r' each row
    // would start where the last one ended.
    if (c == '\n') fed += '\r';  // the reader turned "\r\n" into "\n"
    fed += c;
  }
  terminal_core::TerminalCore core{terminal_core::TerminalCoreConfig{"e2e", 64, 100, 30}};
  [[maybe_unused]] auto r = core.feed_vt_bytes_transport_batch(base::as_bytes(fed));
  terminal_core::test::Replica replica;
  if (auto snapshot = core.snapshot_messages(true)) replica.apply_all(*snapshot);
  std::string s;
  for (const auto& row : replica.screen) s += terminal_core::test::row_text(row) + "\n";
  return s;
}

bool draws(VelominkInPty& cli, std::string_view text, std::size_t from,
           std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // A needle the program is not expected to print turns wait_for into a plain 20 ms of reading.
    cli.wait_for("\x01\x02never", 20ms);
    // The screen is rebuilt from `from` on every round. The offset must not exceed the record's
    // length, since substr throws then; one taken before take_output no longer fits.
    if (drawn_screen(cli.output().substr(from)).find(text) != std::string::npos) return true;
  }
  return false;
}

std::uint64_t now_unix_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::size_t status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
  return 0;
}

// The thread starts inside the initializer, so sampler_ has to remain the last member: the two
// atomics it uses must exist before it runs.
RssKiller::RssKiller(pid_t pid, std::size_t kill_kib)
    : sampler_([this, pid, kill_kib] {
        while (sampling_) {
          const std::size_t rss = status_kib(pid, "VmRSS");
          if (rss >= kill_kib) {
            // Stored before the kill, so the value is already there when the process is seen to be
            // gone.
            killed_at_kib_ = rss;
            ::kill(pid, SIGKILL);
            return;
          }
          std::this_thread::sleep_for(20ms);
        }
      }) {}

std::size_t RssKiller::stop() {
  sampling_ = false;
  // Joining first makes the returned value final. The joinable check allows a second call, as when
  // the destructor follows an explicit stop.
  if (sampler_.joinable()) sampler_.join();
  return killed_at_kib_;
}

}  // namespace velomink::e2e
