#include "relay/local/local_only.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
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

ShownScreen::ShownScreen(WinSize size) : screen_(terminal_core::PaintSize{size.rows, size.cols}) {}

void ShownScreen::observe(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  modes_.observe_output(bytes);
  screen_.feed(base::as_bytes(bytes));
}

void ShownScreen::resize(WinSize size) {
  std::lock_guard lock(mutex_);
  screen_.resize(terminal_core::PaintSize{size.rows, size.cols});
}

std::string ShownScreen::put_back(std::optional<WinSize> window) {
  std::lock_guard lock(mutex_);
  std::optional<terminal_core::PaintSize> fit;
  if (window) {
    const WinSize pty = work_mode::clamp_pty_size(*window);
    screen_.resize(terminal_core::PaintSize{pty.rows, pty.cols});
    fit = terminal_core::PaintSize{window->rows, window->cols};
  }
  return screen_.paint(fit).with_modes(modes_.switch_on_sequence());
}

void ShownScreen::on_modes_change(void (*told)(const child_modes::ChildTerminalModes&)) {
  std::lock_guard lock(mutex_);
  modes_.on_change = told;
}

void ShownScreen::switch_off_left_modes() {
  child_modes::ChildTerminalModes left;
  {
    std::lock_guard lock(mutex_);
    left = modes_;
  }
  // Outside the lock: a paint takes the standard-output lock first, then this one.
  child_modes::switch_off_on_local_terminal(left);
}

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

base::Status output_copier_thread(PtyReader& reader, const base::StopPipe& stop, ShownScreen* shown,
                                  InteractiveShared* shared) {
  std::uint8_t buf[kChunk];
  device_attributes::QueryFilter queries;
  std::string passed;
  std::string answers;
  for (;;) {
    auto r = CLI_TRY(reader.read(buf, &stop));
    if (r.kind != base::ReadOutcome::Kind::Data) return {};
    std::string_view bytes = base::as_chars({buf, r.size});
    if (shared != nullptr) {
      passed.clear();
      answers.clear();
      queries.filter(bytes, passed, answers);
      bytes = passed;
      // Answered before what follows the query is shown, as a terminal would, and outside the
      // standard-output lock: a child that does not read holds up only this copier. An answer
      // that cannot be written (the child has gone) costs only the answer: the output goes on.
      if (!answers.empty()) [[maybe_unused]]
        auto written = write_to_child(*shared, base::as_bytes(answers), &stop);
    }
    if (bytes.empty()) continue;
    std::lock_guard lock(stdio::stdout_mutex());
    if (shown != nullptr) shown->observe(bytes);
    // Written at once, so prompts and cursor movements appear without waiting for a newline.
    VM_TRY_VOID(stdio::print_out_locked(bytes));
  }
}

