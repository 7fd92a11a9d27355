#include "relay/session/driver.hpp"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/encoding.hpp"
#include "base/utf8.hpp"
#include "gui_bridge/env.hpp"
#include "pty/thread.hpp"
#include "relay/local/chrome.hpp"
#include "relay/local/palette.hpp"
#include "relay/local/term_mode.hpp"
#include "relay/local/work_mode.hpp"
#include "relay/log/log.hpp"
#include "relay/runtime/async.hpp"
#include "relay/session/input_task.hpp"
#include "relay/session/local_input.hpp"
#include "relay/session/local_tasks.hpp"
#include "relay/session/output_task.hpp"
#include "relay/session/pty_reader.hpp"
#include "relay/session/pumps.hpp"
#include "relay/session/state.hpp"
#include "terminal_core/error.hpp"
#include "workspace/workspace_service.hpp"

// g++ 12 reports Asio's own coroutine-frame allocator pair as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace velomink::relay::session {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using runtime::Task;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// A task on a strand of its own that can be aborted from anywhere: the abort is posted to the
// task's strand, where its cancellation slot lives.
class AbortableTask {
 public:
  AbortableTask() = default;
  template <class T>
  void start(const asio::any_io_executor& strand, Task<T> task) {
    strand_ = strand;
    signal_ = std::make_shared<asio::cancellation_signal>();
    ended_ = std::make_shared<std::atomic<bool>>(false);
    // The signal must outlive the task (its slot lives in the signal): the completion handler
    // keeps it.
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(signal_->slot(),
                                                [keep = signal_, ended = ended_](auto&&...) {
                                                  (void)keep;
                                                  ended->store(true);
                                                }));
  }
  // True once the task has ended (or was never started).
  [[nodiscard]] bool ended() const { return !ended_ || ended_->load(); }
  void abort() {
    if (!signal_) return;
    asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::all); });
  }

 private:
  asio::any_io_executor strand_;
  std::shared_ptr<asio::cancellation_signal> signal_;
  std::shared_ptr<std::atomic<bool>> ended_;
};

// Aborted tasks are given a moment to end: a task still pending when the runtime is destroyed
// would have its frame torn down after the queues' service is gone.
Task<void> wait_until_ended(std::vector<const AbortableTask*> tasks,
                            std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto all_ended = [&] {
    for (const auto* t : tasks)
      if (!t->ended()) return false;
    return true;
  };
  while (!all_ended() && std::chrono::steady_clock::now() < deadline) {
    asio::steady_timer tick(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await tick.async_wait(kNoThrow);
  }
}

using ExitChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, base::Result<pty::ExitStatus>)>;
using StatusChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<base::Status>)>;

Task<void> run_output_task(OutputTaskContext ctx, std::shared_ptr<StatusChannel> done) {
  std::optional<base::Status> result;
  try {
    auto task = relay_output_task(std::move(ctx));
    result = co_await std::move(task);
  } catch (...) {
    result.reset();  // a panic or a cancellation
  }
  done->try_send(boost::system::error_code{}, std::move(result));
}

std::string canonical_text(const std::filesystem::path& p) {
  std::string text = base::utf8_lossy(p.string());
  if (text.starts_with("\\\\?\\UNC\\")) text = "\\\\" + text.substr(8);
  else if (text.starts_with("\\\\?\\")) text = text.substr(4);
  return text;
}

void log_line(std::string_view level, std::string_view line) { logging::log_line(level, line); }

}  // namespace

bool is_codex_like_target(std::string_view kind) { return kind == "codex" || kind == "opencode"; }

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
  const auto digest = crypto::sha256(base::as_bytes(m.project_path));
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

