#include "relay/session/driver.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/encoding.hpp"
#include "base/utf8.hpp"
#include "cli/session_kind.hpp"
#include "cli/stdio.hpp"
#include "gui_bridge/env.hpp"
#include "pty/terminal_modes.hpp"
#include "pty/thread.hpp"
#include "relay/local/child_modes.hpp"
#include "relay/local/chrome.hpp"
#include "relay/local/end_signals.hpp"
#include "relay/local/palette.hpp"
#include "relay/local/term_mode.hpp"
#include "relay/local/work_mode.hpp"
#include "relay/log/log.hpp"
#include "relay/runtime/async.hpp"
#include "relay/session/input_task.hpp"
#include "relay/session/local_display.hpp"
#include "relay/session/local_input.hpp"
#include "relay/session/local_paint.hpp"
#include "relay/session/local_tasks.hpp"
#include "relay/session/output_task.hpp"
#include "relay/session/pty_reader.hpp"
#include "relay/session/pumps.hpp"
#include "relay/session/state.hpp"
#include "terminal_core/error.hpp"
#include "workspace/service/workspace_service.hpp"

// g++ 12 reports Asio's own coroutine-frame allocator pair as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace velomink::relay::session {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using runtime::Task;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

using ExitChannel = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                base::Result<pty::ExitStatus>)>;

// How long aborted tasks are given to end before the session returns: a task still pending
// when the runtime is destroyed would have its frame torn down after the queues' service.
constexpr std::chrono::milliseconds kAbortedTasksLimit{1000};
// How long the end waits for the relay to close the connection behind the last messages.
constexpr std::chrono::milliseconds kRelayCloseLimit{2000};

// How long the end waits for the local display to write what it holds.
constexpr std::chrono::milliseconds kLocalDisplayFlushLimit{1000};

// The executor under any strands wrapped around `executor`. The caller's executor is a strand
// already (every top-level task runs on one), and a strand made from it would only queue
// behind the caller's, which is the session's too.
asio::any_io_executor unwrapped_strands(asio::any_io_executor executor) {
  for (int depth = 0; depth < 4; ++depth) {
    if (const auto* s = executor.target<asio::strand<asio::any_io_executor>>()) {
      executor = s->get_inner_executor();
    } else if (const auto* t = executor.target<asio::strand<asio::io_context::executor_type>>()) {
      executor = t->get_inner_executor();
    } else {
      break;
    }
  }
  return executor;
}

// The session's tasks. The session's own run on its strand, where the session itself runs, so
// starting, aborting and counting them needs no lock and no hop: an abort is the emit of the
// task's cancellation signal, and the count of running tasks wakes the end's wait when it
// reaches zero. A task that may block on the local terminal runs on a strand of its own (see
// start_beside); its end is still counted on the session's strand, and its abort is posted to
// its own. What a task's completion touches is shared with it, since an early way out of the
// session only aborts its tasks and does not wait for them.
class SessionTasks {
 public:
  explicit SessionTasks(const asio::any_io_executor& strand)
      : strand_(strand), shared_(std::make_shared<Shared>(strand)) {}
  SessionTasks(const SessionTasks&) = delete;
  SessionTasks& operator=(const SessionTasks&) = delete;
  // Aborts what still runs (an early way out of the session).
  ~SessionTasks() {
    for (auto& task : tasks_) abort(task);
  }

  struct Handle {
    std::size_t index = static_cast<std::size_t>(-1);
  };

  // Starts `task` on the session's strand; `on_end` gets what it returned, or nothing when it
  // threw or was cancelled before it returned (a panic or a cancellation).
  template <class T, class OnEnd>
  Handle start(Task<T> task, OnEnd on_end) {
    return start_on(strand_, std::move(task), std::move(on_end));
  }
  Handle start(Task<void> task) {
    return start_on(strand_, std::move(task), [] {});
  }
  // Starts `task` on a strand of its own beside the session's.
  Handle start_beside(const asio::any_io_executor& executor, Task<void> task) {
    return start_on(asio::make_strand(executor), std::move(task), [] {});
  }

  void abort(Handle h) {
    if (h.index < tasks_.size()) abort(tasks_[h.index]);
  }

  // Waits until every task has ended, at most `limit`.
  Task<void> wait_all(std::chrono::milliseconds limit) {
    if (shared_->running == 0) co_return;
    shared_->all_ended.expires_at(asio::steady_timer::time_point::max());
    asio::steady_timer timeout(strand_, limit);
    auto first = shared_->all_ended.async_wait(kNoThrow) || timeout.async_wait(kNoThrow);
    co_await std::move(first);
  }

