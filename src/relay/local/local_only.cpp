#include "relay/local/local_only.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <memory>
#include <utility>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "cli/command.hpp"
#include "cli/ctrl_c.hpp"
#include "cli/stdio.hpp"
#include "cli/try.hpp"
#include "pty/terminal_modes.hpp"
#include "relay/local/child_modes.hpp"
#include "relay/local/chrome.hpp"
#include "relay/local/device_attributes.hpp"
#include "relay/local/end_signals.hpp"
#include "relay/local/resize_signal.hpp"
#include "relay/local/term_mode.hpp"
#include "relay/local/work_mode.hpp"

namespace velomink::relay::local {

namespace {
constexpr std::size_t kChunk = 8192;
constexpr auto kCopierGrace = std::chrono::seconds(2);
}  // namespace

base::Status write_to_child(InteractiveShared& shared, base::ByteView bytes,
                            const base::StopPipe* stop) {
  while (!bytes.empty()) {
    std::size_t n = 0;
    int fd = -1;
    {
      std::lock_guard lock(shared.writer_mutex);
      if (!shared.writer) return base::fail("pty master closed");
      n = CLI_TRY(shared.writer->write_some(bytes));
      fd = shared.writer->fd();
    }
    bytes = bytes.subspan(n);
    if (bytes.empty() || n > 0) continue;
    const auto w = CLI_TRY(base::wait_fd(fd, true, stop, kWriteRecheck));
    if (w == base::WaitOutcome::Stopped) return base::fail("write stopped");
    if (w == base::WaitOutcome::HungUp)
      return base::fail("the other side of the descriptor has closed");
  }
  return {};
}

base::Status output_copier_thread(PtyReader& reader, const base::StopPipe& stop,
                                  child_modes::ChildTerminalModes* modes,
                                  InteractiveShared* shared) {
  std::lock_guard lock(stdio::stdout_mutex());
  std::uint8_t buf[kChunk];
  device_attributes::QueryFilter queries;
  std::string shown;
  std::string answers;
  for (;;) {
    auto r = CLI_TRY(reader.read(buf, &stop));
    if (r.kind != base::ReadOutcome::Kind::Data) return {};
    std::string_view bytes = base::as_chars({buf, r.size});
    if (modes != nullptr) modes->observe_output(bytes);
    if (shared != nullptr) {
      shown.clear();
      answers.clear();
      queries.filter(bytes, shown, answers);
      bytes = shown;
      // Answered before what follows the query is shown, as a terminal would. An answer that
      // cannot be written (the child has gone) costs only the answer: the output goes on.
      if (!answers.empty()) [[maybe_unused]]
        auto written = write_to_child(*shared, base::as_bytes(answers), &stop);
    }
    // Written at once, so prompts and cursor movements appear without waiting for a newline.
    if (!bytes.empty()) VM_TRY_VOID(stdio::print_out_locked(bytes));
  }
}

namespace {
// The master and the writer (its other descriptor) go together: the pseudo-terminal is closed.
void close_pty(InteractiveShared& shared) {
  {
    std::lock_guard lock(shared.writer_mutex);
    shared.writer.reset();
  }
  std::lock_guard lock(shared.master_mutex);
  shared.master.reset();
}
}  // namespace

void kill_session(InteractiveShared& shared) {
  {
    // Through the kill handle, which refuses once the child has been reaped, so a process id
    // that has meanwhile been given to another process is never signalled.
    std::lock_guard lock(shared.killer_mutex);
    if (shared.pid && *shared.pid <= static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()))
        [[maybe_unused]]
      auto g = shared.killer.signal_process_group(SIGKILL);
    [[maybe_unused]] auto r = shared.killer.kill();
  }
  close_pty(shared);
}

base::Status stdin_forwarder_thread(const std::string& kind, InteractiveShared& shared,
                                    const base::StopPipe& stop, int input_fd) {
  // Standard input is waited on with poll, never switched to non-blocking: it shares its open
  // file with standard output, which must stay blocking.
  CtrlCPolicy policy;
  std::uint8_t buf[kChunk];
  while (!shared.done.load()) {
    auto r = CLI_TRY(base::read_some(input_fd, buf, &stop));
    if (r.kind != base::ReadOutcome::Kind::Data) return {};
    base::ByteView bytes(buf, r.size);
    if (CtrlCPolicy::contains_ctrl_c(bytes) &&
        policy.press_ends_session(kind, std::chrono::steady_clock::now())) {
      kill_session(shared);
      return {};
    }
    VM_TRY_VOID(write_to_child(shared, bytes, &stop));
  }
  return {};
}

void follow_local_window(InteractiveShared& shared, std::optional<WinSize> window) {
  if (!window) return;
  const WinSize size = work_mode::clamp_pty_size(*window);
  std::lock_guard lock(shared.master_mutex);
  // The child gets its own SIGWINCH from the resize.
  if (shared.master) [[maybe_unused]]
    auto r = shared.master->resize(size);
}