Task<base::Status> run_secure_pty_relay(
    transport::RelayConnection connection, cli::TargetCommand target, std::string room_id,
    std::shared_ptr<const secure::CliSecureHandshake> handshake,
    std::shared_ptr<const transport::RelayTransportReconnect> reconnect, crypto::SessionKeys keys,
    SessionEnv env) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto executor = co_await asio::this_coro::executor;
  auto secure_cells = make_secure_cells(room_id, keys);

  // Start-up 1-4: raw mode, the palette (its answers need raw mode), the size.
  local::term_mode::LocalTerminalModeGuard terminal_mode;
  const auto palette = local::palette::local_terminal_palette();
  const pty::WinSize raw_size = raw_initial_size();
  const pty::WinSize size = local::work_mode::clamp_pty_size(raw_size);

  // 5-9: the chrome, the PTY and the child.
  const auto title_context = local::chrome::TerminalChromeTitleContext::for_target(target);
  local::chrome::init_terminal_chrome(local::work_mode::WorkMode::Remote, raw_size, title_context);
  auto pair = pty::open_pty(size);
  if (!pair) {
    local::chrome::clear_terminal_chrome();
    co_return std::unexpected(std::move(pair).error().context("failed to open PTY"));
  }
  pty::CommandBuilder command(target.program);
  command.args(target.args);
  if (!target.project.empty()) command.cwd(target.project);
  local::chrome::configure_child_terminal_env(command, target.kind);
  command.env_remove("VELOMINK_GUI_STATE_ADDR");
  command.env_remove("VELOMINK_GUI_STATE_TOKEN");
  auto spawned = pair->slave.spawn(command);
  if (!spawned) {
    local::chrome::clear_terminal_chrome();
    co_return std::unexpected(std::move(spawned).error().context("failed to spawn " + target.program));
  }
  auto child = std::make_shared<pty::Child>(std::move(*spawned));
  const std::optional<std::uint32_t> child_pid = child->process_id();
  const auto session_started_at = std::chrono::steady_clock::now();
  const std::string program = target.program;

  // Every way out from here kills what the child left behind and puts the title back.
  auto kill_group = [&] {
    if (child_pid && *child_pid <= static_cast<std::uint32_t>(INT_MAX))
      [[maybe_unused]] auto r = child->killer().signal_process_group(SIGKILL);
  };

  // 10-11: the log lines.
  logging::log_info(fmt::format("cli started {} {} in PTY; waiting for app input", program,
                                format_argument_list(target.args)));
  logging::log_info(fmt::format("size: initial PTY {}x{} (cols x rows) taken from the local terminal",
                                size.cols, size.rows));

  // 12: the PTY's handles.
  pair->slave.close();
  auto reader = pair->master.clone_reader();
  if (!reader) {
    kill_group();
    local::chrome::clear_terminal_chrome();
    co_return std::unexpected(std::move(reader).error().context("failed to clone PTY reader"));
  }
  auto writer = pair->master.take_writer();
  if (!writer) {
    kill_group();
    local::chrome::clear_terminal_chrome();
    co_return std::unexpected(std::move(writer).error().context("failed to open PTY writer"));
  }

  // 13-15: the queues and the PTY side's cells.
  auto channels = make_session_channels(executor);
  PtyCellsInit init{std::move(*writer),  std::move(pair->master), child->killer(), target.kind,
                    title_context,       size.cols,               size.rows};
  auto cells = make_pty_cells(std::move(init));
  const bool codex = target.kind == "codex";
  const bool opencode = target.kind == "opencode";
  const bool codex_like = is_codex_like_target(target.kind);
  const bool not_shell = target.kind != "shell";

  // 14, 16: the SIGWINCH listener and the status-bar refresh, aborted at the end.
  AbortableTask sigwinch;
  sigwinch.start(asio::make_strand(executor), sigwinch_task(cells, channels, raw_size));
  AbortableTask refresh;
  refresh.start(asio::make_strand(executor), status_bar_refresh_task(cells, raw_size, *env.sleeper));
  auto abort_local_tasks = [&] {
    sigwinch.abort();
    refresh.abort();
  };

  // 17: the reader thread.
  PtyOutputReaderArgs reader_args{std::move(*reader), cells, channels,
                                  local::palette::child_color_query_palette(palette, target.kind),
                                  codex, codex_like, opencode};
  auto reader_thread = PtyOutputThread::start(std::move(reader_args));
  if (!reader_thread) {
    abort_local_tasks();
    kill_group();
    channels->close();
    local::chrome::clear_terminal_chrome();
    co_return std::unexpected(std::move(reader_thread).error());
  }

  // 18: the keyboard, when there is one. It is stopped and joined at the end.
  pty::StoppableThread keyboard;
  const bool pipe_mode = gui_bridge::gui_bridge_pipe_mode();
  if (::isatty(STDIN_FILENO) || pipe_mode) {
    LocalInputArgs keyboard_args{target.kind, child_pid, cells,    channels,
                                 raw_size,    not_shell, pipe_mode};
    auto started = pty::StoppableThread::start(
        "velomink-keys", [a = std::move(keyboard_args)](const base::StopPipe& stop) mutable {
          [[maybe_unused]] auto r = local_input_thread(std::move(a), stop);
        });
    if (started) keyboard = std::move(*started);
  }

  // 20-21: the project and its workspace service.
  auto metadata = cli_metadata_for_target(target);
  if (!metadata) {
    abort_local_tasks();
    kill_group();
    channels->close();
    reader_thread->abandon();
    local::chrome::clear_terminal_chrome();
    co_return base::fail(metadata.error().display());
  }
  auto service = workspace::WorkspaceService::create(
      workspace::ProjectRoot(std::filesystem::path(metadata->project_path), metadata->project_id));

  // 22: the workspace event pump and the GUI command pump.
  AbortableTask event_pump;
  event_pump.start(asio::make_strand(executor), workspace_event_pump(service, channels));
  // A GUI host's commands can only come over its workspace-terminal link; without that link in
  // the environment the pump would wake fifty times a second for nothing (most of an idle
  // session's CPU).
  AbortableTask command_pump;
  if (gui_bridge::env_link_endpoint(gui_bridge::kWorkspaceTerminalAddrVar, gui_bridge::kWorkspaceTerminalTokenVar)) {
    command_pump.start(asio::make_strand(executor), gui_workspace_command_pump(channels));
  }

  // 23: diagnostics.
  const bool diagnostics = codex_like || std::getenv("VELOMINK_TERMINAL_DEBUG") != nullptr;
  const std::optional<std::string> diagnostics_kind =
      diagnostics ? std::optional<std::string>(target.kind) : std::nullopt;

  // 24: the output task.
  OutputTaskContext out;
  out.ws_writer = connection.writer;
  out.core.cols = size.cols;
  out.core.rows = size.rows;
  out.core.palette = palette.palette;
  out.core.codex_like = codex_like;
  out.core.metadata = protocol::CliMetadata{metadata->project_path, metadata->project_id};
  out.core.diagnostics_kind = diagnostics_kind;
  out.core.workspace = service;
  out.core.shell_actions = std::make_shared<ShellActionQueue>(channels);
  out.channels = channels;
  out.secure = secure_cells;
  out.pty = cells;
  out.start_status_poller = session_status_poller(program, child_pid, *env.blocking_pool);
  out.transport = relay_output_transport(*env.sleeper);
  // The end-to-end tests' way to fail the output task (nothing from outside can).
  if (const char* injected = std::getenv("VELOMINK_TEST_OUTPUT_TASK_ERROR")) out.injected_error = injected;
  auto output_done = std::make_shared<StatusChannel>(executor, 1);
  const auto output_strand = asio::make_strand(executor);
  AbortableTask output_task;
  output_task.start(output_strand, run_output_task(std::move(out), output_done));

  // 25: the input task.
  InputTaskContext in;
  in.reader = relay_reader_source(connection.reader);
  in.room_id = room_id;
  in.handshake = handshake;
  in.secure = secure_cells;
  in.pty = cells;
  in.channels = channels;
  in.reconnect = relay_reconnector(reconnect);
  in.workspace = service;
  in.executor = executor;
  in.diagnostics_kind = diagnostics_kind;
  in.session_kind = target.kind;
  in.wheel_rewrite = opencode;
  in.clear_on_clamp = not_shell;
  in.resize_kick_allowed = !codex;
  in.child_pid = child_pid;
  in.session_started_at = session_started_at;
  in.sleeper = env.sleeper;
  AbortableTask input_task;
  input_task.start(asio::make_strand(executor), relay_input_task(std::move(in)));

  // Running: the child's wait blocks a thread of its own, never a runtime worker.
  auto exited = std::make_shared<ExitChannel>(executor, 1);
  std::thread([child, exited] {
    auto status = child->wait();
    exited->try_send(boost::system::error_code{}, std::move(status));
  }).detach();
  auto [wait_ec, status] = co_await exited->async_receive(kNoThrow);
  if (wait_ec) status = base::fail("session cancelled");

  // End 1-3.
  base::Status result;
  if (status) {
    logging::log_info(fmt::format("child process {} exited: {}", program, describe_exit(*status)));
  }
  kill_group();

  // End 4-5: the master goes, then the reader gets its bounded wait.
  cells->pty_master.with([](std::optional<pty::PtyMaster>& m) { m.reset(); });
  auto joined = co_await runtime::run_blocking(*env.blocking_pool, [&reader_thread, limit = env.reader_limit] {
    join_pty_output_thread(*reader_thread, log_line, limit);
    return true;
  });
  (void)joined;

  // End 6-7: the exit event follows every chunk of output; the output task gets its time to
  // send it.
  if (status) {
    PtyEvent exit_event{PtyEvent::ChildExit{*status}};
    auto sent = send_pty_event(channels->pty_events, std::move(exit_event));
    const bool queued = co_await std::move(sent);
    (void)queued;
  }
  asio::steady_timer limit(executor, env.output_task_limit);
  auto finished = output_done->async_receive(kNoThrow) || limit.async_wait(kNoThrow);
  auto outcome = co_await std::move(finished);

  // End 8-11.
  input_task.abort();
  event_pump.abort();
  command_pump.abort();
  [[maybe_unused]] auto closed = service->shells().close_all();
  abort_local_tasks();
  cells->status_bar.clear_hint();
  local::chrome::clear_terminal_chrome();

  // End 12.
  if (outcome.index() == 0) {
    auto& [ec, output_result] = std::get<0>(outcome);
    if (!ec && !output_result) result = base::fail("relay output task panicked");
    else if (!ec && !*output_result) result = std::move(*output_result);
  } else {
    output_task.abort();
  }
  if (!status) result = std::unexpected(std::move(status).error().context("child process wait failed"));

  // End 13: the keyboard thread waits on its stop pipe beside standard input, so it ends
  // here and the next session (or the launcher) gets standard input to itself.
  keyboard.stop_and_join();
  channels->close();
  std::vector<const AbortableTask*> aborted{&input_task, &event_pump, &command_pump,
                                           &sigwinch,    &refresh,    &output_task};
  auto ending = wait_until_ended(std::move(aborted), std::chrono::milliseconds(1000));
  co_await std::move(ending);
  co_return result;
}

}  // namespace velomink::relay::session
