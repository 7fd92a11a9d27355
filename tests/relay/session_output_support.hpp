#pragma once
// The output task's test fixture: the session's shared cells over a real pseudo-terminal pair
// (so resizes can be read back), a transport that records what it is given, writers that only
// stand for an identity, and the app's side of the sealing.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/frame.hpp"
#include "pty/pty.hpp"
#include "relay/secure/secure_session.hpp"
#include "relay/session/output_core.hpp"
#include "relay/session/state.hpp"

namespace velomink::relay::session::test {

inline crypto::SessionKeys test_keys() {
  crypto::SessionKeys keys;
  keys.keys[0].fill(0x5a);
  keys.keys[1].fill(0xa5);
  return keys;
}

// Records sends (per writer) and closes; a send fails while `fail` is set.
class RecordingTransport final : public OutputTransport {
 public:
  struct Sent {
    const void* writer;
    base::Bytes frame;
  };
  runtime::Task<base::Status> send(const transport::RelayWriter& writer,
                                   base::Bytes frame) override {
    std::lock_guard lock(mutex_);
    if (fail)
      co_return std::unexpected(base::Error("broken pipe").context("WebSocket send failed"));
    sent_.push_back(Sent{writer.connection().get(), std::move(frame)});
    co_return base::Status{};
  }
  void close(const transport::RelayWriter& writer) override {
    std::lock_guard lock(mutex_);
    closed_.push_back(writer.connection().get());
  }
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<const void*> closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t unsent_bytes(const transport::RelayWriter&) const override { return unsent; }
  std::atomic<bool> fail{false};
  std::atomic<std::size_t> unsent{0};  // what the connection says is still on its way

 private:
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
  std::vector<const void*> closed_;
};

// A writer that stands for the connection `tag`; only RecordingTransport ever sees it.
inline transport::RelayWriter tagged_writer(int& tag) {
  auto* p = reinterpret_cast<transport::WsConnection*>(&tag);
  return transport::RelayWriter(
      std::shared_ptr<transport::WsConnection>(p, [](transport::WsConnection*) {}));
}

// The shared cells of one session over a fresh PTY pair; status-bar titles are collected.
struct SessionCells {
  explicit SessionCells(std::uint16_t cols = 40, std::uint16_t rows = 8,
                        const std::string& room = "room",
                        const crypto::SessionKeys& keys = test_keys()) {
    auto pair = pty::open_pty(pty::WinSize{rows, cols, 0, 0});
    EXPECT_TRUE(pair.has_value());
    slave = std::make_unique<pty::PtySlave>(std::move(pair->slave));
    auto writer = pair->master.take_writer();
    EXPECT_TRUE(writer.has_value());
    PtyCellsInit init{std::move(*writer),
                      std::move(pair->master),
                      pty::ChildKiller{},
                      "shell",
                      {},
                      cols,
                      rows,
                      local::chrome::ChromeOutput{}};
    init.chrome_output.write = [this](std::string_view s) {
      std::lock_guard lock(titles_mutex);
      titles += s;
    };
    secure = make_secure_cells(room, keys);
    pty = make_pty_cells(std::move(init));
  }
  [[nodiscard]] pty::WinSize pty_size() {
    return pty->pty_master.with([](std::optional<pty::PtyMaster>& m) {
      return m ? m->size().value_or(pty::WinSize{}) : pty::WinSize{};
    });
  }
  void set_resumed(bool on) {
    secure->resume_gate.with([on](AppResumeGate& g) { g.resumed = on; });
  }
  [[nodiscard]] bool resumed() const {
    return secure->resume_gate.with([](const AppResumeGate& g) { return g.resumed; });
  }
  void set_work_mode(local::work_mode::WorkMode mode) {
    std::lock_guard lock(pty->work_mode.mutex);
    pty->work_mode.value.mode = mode;
  }
  std::string title_text() {
    std::lock_guard lock(titles_mutex);
    return titles;
  }

  std::unique_ptr<pty::PtySlave> slave;
  std::shared_ptr<SecureCells> secure;
  std::shared_ptr<PtyCells> pty;
  std::mutex titles_mutex;
  std::string titles;
};

// The app's side: opens cli_to_app frames in order.
class AppOpener {
 public:
  AppOpener() : session_("room", test_keys(), protocol::Role::App) {}
  protocol::PlainMsg open(const base::Bytes& bytes) {
    auto frame = protocol::decode_frame(bytes);
    EXPECT_TRUE(frame.has_value());
    if (!frame) return {};
    if (const auto* data = std::get_if<protocol::OuterFrame::Data>(&frame->value))
      last_seq = data->seq;
    auto msg = session_.decode(*frame);
    EXPECT_TRUE(msg.has_value() && msg->has_value()) << (msg ? "dropped" : msg.error().one_line());
    return msg && *msg ? std::move(**msg) : protocol::PlainMsg{};
  }
  std::uint64_t last_seq = 0;

 private:
  secure::SecureSession session_;
};

inline std::vector<protocol::PlainMsgKind> kinds_of(const std::vector<protocol::PlainMsg>& batch) {
  std::vector<protocol::PlainMsgKind> out;
  for (const auto& m : batch) out.push_back(m.kind());
  return out;
}

inline base::Bytes text_bytes(std::string_view s) {
  return base::Bytes(s.begin(), s.end());
}

}  // namespace velomink::relay::session::test