 private:
  struct State {
    asio::any_io_executor executor;    // where the task runs, and its signal is emitted
    asio::cancellation_signal signal;  // lives as long as the task's completion handler
    bool ended = false;                // on the session's strand
  };
  struct Shared {
    explicit Shared(const asio::any_io_executor& strand) : all_ended(strand) {}
    std::size_t running = 0;
    asio::steady_timer all_ended;
  };

  template <class T, class OnEnd>
  Handle start_on(const asio::any_io_executor& executor, Task<T> task, OnEnd on_end) {
    auto state = std::make_shared<State>();
    state->executor = executor;
    tasks_.push_back(state);
    ++shared_->running;
    auto done = [shared = shared_, state, on_end = std::move(on_end)](std::exception_ptr error,
                                                                      auto&&... value) mutable {
      state->ended = true;
      if constexpr (sizeof...(value) > 0) {
        if (error)
          on_end(std::nullopt);
        else
          on_end(std::optional<T>(std::move(value)...));
      }
      if (--shared->running == 0) shared->all_ended.cancel();
    };
    asio::co_spawn(executor, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(),
                                                asio::bind_executor(strand_, std::move(done))));
    return Handle{tasks_.size() - 1};
  }

  void abort(const std::shared_ptr<State>& state) {
    if (state->ended) return;
    if (state->executor == strand_) {
      state->signal.emit(asio::cancellation_type::all);
    } else {
      asio::post(state->executor, [state] { state->signal.emit(asio::cancellation_type::all); });
    }
  }

  asio::any_io_executor strand_;
  std::vector<std::shared_ptr<State>> tasks_;
  std::shared_ptr<Shared> shared_;
};

// The output task's end as the session's end sees it.
struct OutputEnd {
  explicit OutputEnd(const asio::any_io_executor& strand) : ended(strand) {}
  bool finished = false;
  bool given_up = false;               // not finished within the end's limit, then stopped
  std::optional<base::Status> result;  // nothing: a panic or a cancellation
  asio::steady_timer ended;            // cancelled when it finishes
};

std::string canonical_text(const std::filesystem::path& p) {
  std::string text = base::utf8_lossy(p.string());
  if (text.starts_with("\\\\?\\UNC\\"))
    text = "\\\\" + text.substr(8);
  else if (text.starts_with("\\\\?\\"))
    text = text.substr(4);
  return text;
}

void log_line(std::string_view level, std::string_view line) {
  logging::log_line(level, line);
}

}  // namespace

bool is_codex_like_target(std::string_view kind) {
  return cli::session_kind_rules(kind).codex_like;
}

pty::WinSize raw_initial_size() {
  winsize ws{};
  if (::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row != 0 &&
      ws.ws_col != 0)
    return pty::WinSize{ws.ws_row, ws.ws_col, ws.ws_xpixel, ws.ws_ypixel};
  const auto cols = gui_bridge::env_u16("VELOMINK_GUI_BRIDGE_COLS");
  const auto rows = gui_bridge::env_u16("VELOMINK_GUI_BRIDGE_ROWS");
  if (cols && rows && *cols != 0 && *rows != 0) return pty::WinSize{*rows, *cols, 0, 0};
  return pty::WinSize{24, 80, 0, 0};
}

workspace::WsResult<ProjectMetadata> cli_metadata_for_target(const cli::TargetCommand& target) {
  std::filesystem::path path = target.project;
  if (path.empty()) {
    std::error_code ec;
    path = std::filesystem::current_path(ec);
    if (ec)
      return workspace::ws_fail(workspace::WorkspaceServiceError::make(
          protocol::WorkspaceErrorCode::Internal, "failed to read current directory", false));
  }
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return workspace::ws_fail(workspace::WorkspaceServiceError::io(errno));
  const std::filesystem::path canonical(real);
  std::free(real);
  std::error_code ec;
  if (!std::filesystem::is_directory(canonical, ec))
    return workspace::ws_fail(workspace::WorkspaceServiceError::make(
        protocol::WorkspaceErrorCode::InvalidRequest, "project root is not a directory", false));
  ProjectMetadata m;
  m.project_path = canonical_text(canonical);
  m.root = canonical;
  const auto digest = crypto::sha256(base::as_bytes(canonical.native()));
  m.project_id = base::hex_encode(base::ByteView(digest.data(), 16));
  return m;
}

std::string format_argument_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += terminal_core::debug_quoted(args[i]);
  }
  return out + "]";
}

std::string describe_exit(const pty::ExitStatus& status) {
  if (status.signal) return "Terminated by " + *status.signal;
  if (status.code == 0) return "Success";
  return fmt::format("Exited with code {}", status.code.value_or(-1));
}

