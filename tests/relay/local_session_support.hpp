#pragma once
// A session's PTY-side cells over a real pseudo-terminal whose slave side the test reads (raw,
// so keys arrive as written), a window title and local window the test controls, and the
// control requests the output task would receive.

#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/clock.hpp"
#include "relay/session/state.hpp"

namespace velomink::relay::session::test {

using namespace std::chrono_literals;

class ManualClock final : public base::Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override {
    std::lock_guard lock(mutex_);
    ++reads_;
    return now_;
  }
  // How often the time has been read: a thread that stamps what it read with the time has read
  // it once the count has moved.
  std::size_t reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  // Waits until the time has been read more than `reads` times; the ceiling only bounds a hang.
  bool read_since(std::size_t reads) const {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (this->reads() <= reads) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  std::int64_t unix_ms() const override { return 0; }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::size_t reads_ = 0;
  std::chrono::steady_clock::time_point now_{std::chrono::steady_clock::now()};
};

struct LocalSession {
  explicit LocalSession(std::string kind = "shell", pty::ChildKiller killer = {},
                        pty::WinSize size = {24, 80, 0, 0}) {
    auto pair = pty::open_pty(size);
    EXPECT_TRUE(pair.has_value());
    termios t{};
    ::tcgetattr(pair->slave.fd(), &t);
    ::cfmakeraw(&t);
    ::tcsetattr(pair->slave.fd(), TCSANOW, &t);
    slave.emplace(std::move(pair->slave));
    auto writer = pair->master.take_writer();
    EXPECT_TRUE(writer.has_value());
    PtyCellsInit init{
        std::move(*writer), std::move(pair->master),      std::move(killer), kind, {}, size.cols,
        size.rows,          local::chrome::ChromeOutput{}};
    init.title_context.tool_name = kind;
    init.chrome_output.write = [this](std::string_view s) {
      std::lock_guard lock(mutex);
      written += s;
    };
    init.chrome_output.local_size = [this] {
      std::lock_guard lock(mutex);
      return window;
    };
    init.chrome_output.language = [] { return cli::i18n::CliLanguage::English; };
    cells = make_pty_cells(std::move(init));
  }

  void set_window(std::optional<pty::WinSize> w) {
    std::lock_guard lock(mutex);
    window = w;
  }
  std::string output() {
    std::lock_guard lock(mutex);
    return written;
  }
  local::work_mode::PtyWorkMode work_mode() {
    std::lock_guard lock(cells->work_mode.mutex);
    return cells->work_mode.value;
  }
  void set_work_mode(local::work_mode::PtyWorkMode m) {
    std::lock_guard lock(cells->work_mode.mutex);
    cells->work_mode.value = m;
  }

  // The control requests queued so far (taken off the queue).
  std::vector<TerminalV2Control> take_controls() {
    std::vector<TerminalV2Control> out;
    while (channels->control_requests.try_receive(
        [&](boost::system::error_code, TerminalV2Control c) { out.push_back(std::move(c)); })) {
    }
    return out;
  }
  // Waits until `n` control requests have come (in all, since the last call).
  std::vector<TerminalV2Control> wait_controls(
      std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::vector<TerminalV2Control> out;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
      for (auto& c : take_controls()) out.push_back(std::move(c));
      if (out.size() < n) std::this_thread::sleep_for(2ms);
    }
    return out;
  }
  std::size_t take_reconnects() {
    std::size_t n = 0;
    while (channels->reconnect_signals.try_receive([&](boost::system::error_code) { ++n; })) {
    }
    return n;
  }
  // The reconnect signal is posted to its channel, so it may land just after the controls.
  std::size_t wait_reconnects(std::size_t n) {
    std::size_t got = 0;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (got < n && std::chrono::steady_clock::now() < until) {
      got += take_reconnects();
      if (got < n) std::this_thread::sleep_for(2ms);
    }
    return got + take_reconnects();
  }

  // What reached the child's side until `expected` is there (or `limit` passed).
  std::string child_reads(std::string_view expected, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (received.find(expected) == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      pollfd p{slave->fd(), POLLIN, 0};
      if (::poll(&p, 1, 5) == 1) {
        char buf[4096];
        const auto n = ::read(slave->fd(), buf, sizeof buf);
        if (n > 0) received.append(buf, static_cast<std::size_t>(n));
      }
    }
    return received;
  }

  boost::asio::io_context io;
  std::shared_ptr<SessionChannels> channels = make_session_channels(io.get_executor());
  std::optional<pty::PtySlave> slave;
  std::shared_ptr<PtyCells> cells;
  std::mutex mutex;
  std::string written;
  std::optional<pty::WinSize> window;
  std::string received;
};

}  // namespace velomink::relay::session::test
