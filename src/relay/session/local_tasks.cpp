/*
 * Runs two coroutine loops around the local terminal, one woken by SIGWINCH and one by a sleep.
 * The signal loop calls apply_local_window_size(), which compares the window with the stored PTY
 * size, stores a new one and asks the output task for the resize. The refresh loop draws the title
 * for the current mode and then sleeps. Both turn off cancellation exceptions and end by
 * returning.
 */
#include "relay/session/local_tasks.hpp"

#include <csignal>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

#include "relay/log/log.hpp"
#include "relay/runtime/async.hpp"

// g++ 12 reports Asio's own coroutine-frame allocator pair as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace velomink::relay::session {

namespace asio = boost::asio;
using local::work_mode::WorkMode;

namespace {
// A failed wait comes back as an error code in the tuple instead of an exception, which lets the
// loop end with a plain return.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
}  // namespace

bool apply_local_window_size(PtyCells& cells, SessionChannels& channels,
                             pty::WinSize raw_initial_size) {
  if (local::work_mode::current_pty_work_mode(cells.work_mode) != WorkMode::Local) return false;
  const auto& out = cells.status_bar.output();
  const auto window = out.local_size ? out.local_size() : std::nullopt;
  const pty::WinSize size = local::work_mode::local_mode_pty_size(window, raw_initial_size);
  // Many signals bring no new size: with 80x24 stored, an 80x24 window stops here, while 100x24
  // goes on to a request.
  if (cells.pty_cols.load() == size.cols && cells.pty_rows.load() == size.rows) return false;
  logging::log_info(fmt::format(
      "size: local terminal resized in LocalMode; applied PTY resize to {}x{} (cols x rows)",
      size.cols, size.rows));
  cells.pty_cols.store(size.cols);
  cells.pty_rows.store(size.rows);
  return send_control(channels.control_requests,
                      TerminalV2Control{TerminalV2Control::LocalResize{size}});
}

runtime::Task<void> sigwinch_task(std::shared_ptr<PtyCells> cells,
                                  std::shared_ptr<SessionChannels> channels,
                                  pty::WinSize raw_initial_size) {
  // By default a cancelled coroutine throws at its next co_await; with that off, the loop has to
  // check for cancellation itself after each wake.
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code added;
  signals.add(SIGWINCH, added);
  if (added) {
    logging::log_warn("failed to install SIGWINCH handler: " + added.message());
    co_return;
  }
  while (true) {
    auto [ec, signal] = co_await signals.async_wait(kNoThrow);
    if (ec) co_return;  // aborted at the session's end
    (void)signal;
    // An abort that came once this signal had been caught cancelled nothing: it is seen here.
    const bool stop = co_await runtime::cancelled();
    if (stop) co_return;
    apply_local_window_size(*cells, *channels, raw_initial_size);
  }
}

runtime::Task<void> status_bar_refresh_task(std::shared_ptr<PtyCells> cells,
                                            pty::WinSize raw_initial_size,
                                            const runtime::Sleeper& sleeper) {
  co_await asio::this_coro::throw_if_cancelled(false);
  while (true) {
    const WorkMode mode = local::work_mode::current_pty_work_mode(cells->work_mode);
    local::chrome::render_terminal_chrome_for_status_bar(mode, cells->status_bar, raw_initial_size,
                                                         cells->title_context);
    const bool slept = co_await sleeper.sleep(kStatusBarRefreshInterval);
    // An unfinished sleep ends the task without drawing the title once more.
    if (!slept) co_return;
  }
}

}  // namespace velomink::relay::session