namespace {

// What the session is given by the pairing that ended in the app's join.
struct SessionArgs {
  transport::RelayConnection connection;
  cli::TargetCommand target;
  std::string room_id;
  std::shared_ptr<const secure::CliSecureHandshake> handshake;
  std::shared_ptr<const transport::RelayTransportReconnect> reconnect;
  crypto::SessionKeys keys;
  SessionEnv env;
};

// Puts the window title back on every way out, unless the end has done so already; before it,
// switches off on the local terminal the modes the child's output left on.
class ChromeGuard {
 public:
  ChromeGuard() = default;
  ChromeGuard(const ChromeGuard&) = delete;
  ChromeGuard& operator=(const ChromeGuard&) = delete;
  ~ChromeGuard() { clear(); }
  void watch_child_modes(std::shared_ptr<PtyCells> cells) { cells_ = std::move(cells); }
  void clear() {
    if (const auto cells = std::exchange(cells_, nullptr)) {
      local::child_modes::switch_off_on_local_terminal(cells->mouse_modes.get());
    }
    if (std::exchange(armed_, false)) local::chrome::clear_terminal_chrome();
  }

 private:
  bool armed_ = true;
  std::shared_ptr<PtyCells> cells_;
};

// The child and what it leaves behind: its process group is killed once, on the child's exit
// or on any way out after its spawn (never twice: the group's id may be reused afterwards).
// The kill goes to the group id kept from the spawn, since by the end the child's wait has
// reaped the child, while the jobs it left in its group may still run.
class ChildGroup {
 public:
  ChildGroup() = default;
  ChildGroup(const ChildGroup&) = delete;
  ChildGroup& operator=(const ChildGroup&) = delete;
  ~ChildGroup() { kill(); }
  void adopt(pty::Child child) {
    child_ = std::make_shared<pty::Child>(std::move(child));
    pid_ = child_->process_id();
  }
  void kill() {
    if (std::exchange(killed_, true) || !child_) return;
    if (pid_ && *pid_ <= static_cast<std::uint32_t>(INT_MAX)) [[maybe_unused]]
      auto r = child_->killer().kill_process_group();
  }
  [[nodiscard]] const std::shared_ptr<pty::Child>& child() const { return child_; }
  [[nodiscard]] std::optional<std::uint32_t> pid() const { return pid_; }

 private:
  std::shared_ptr<pty::Child> child_;
  std::optional<std::uint32_t> pid_;
  bool killed_ = false;
};

// Closes the session's queues on every way out, so that the threads' sends fail instead of
// waiting for a receiver that is gone.
struct ChannelsCloser {
  std::shared_ptr<SessionChannels> channels;
  ~ChannelsCloser() {
    if (channels) channels->close();
  }
};

// One live session: a start-up that acquires each resource into a member (the local terminal's
// mode, the chrome, the child, the queues and cells, the threads, the tasks), a run that waits
// for the child, and an end that tears it all down in its fixed order. The members' destructors
// are the safety net: a start-up that fails returns at once, and they undo what was started
// (tasks aborted, the child's group killed, the title and the terminal restored), in the
// reverse order of their acquisition, after the session's own destructor has stopped and
// joined its threads.
//
// The session and its tasks run on one strand, so the output task, the input task with the
// connection's reads, the pumps and the status poller never run at the same time. The PTY
// reader, the keyboard, the resize kicks and the child's wait are threads, and the two local
// tasks (SIGWINCH, title refresh) run beside the strand: they reach it only through the
// session's queues, and share with it only cells that have their own locks.
class LiveSession {
 public:
  LiveSession(SessionArgs args, asio::any_io_executor strand, asio::any_io_executor beside)
      : args_(std::move(args)),
        strand_(std::move(strand)),
        beside_(std::move(beside)),
        tasks_(strand_),
        output_end_(std::make_shared<OutputEnd>(strand_)) {}

  // Every thread of the session is stopped and joined here, on every way out: what they may
  // wait on is released first (the queues closed, the child's group killed, so that its wait
  // returns once it has been reaped).
  ~LiveSession();
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  // Start-up, in its fixed order; the input task is the last thing started.
  base::Status start();
  // Waits for the child's exit, then runs the end.
  Task<base::Status> run();

 private:
  Task<base::Status> end(base::Result<pty::ExitStatus> status);

  // The steps of end(), in its order.
  void end_child(const base::Result<pty::ExitStatus>& status);
  Task<void> release_pty();
  Task<void> tell_the_app(const base::Result<pty::ExitStatus>& status);
  Task<void> stop_session_work();
  Task<void> restore_local_terminal();
  base::Status session_result(base::Result<pty::ExitStatus> status);
  Task<void> join_threads();