base::Status run_interactive(const TargetCommand& target) {
  if (base::trim_unicode_whitespace(base::utf8_lossy(target.program)).empty())
    return base::fail("target command cannot be empty");
  // Refused before the terminal is touched, as the pairing run refuses it.
  VM_TRY_VOID(cli::resolve_project_directory(target.project));

  term_mode::LocalTerminalModeGuard terminal_mode;
  // SIGTERM and SIGHUP end the run as the child's exit does (see the watcher below).
  auto termination = CLI_TRY(end_signals::TerminationSignals::install(terminal_mode.original()));
  // Listening before the size is read, so no change after the read is missed. Without it the
  // child keeps the first size (a failure to listen does not stop the run).
  auto window_signal = WindowSizeSignal::install();
  WinSize size =
      work_mode::clamp_pty_size(term_mode::current_terminal_size().value_or(WinSize{24, 80, 0, 0}));
  // The child's terminal edits lines as the user's own does (its modes from before raw mode),
  // erasing whole characters when the locale is UTF-8.
  auto pair = CLI_TRY(base::context(
      open_pty(size, ChildTerminalModes{terminal_mode.original(), process_locale_is_utf8()}),
      "failed to open PTY"));

  CommandBuilder cmd(target.program);
  cmd.args(target.args);
  if (!target.project.empty()) cmd.cwd(target.project);
  // From here on, every way out kills and reaps the child (Child's destructor).
  Child child = CLI_TRY(base::context(pair.slave.spawn(cmd), "failed to spawn " + target.program));
  pair.slave.close();

  auto shared = std::make_shared<InteractiveShared>();
  shared->pid = child.process_id();
  shared->killer = child.killer();
  const bool stdin_is_terminal = ::isatty(STDIN_FILENO);

  auto reader = CLI_TRY(base::context(pair.master.clone_reader(), "failed to clone PTY reader"));
  // Taken whether or not keys are forwarded: the answers to the child's device-attribute
  // queries go in through it.
  shared->writer = CLI_TRY(base::context(pair.master.take_writer(), "failed to open PTY writer"));
  shared->master = std::move(pair.master);

  // What the child's output switched on and left on is switched off once the copier has
  // ended (it is destroyed before this), on every way out, and the title it may have set goes
  // too once it has ended: however it ended (its own exit, a kill from outside, a crash), agents
  // leave their title behind.
  auto modes = std::make_shared<child_modes::ChildTerminalModes>();
  // A job-control stop gives back what the child's output left on and takes it again, with the
  // child's whole screen drawn again.
  modes->on_change = term_mode::publish_child_modes;
  // The PTY follows the local window, whose SIGWINCH went to whoever held the terminal while
  // this process was stopped: the redraw takes the window's size as it is at each of its ends.
  terminal_mode.redraw_after_stop([shared](const base::StopPipe& stop) {
    term_mode::redraw_by_size_change(
        [&](const std::function<void(const PtyMaster&)>& use) {
          std::lock_guard lock(shared->master_mutex);
          if (shared->master) use(*shared->master);
        },
        []() -> std::optional<WinSize> {
          const auto window = term_mode::current_terminal_size();
          if (!window) return std::nullopt;
          return work_mode::clamp_pty_size(*window);
        },
        stop);
  });
  struct SwitchOffLeftModes {
    std::shared_ptr<child_modes::ChildTerminalModes> modes;
    bool child_ended = false;
    ~SwitchOffLeftModes() {
      child_modes::switch_off_on_local_terminal(*modes);
      if (child_ended) chrome::clear_terminal_chrome();
    }
  } switch_off{modes};
  auto copier = CLI_TRY(StoppableThread::start(
      "velomink-pty-out",
      [reader = std::move(reader), modes, shared](const base::StopPipe& stop) mutable {
        [[maybe_unused]] auto r = output_copier_thread(reader, stop, modes.get(), shared.get());
      }));

  StoppableThread resizer;
  if (window_signal) {
    auto started = StoppableThread::start(
        "velomink-winch", [shared, signal = std::move(*window_signal)](const base::StopPipe& stop) {
          while (signal->wait(stop))
            follow_local_window(*shared, term_mode::current_terminal_size());
        });
    if (started) resizer = std::move(*started);
  }

  // A termination signal ends the child (a hang-up is passed on first, with its grace); the wait
  // below then returns as for any exit.
  auto signalled =
      CLI_TRY(end_signals::ChildEndOnSignal::start(*termination, child.killer(), shared->pid));

  StoppableThread forwarder;
  if (stdin_is_terminal) {
    forwarder = CLI_TRY(StoppableThread::start(
        "velomink-stdin", [shared, kind = target.kind](const base::StopPipe& stop) mutable {
          [[maybe_unused]] auto r = stdin_forwarder_thread(kind, *shared, stop);
        }));
  }

  // The wait also kills the child's process group, so nothing it left running survives it.
  auto status = child.wait(ExitCleanup::KillProcessGroup);
  end_signals::keep_interrupts_handled();
  shared->done = true;
  switch_off.child_ended = true;
  close_pty(*shared);
  forwarder.stop_and_join();
  resizer.stop_and_join();
  signalled.child_ended();
  // The copier ends by itself once the last holder of the PTY's slave side has gone; one that
  // is still blocked after the grace time is stopped, so the terminal is restored in time.
  if (!copier.join_for(kCopierGrace)) copier.stop_and_join();
  if (!status)
    return std::unexpected(std::move(status).error().context("child process wait failed"));
  if (const int sig = end_signals::received_termination_signal(); sig != 0)
    return base::fail("session ended by " + signal_name(sig));
  return {};
}

}  // namespace velomink::relay::local