void put_back_shown_screen(ShownScreen& shown, const base::StopPipe& stop) {
  [[maybe_unused]] auto r = stdio::print_out_made(
      [&] { return shown.put_back(term_mode::current_terminal_size()); }, stop);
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

void follow_local_window(InteractiveShared& shared, std::optional<WinSize> window,
                         ShownScreen* shown) {
  if (!window) return;
  const WinSize size = work_mode::clamp_pty_size(*window);
  if (shown != nullptr) shown->resize(size);
  std::lock_guard lock(shared.master_mutex);
  // The child gets its own SIGWINCH from the resize.
  if (shared.master) [[maybe_unused]]
    auto r = shared.master->resize(size);
}

namespace {

// Refused before the terminal is touched, as the pairing run refuses them.
base::Status check_target(const TargetCommand& target) {
  if (base::trim_unicode_whitespace(base::utf8_lossy(target.program)).empty())
    return base::fail("target command cannot be empty");
  VM_TRY_VOID(cli::resolve_project_directory(target.project));
  return {};
}

struct SpawnedChild {
  Child child;
  PtyMaster master;
};

// The target's program on a PTY of `size` in the project directory. The child's terminal edits
// lines as the user's own does (`modes`, from before raw mode), erasing whole characters when
// the locale is UTF-8.
base::Result<SpawnedChild> spawn_child(const TargetCommand& target, WinSize size,
                                       const std::optional<termios>& modes) {
  auto pair = CLI_TRY(base::context(
      open_pty(size, ChildTerminalModes{modes, process_locale_is_utf8()}), "failed to open PTY"));
  CommandBuilder cmd(target.program);
  cmd.args(target.args);
  if (!target.project.empty()) cmd.cwd(target.project);
  // From here on, every way out kills and reaps the child (Child's destructor).
  Child child = CLI_TRY(base::context(pair.slave.spawn(cmd), "failed to spawn " + target.program));
  pair.slave.close();
  return SpawnedChild{std::move(child), std::move(pair.master)};
}

// The PTY's size for the local window as it is now (clamped), when it is known.
std::optional<WinSize> pty_size_for_window() {
  const auto window = term_mode::current_terminal_size();
  if (!window) return std::nullopt;
  return work_mode::clamp_pty_size(*window);
}

// A job-control stop gives back what the child's output left on. Once continued, the child's
// modes and its screen as the terminal was given it come back (the user's shell drew over it),
// and then the child is made to draw again: the PTY follows the local window, whose SIGWINCH
// went to whoever held the terminal while this process was stopped, so the redraw takes the
// window's size as it is at each of its ends.
void put_back_after_stop(term_mode::LocalTerminalModeGuard& terminal_mode,
                         std::shared_ptr<InteractiveShared> shared,
                         std::shared_ptr<ShownScreen> shown) {
  shown->on_modes_change(term_mode::publish_child_modes);
  terminal_mode.redraw_after_stop(
      [shared, shown](const base::StopPipe& stop) {
        put_back_shown_screen(*shown, stop);
        term_mode::redraw_by_size_change(
            [&](const std::function<void(const PtyMaster&)>& use) {
              std::lock_guard lock(shared->master_mutex);
              if (shared->master) use(*shared->master);
            },
            pty_size_for_window, stop);
      },
      term_mode::LocalTerminalModeGuard::AfterStop::redraw_puts_back);
}

// What the child's output switched on and left on is switched off once the copier has ended
// (this goes after it), on every way out, and the title it may have set goes too once the child
// has ended: however it ended (its own exit, a kill from outside, a crash), agents leave their
// title behind.
struct LeftModesOff {
  std::shared_ptr<ShownScreen> shown;
  bool child_ended = false;
  ~LeftModesOff() {
    shown->switch_off_left_modes();
    if (child_ended) chrome::clear_terminal_chrome();
  }
};

// The threads of a run: the copier of the child's output, the follower of the window's size
// and the keyboard's forwarder, ended in the reverse order.
struct RunThreads {
  StoppableThread copier;
  StoppableThread resizer;
  StoppableThread forwarder;
};

base::Status start_copier(RunThreads& threads, PtyReader reader, std::shared_ptr<ShownScreen> shown,
                          std::shared_ptr<InteractiveShared> shared) {
  threads.copier = CLI_TRY(StoppableThread::start(
      "velomink-pty-out",
      [reader = std::move(reader), shown, shared](const base::StopPipe& stop) mutable {
        [[maybe_unused]] auto r = output_copier_thread(reader, stop, shown.get(), shared.get());
      }));
  return {};
}

// Without the window's signal the child keeps the first size.
void start_resizer(RunThreads& threads, base::Result<std::unique_ptr<WindowSizeSignal>> signal,
                   std::shared_ptr<InteractiveShared> shared, std::shared_ptr<ShownScreen> shown) {
  if (!signal) return;
  auto started = StoppableThread::start(
      "velomink-winch", [shared, shown, signal = std::move(*signal)](const base::StopPipe& stop) {
        while (signal->wait(stop))
          follow_local_window(*shared, term_mode::current_terminal_size(), shown.get());
      });
  if (started) threads.resizer = std::move(*started);
}

base::Status start_forwarder(RunThreads& threads, const std::string& kind,
                             std::shared_ptr<InteractiveShared> shared) {
  threads.forwarder = CLI_TRY(
      StoppableThread::start("velomink-stdin", [shared, kind](const base::StopPipe& stop) mutable {
        [[maybe_unused]] auto r = stdin_forwarder_thread(kind, *shared, stop);
      }));
  return {};
}

// Waits for the child, then ends the run: the PTY closed, the threads ended, the result.
base::Status end_run(Child& child, InteractiveShared& shared, RunThreads& threads,
                     end_signals::ChildEndOnSignal& signalled, LeftModesOff& left_modes) {
  // The wait also kills the child's process group, so nothing it left running survives it.
  auto status = child.wait(ExitCleanup::KillProcessGroup);
  end_signals::keep_interrupts_handled();
  shared.done = true;
  left_modes.child_ended = true;
  close_pty(shared);
  threads.forwarder.stop_and_join();
  threads.resizer.stop_and_join();
  signalled.child_ended();
  // The copier ends by itself once the last holder of the PTY's slave side has gone; one that
  // is still blocked after the grace time is stopped, so the terminal is restored in time.
  if (!threads.copier.join_for(kCopierGrace)) threads.copier.stop_and_join();
  if (!status)
    return std::unexpected(std::move(status).error().context("child process wait failed"));
  if (const int sig = end_signals::received_termination_signal(); sig != 0)
    return base::fail("session ended by " + signal_name(sig));
  return {};
}

}  // namespace

base::Status run_interactive(const TargetCommand& target) {
  VM_TRY_VOID(check_target(target));
  term_mode::LocalTerminalModeGuard terminal_mode;
  // SIGTERM and SIGHUP end the run as the child's exit does (see the watcher below).
  auto termination = CLI_TRY(end_signals::TerminationSignals::install(terminal_mode.original()));
  // Listening before the size is read, so no change after the read is missed.
  auto window_signal = WindowSizeSignal::install();
  const WinSize size = pty_size_for_window().value_or(WinSize{24, 80, 0, 0});
  auto spawned = CLI_TRY(spawn_child(target, size, terminal_mode.original()));

  auto shared = std::make_shared<InteractiveShared>();
  shared->pid = spawned.child.process_id();
  shared->killer = spawned.child.killer();
  auto reader = CLI_TRY(base::context(spawned.master.clone_reader(), "failed to clone PTY reader"));
  // Taken whether or not keys are forwarded: the answers to the child's device-attribute
  // queries go in through it.
  shared->writer =
      CLI_TRY(base::context(spawned.master.take_writer(), "failed to open PTY writer"));
  shared->master = std::move(spawned.master);

  auto shown = std::make_shared<ShownScreen>(size);
  put_back_after_stop(terminal_mode, shared, shown);
  LeftModesOff left_modes{shown};
  RunThreads threads;
  VM_TRY_VOID(start_copier(threads, std::move(reader), shown, shared));
  start_resizer(threads, std::move(window_signal), shared, shown);
  // A termination signal ends the child (a hang-up is passed on first, with its grace); the wait
  // then returns as for any exit.
  auto signalled = CLI_TRY(
      end_signals::ChildEndOnSignal::start(*termination, spawned.child.killer(), shared->pid));
  if (::isatty(STDIN_FILENO)) VM_TRY_VOID(start_forwarder(threads, target.kind, shared));
  return end_run(spawned.child, *shared, threads, signalled, left_modes);
}

}  // namespace velomink::relay::local