  // The steps of start(), in its order.
  base::Status take_local_terminal();
  base::Result<pty::PtyPair> start_child();
  base::Result<pty::PtyReader> share_pty(pty::PtyPair pair);
  void start_local_tasks();
  base::Status start_reader(pty::PtyReader reader);
  void start_keyboard();
  base::Result<ProjectMetadata> start_workspace();
  void start_output_task(const ProjectMetadata& metadata);
  void start_input_task();
  // A job-control stop gives back what the child's output left on and takes it again on
  // SIGCONT, with the child's whole screen drawn again: from the mirror, then by the child.
  void give_terminal_back_on_stop();

  SessionArgs args_;
  asio::any_io_executor strand_;
  asio::any_io_executor beside_;  // the runtime, for the tasks beside the session's strand

  // Acquired in this order by start(), released in the reverse order.
  local::term_mode::LocalTerminalModeGuard terminal_mode_;
  std::unique_ptr<local::end_signals::TerminationSignals> end_signals_;
  local::palette::LocalTerminalPalette palette_;
  pty::WinSize raw_size_{};
  pty::WinSize size_{};
  std::optional<local::chrome::TerminalChromeTitleContext> title_context_;
  ChromeGuard chrome_;
  ChildGroup child_;
  std::chrono::steady_clock::time_point started_at_;
  std::shared_ptr<SecureCells> secure_cells_;
  std::shared_ptr<SessionChannels> channels_;
  ChannelsCloser close_channels_;
  std::shared_ptr<LocalDisplay> display_;
  std::shared_ptr<PtyCells> cells_;
  std::optional<PtyOutputThread> reader_thread_;
  pty::StoppableThread keyboard_;
  std::thread child_wait_;  // started by run()
  std::shared_ptr<workspace::WorkspaceService> service_;
  std::optional<std::string> diagnostics_kind_;
  SessionTasks tasks_;
  SessionTasks::Handle sigwinch_, refresh_, event_pump_, command_pump_, output_task_, input_task_;

  std::shared_ptr<OutputEnd> output_end_;
};

LiveSession::~LiveSession() {
  if (channels_) channels_->close();
  child_.kill();
  if (child_wait_.joinable()) child_wait_.join();
  if (reader_thread_) reader_thread_->stop_and_join();
  keyboard_.stop_and_join();
  // The local display is shared with the PTY side's cells: stopped here, its thread ends now
  // and is joined by whoever lets go of it last.
  if (display_) display_->stop();
}

base::Status LiveSession::start() {
  VM_TRY_VOID(take_local_terminal());
  auto pair = VM_TRY(start_child());
  auto reader = VM_TRY(share_pty(std::move(pair)));
  start_local_tasks();
  VM_TRY_VOID(start_reader(std::move(reader)));
  start_keyboard();
  auto metadata = VM_TRY(start_workspace());
  start_output_task(metadata);
  start_input_task();
  return {};
}

base::Status LiveSession::take_local_terminal() {
  secure_cells_ = make_secure_cells(args_.room_id, args_.keys);
  // 1-4: raw mode (the guard is a member), the palette (its answers need raw mode), the size.
  // SIGTERM and SIGHUP from here on end the session as the child's exit does (see run()).
  auto listening = local::end_signals::TerminationSignals::install(terminal_mode_.original());
  if (!listening) return std::unexpected(std::move(listening).error());
  end_signals_ = std::move(*listening);
  local::palette::PaletteIo palette_io;
  palette_io.gui_pipe_mode = gui_bridge::gui_bridge_pipe_mode();
  palette_ = local::palette::local_terminal_palette(palette_io);
  raw_size_ = raw_initial_size();
  size_ = local::work_mode::clamp_pty_size(raw_size_);
  return {};
}

base::Result<pty::PtyPair> LiveSession::start_child() {
  const cli::TargetCommand& target = args_.target;
  // 5-9: the chrome, the PTY and the child.
  title_context_ = local::chrome::TerminalChromeTitleContext::for_target(target);
  local::chrome::init_terminal_chrome(local::work_mode::WorkMode::Remote, raw_size_,
                                      *title_context_);
  // The child's terminal edits lines as the user's own does (its modes as they were before
  // raw mode), erasing whole characters when the locale is UTF-8.
  auto pair = pty::open_pty(
      size_, pty::ChildTerminalModes{terminal_mode_.original(), pty::process_locale_is_utf8()});
  if (!pair) return std::unexpected(std::move(pair).error().context("failed to open PTY"));
  pty::CommandBuilder command(target.program);
  command.args(target.args);
  if (!target.project.empty()) command.cwd(target.project);
  local::chrome::configure_child_terminal_env(command, target.kind);
  command.env_remove("VELOMINK_GUI_STATE_ADDR");
  command.env_remove("VELOMINK_GUI_STATE_TOKEN");
  auto spawned = pair->slave.spawn(command);
  if (!spawned)
    return std::unexpected(std::move(spawned).error().context("failed to spawn " + target.program));
  child_.adopt(std::move(*spawned));
  started_at_ = std::chrono::steady_clock::now();

  // 10-11: the log lines.
  logging::log_info(fmt::format("cli started {} {} in PTY; waiting for app input", target.program,
                                format_argument_list(target.args)));
  logging::log_info(
      fmt::format("size: initial PTY {}x{} (cols x rows) taken from the local terminal", size_.cols,
                  size_.rows));
  return std::move(*pair);
}

base::Result<pty::PtyReader> LiveSession::share_pty(pty::PtyPair pair) {
  // 12: the PTY's handles.
  pair.slave.close();
  auto reader = pair.master.clone_reader();
  if (!reader)
    return std::unexpected(std::move(reader).error().context("failed to clone PTY reader"));
  auto writer = pair.master.take_writer();
  if (!writer)
    return std::unexpected(std::move(writer).error().context("failed to open PTY writer"));

  // 13-15: the queues and the PTY side's cells.
  channels_ = make_session_channels(strand_);
  close_channels_.channels = channels_;
  PtyCellsInit init{std::move(*writer), std::move(pair.master), child_.child()->killer(),
                    args_.target.kind,  *title_context_,        size_.cols,
                    size_.rows};
  // The session's chrome writes go through the local display's thread, never straight from
  // the strand (or the title refresh) to a terminal that may have stopped reading.
  // Its writes give up when it is stopped, so a terminal that reads nothing cannot keep its
  // thread from being joined.
  display_ = std::make_shared<LocalDisplay>([](std::string_view bytes, const base::StopPipe& stop) {
    [[maybe_unused]] auto r = cli::stdio::print_out(bytes, stop);
  });
  init.chrome_output.write = [display = display_](std::string_view bytes) {
    display->write(bytes);
  };
  cells_ = make_pty_cells(std::move(init));
  chrome_.watch_child_modes(cells_);
  give_terminal_back_on_stop();
  return std::move(*reader);
}

void LiveSession::start_local_tasks() {
  // 14, 16: the SIGWINCH listener and the status-bar refresh. Both write to the local terminal,
  // which a busy child or a slow terminal can hold up, and share with the session only cells
  // that the threads share too: they run beside the session's strand, never on it, so that a
  // title write waiting for the terminal holds up nothing of the mirror.
  const asio::any_io_executor runtime = unwrapped_strands(beside_);
  sigwinch_ = tasks_.start_beside(runtime, sigwinch_task(cells_, channels_, raw_size_));
  refresh_ =
      tasks_.start_beside(runtime, status_bar_refresh_task(cells_, raw_size_, *args_.env.sleeper));
}

base::Status LiveSession::start_reader(pty::PtyReader reader) {
  const cli::SessionKindRules rules = cli::session_kind_rules(args_.target.kind);
  // 17: the reader thread.
  PtyOutputReaderArgs reader_args{
      std::move(reader),
      cells_,
      channels_,
      local::palette::child_color_query_palette(palette_, args_.target.kind),
      rules.normalise_welcome_card,
      rules.codex_like};
  auto reader_thread = PtyOutputThread::start(std::move(reader_args));
  if (!reader_thread) return std::unexpected(std::move(reader_thread).error());
  reader_thread_.emplace(std::move(*reader_thread));
  return {};
}

void LiveSession::start_keyboard() {
  const cli::SessionKindRules rules = cli::session_kind_rules(args_.target.kind);
  // 18: the keyboard, when there is one. It waits on its stop pipe beside standard input, so it
  // can be stopped and joined at the end and the next session (or the launcher) gets standard
  // input to itself.
  const bool pipe_mode = gui_bridge::gui_bridge_pipe_mode();
  if (::isatty(STDIN_FILENO) || pipe_mode) {
    LocalInputArgs keyboard_args{args_.target.kind, child_.pid(),         cells_,   channels_,
                                 raw_size_,         rules.clear_on_clamp, pipe_mode};
    auto started = pty::StoppableThread::start(
        "vm-keyboard", [a = std::move(keyboard_args)](const base::StopPipe& stop) mutable {
          [[maybe_unused]] auto r = local_input_thread(std::move(a), stop);
        });
    if (started) keyboard_ = std::move(*started);
  }
}

base::Result<ProjectMetadata> LiveSession::start_workspace() {
  // 20-21: the project and its workspace service.
  auto metadata = cli_metadata_for_target(args_.target);
  if (!metadata) return base::fail(metadata.error().display());
  service_ = workspace::WorkspaceService::create(
      workspace::ProjectRoot(metadata->root, metadata->project_id));

  // 22: the workspace event pump and the GUI command pump.
  event_pump_ = tasks_.start(workspace_event_pump(service_, channels_));
  // A GUI host's commands can only come over its workspace-terminal link; without that link in
  // the environment there is nothing to wait for.
  if (gui_bridge::env_link_endpoint(gui_bridge::kWorkspaceTerminalAddrVar,
                                    gui_bridge::kWorkspaceTerminalTokenVar))
    command_pump_ = tasks_.start(gui_workspace_command_pump(channels_));
  return std::move(*metadata);
}

void LiveSession::start_output_task(const ProjectMetadata& metadata) {
  const cli::SessionKindRules rules = cli::session_kind_rules(args_.target.kind);
  const bool codex_like = rules.codex_like;
  // 23: diagnostics.
  const bool diagnostics = codex_like || std::getenv("VELOMINK_TERMINAL_DEBUG") != nullptr;
  diagnostics_kind_ = diagnostics ? std::optional<std::string>(args_.target.kind) : std::nullopt;

  // 24: the output task.
  OutputTaskContext out;
  out.ws_writer = args_.connection.writer;
  out.core.cols = size_.cols;
  out.core.rows = size_.rows;
  out.core.palette = palette_.palette;
  out.core.codex_like = codex_like;
  out.core.metadata = protocol::CliMetadata{metadata.project_path, metadata.project_id};
  out.core.diagnostics_kind = diagnostics_kind_;
  out.core.workspace = service_;
  out.core.shell_actions = std::make_shared<ShellActionQueue>(channels_);
  out.channels = channels_;
  out.secure = secure_cells_;
  out.pty = cells_;
  out.start_status_poller =
      session_status_poller(args_.target.program, child_.pid(), *args_.env.blocking_pool);
  out.transport = relay_output_transport(*args_.env.sleeper);
  out.injected_error = args_.env.output_task_error;
  output_task_ = tasks_.start(relay_output_task(std::move(out)),
                              [end = output_end_](std::optional<base::Status> result) {
                                end->finished = true;
                                end->result = std::move(result);
                                end->ended.cancel();
                              });
}

void LiveSession::start_input_task() {
  const cli::SessionKindRules rules = cli::session_kind_rules(args_.target.kind);
  // 25: the input task.
  InputTaskContext in;
  in.reader = relay_reader_source(args_.connection.reader);
  in.room_id = args_.room_id;
  in.handshake = args_.handshake;
  in.secure = secure_cells_;
  in.pty = cells_;
  in.channels = channels_;
  in.reconnect = relay_reconnector(args_.reconnect);
  in.workspace = service_;
  in.executor = strand_;
  in.diagnostics_kind = diagnostics_kind_;
  in.session_kind = args_.target.kind;
  in.wheel_rewrite = rules.wheel_rewrite;
  in.clear_on_clamp = rules.clear_on_clamp;
  in.resize_kick_allowed = rules.startup_resize_kick;
  in.child_pid = child_.pid();
  in.session_started_at = started_at_;
  in.sleeper = args_.env.sleeper;
  input_task_ = tasks_.start(relay_input_task(std::move(in)), [](std::optional<base::Status>) {});
}

void LiveSession::give_terminal_back_on_stop() {
  cells_->mouse_modes.with([](local::mouse_wheel::MouseReportModes& m) {
    m.focus_reaches_terminal = false;  // the output filter keeps it off the local terminal
    m.on_change = local::term_mode::publish_child_modes;
  });
  // First the child's modes and its screen as the mirror has it, so that what the child does
  // not draw again (a shell's earlier lines, a program that ignores a size change) is back too;
  // it is drawn for the local window as it is now, which in remote mode may differ from the
  // PTY's size. Then the child is made to redraw: in local mode the PTY follows the local
  // window, whose SIGWINCH went to whoever held the terminal while the session was stopped: its
  // size is taken as a SIGWINCH would take it (the mirror with it), at both ends of the
  // redraw's pause. In remote mode the app's size stands.
  const auto put_back = [cells = std::weak_ptr<PtyCells>(cells_),
                         channels = std::weak_ptr<SessionChannels>(channels_),
                         first = raw_size_](const base::StopPipe& stop) {
    if (const auto c = cells.lock())
      if (const auto ch = channels.lock()) {
        std::optional<terminal_core::PaintSize> fit;
        if (const auto local = local::term_mode::current_terminal_size())
          fit = terminal_core::PaintSize{local->rows, local->cols};
        put_back_screen_after_stop(
            *c, *ch,
            [](std::string_view bytes, const base::StopPipe* s) {
              return s ? cli::stdio::print_out(bytes, *s) : cli::stdio::print_out(bytes);
            },
            fit, stop);
      }
    const auto size_now = [&]() -> std::optional<pty::WinSize> {
      const auto c = cells.lock();
      const auto ch = channels.lock();
      if (!c || !ch) return std::nullopt;
      apply_local_window_size(*c, *ch, first);
      return pty::WinSize{c->pty_rows.load(), c->pty_cols.load(), 0, 0};
    };
    local::term_mode::redraw_by_size_change(
        [&](const std::function<void(const pty::PtyMaster&)>& use) {
          if (const auto c = cells.lock())
            c->pty_master.with([&](const std::optional<pty::PtyMaster>& m) {
              if (m) use(*m);
            });
        },
        size_now, stop);
  };
  terminal_mode_.redraw_after_stop(
      put_back, local::term_mode::LocalTerminalModeGuard::AfterStop::redraw_puts_back);
}

Task<base::Status> LiveSession::run() {
  // Running: the child's wait blocks a thread of its own, never a runtime worker. The session
  // joins it (see ~LiveSession); the wait returns once the child has been reaped.
  auto exited = std::make_shared<ExitChannel>(strand_, 1);
  child_wait_ = std::thread([child = child_.child(), exited] {
    ::pthread_setname_np(::pthread_self(), "vm-child-wait");
    auto status = child->wait();
    exited->try_send(boost::system::error_code{}, std::move(status));
  });
  // SIGTERM or SIGHUP ends the child as in the local-only mode, and its exit then runs the usual
  // end. Without the thread that waits for them, a further signal still ends the program.
  auto signalled = local::end_signals::ChildEndOnSignal::start(
      *end_signals_, child_.child()->killer(), child_.pid(), [](int sig) {
        logging::log_info(fmt::format("received {}; ending the session", pty::signal_name(sig)));
      });
  if (!signalled)
    logging::log_warn("cannot wait for termination signals: " + signalled.error().one_line());
  auto [wait_ec, status] = co_await exited->async_receive(kNoThrow);
  if (wait_ec) status = base::fail("session cancelled");
  if (signalled) signalled->child_ended();
  auto ending = end(std::move(status));
  base::Status result = co_await std::move(ending);
  if (const int sig = local::end_signals::received_termination_signal(); sig != 0 && result)
    result = base::fail("session ended by " + pty::signal_name(sig));
  co_return result;
}

Task<base::Status> LiveSession::end(base::Result<pty::ExitStatus> status) {
  // From here on the end decides how the program exits: a Ctrl-C on the terminal, cooked again
  // before the program has gone, must not kill it.
  local::end_signals::keep_interrupts_handled();
  end_child(status);
  auto released = release_pty();
  co_await std::move(released);
  auto told = tell_the_app(status);
  co_await std::move(told);
  auto stopped = stop_session_work();
  co_await std::move(stopped);
  auto restored = restore_local_terminal();
  co_await std::move(restored);
  base::Status result = session_result(std::move(status));
  auto joined = join_threads();
  co_await std::move(joined);
  co_return result;
}

void LiveSession::end_child(const base::Result<pty::ExitStatus>& status) {
  // 1-3: the status, then whatever the child left behind.
  if (status) {
    logging::log_info(
        fmt::format("child process {} exited: {}", args_.target.program, describe_exit(*status)));
  }
  child_.kill();
}

Task<void> LiveSession::release_pty() {
  // 4-5: the master goes, then the reader gets its bounded wait.
  cells_->pty_master.with([](std::optional<pty::PtyMaster>& m) { m.reset(); });
  auto joined = co_await runtime::run_blocking(
      *args_.env.blocking_pool, [this, limit = args_.env.reader_limit] {
        join_pty_output_thread(*reader_thread_, log_line, limit);
        return true;
      });
  (void)joined;
}

Task<void> LiveSession::tell_the_app(const base::Result<pty::ExitStatus>& status) {
  // 6-7: the exit event follows every chunk of output; the output task gets its time to send
  // it and to see it leave the program, while the input task and the pumps still run.
  if (status) {
    auto sent = send_pty_event(channels_->pty_events, PtyEvent{PtyEvent::ChildExit{*status}});
    const bool queued = co_await std::move(sent);
    (void)queued;
  }
  OutputEnd& output = *output_end_;
  if (!output.finished) {
    output.ended.expires_at(asio::steady_timer::time_point::max());
    asio::steady_timer limit(strand_, args_.env.output_task_limit);
    auto finished = output.ended.async_wait(kNoThrow) || limit.async_wait(kNoThrow);
    co_await std::move(finished);
  }
  if (!output.finished) {
    // Stopped before the input task goes: a send still under way would otherwise fail under
    // the connection that task closes, and read as a broken link.
    output.given_up = true;
    tasks_.abort(output_task_);
  }
}

Task<void> LiveSession::stop_session_work() {
  // 8-10.
  tasks_.abort(input_task_);
  tasks_.abort(event_pump_);
  tasks_.abort(command_pump_);
  [[maybe_unused]] auto closed = service_->shells().close_all();
  [[maybe_unused]] auto git_ended =
      co_await runtime::run_blocking(*args_.env.blocking_pool, [s = service_.get()] {
        s->end_git_children();
        return true;
      });
  tasks_.abort(sigwinch_);
  tasks_.abort(refresh_);
}

Task<void> LiveSession::restore_local_terminal() {
  // 11: what the child left on is switched off and the title put back (the chrome guard, which
  // every other way out runs too).
  cells_->status_bar.clear_hint();
  // What the local display still holds goes out before the chrome is cleared, off the strand:
  // a terminal that reads nothing holds up only this step, for a bounded time.
  auto cleared = co_await runtime::run_blocking(*args_.env.blocking_pool, [this] {
    display_->flush(kLocalDisplayFlushLimit);
    display_->stop();
    chrome_.clear();
    return true;
  });
  (void)cleared;
}

base::Status LiveSession::session_result(base::Result<pty::ExitStatus> status) {
  // 12.
  base::Status result;
  const OutputEnd& output = *output_end_;
  if (output.finished && !output.given_up) {
    if (!output.result)
      result = base::fail("relay output task panicked");
    else if (!*output.result)
      result = *output.result;
  } else {
    tasks_.abort(output_task_);
  }
  if (!status)
    result = std::unexpected(std::move(status).error().context("child process wait failed"));
  return result;
}

Task<void> LiveSession::join_threads() {
  // 13: the keyboard thread ends and is joined; the queues close, and a reader still running
  // (told to stop after its wait above) is joined; the aborted tasks get their moment to end.
  // The terminal's mode goes back with the session.
  keyboard_.stop_and_join();
  channels_->close();
  reader_thread_->stop_and_join();
  auto ending = tasks_.wait_all(kAbortedTasksLimit);
  co_await std::move(ending);
  // The relay connection closes once the relay has closed its side, so that the end's last
  // messages, sent but perhaps not read by the relay yet, are not lost with a reset link.
  auto closed = co_await runtime::run_blocking(*args_.env.blocking_pool, [] {
    return transport::wait_for_closing_connections(kRelayCloseLimit);
  });
  if (!closed)
    logging::log_info(
        fmt::format("relay connections still closing after {} s",
                    std::chrono::duration_cast<std::chrono::seconds>(kRelayCloseLimit).count()));
}

Task<base::Status> run_session(SessionArgs args, asio::any_io_executor beside) {
  co_await asio::this_coro::throw_if_cancelled(false);
  LiveSession session(std::move(args), co_await asio::this_coro::executor, std::move(beside));
  if (auto started = session.start(); !started) co_return started;
  auto running = session.run();
  co_return co_await std::move(running);
}

}  // namespace

Task<base::Status> run_secure_pty_relay(
    transport::RelayConnection connection, cli::TargetCommand target, std::string room_id,
    std::shared_ptr<const secure::CliSecureHandshake> handshake,
    std::shared_ptr<const transport::RelayTransportReconnect> reconnect, crypto::SessionKeys keys,
    SessionEnv env) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto executor = co_await asio::this_coro::executor;
  SessionArgs args{std::move(connection),
                   std::move(target),
                   std::move(room_id),
                   std::move(handshake),
                   std::move(reconnect),
                   std::move(keys),
                   env};
  // The session's own strand: it and all of its tasks run there. The caller's cancellation is
  // not forwarded: the child's exit is what ends a session.
  auto session =
      asio::co_spawn(asio::make_strand(executor), run_session(std::move(args), executor),
                     asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_return co_await std::move(session);
}

}  // namespace velomink::relay::session
