/*
 * Puts both ends of one encrypted session in a single process, so a test can feed messages to the
 * input side and look at their effects. The constructor derives the keys from the app's join,
 * opens the PTY and makes the cells and channels; context() then hands these to the input task,
 * with callbacks that record into the fixture. Messages go in through sealed() and WritingHandler,
 * and come out on the PTY's slave side, in the channels or in the recorders. The context and the
 * cells point back into the fixture, so it must outlive the handler.
 */
#pragma once
// Shared by the input-side session tests: the cells and channels of one session, a real
// pseudo-terminal whose slave side shows what the input task wrote, the app's own sealing
// state, and recorders for every way out of the task (log, GUI reports, kicks, title bytes).

#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/session_kind.hpp"
#include "protocol/frame.hpp"
#include "protocol/plain_msg.hpp"
#include "relay/pairing/material.hpp"
#include "relay/runtime/async.hpp"
#include "relay/secure/secure.hpp"
#include "relay/secure/secure_session.hpp"
#include "relay/session/input_task.hpp"
#include "relay/session/state.hpp"
#include "support/test_app.hpp"

namespace velomink::relay::session::testing {

using protocol::OuterFrame;
using protocol::PlainMsg;
using namespace std::chrono_literals;

inline constexpr std::string_view kRoom = "Ab-_0123456789xZ";
// 1 MiB (2^20 bytes). It bounds what sealed() may encode, and the frame tests use it as the
// largest size that is still decoded.
inline constexpr std::size_t kFrameLimit = 1'048'576;

// Gives equal material on each call. The fixture calls it once for the app and again for the
// handshake, and the two sides must hold the same token to agree on keys.
inline pairing::PairingMaterial session_material() {
  pairing::PairingMaterial m;
  m.relay = "http://127.0.0.1:1";
  m.room_id = std::string(kRoom);
  for (std::size_t i = 0; i < m.pairing_token.size(); ++i)
    m.pairing_token[i] = static_cast<std::uint8_t>(i + 3);
  m.kind = "shell";
  return m;
}

// The relay's announcement of an app's join.
inline OuterFrame peer_joined_of(const test_support::TestApp& app) {
  // std::get throws if the app's frame is not a join, which ends the test at once. The
  // announcement carries the join's own key, proof and salt, since the handshake derives the
  // session keys from them.
  const auto join = std::get<OuterFrame::Join>(app.join_frame().value);
  return OuterFrame{OuterFrame::PeerJoined{join.role, join.device_pubkey, join.pairing_token_proof,
                                           join.connection_salt}};
}

// A decode failure is recorded, and a Ping is returned in place of the frame so that the caller
// still has a valid value.
inline OuterFrame decoded(const base::Bytes& wire) {
  auto f = protocol::decode_frame(wire);
  EXPECT_TRUE(f);
  return f.value_or(OuterFrame{OuterFrame::Ping{}});
}

struct LogLine {
  std::string level;
  std::string text;
};

// One session's state, as the driver would make it, around a real PTY pair.
class SessionFixture {
 public:
  // The app is declared before the handshake and so is built first; the body then needs both to
  // derive the keys.
  explicit SessionFixture(std::string kind = "shell")
      : kind(std::move(kind)),
        app(session_material()),
        handshake(std::make_shared<const secure::CliSecureHandshake>(
            std::string(kRoom), session_material().token_bytes(), crypto::KeyPair::generate(),
            crypto::Bytes32{9, 9, 9})) {
    // The result has two layers: an error, or a success that may still hold no keys. Both must be
    // present before the double dereference below.
    auto derived = handshake->accept_peer_joined(peer_joined_of(app));
    EXPECT_TRUE(derived && derived->has_value());
    keys = derived && derived->has_value() ? **derived : crypto::SessionKeys{};
    app_sender.emplace(std::string(kRoom), keys, protocol::Role::App);

    // WinSize takes rows first, so this is 80 columns by 24 rows. PtyCellsInit below is given the
    // same size as 80, then 24.
    auto pair = pty::open_pty(pty::WinSize{24, 80, 0, 0});
    EXPECT_TRUE(pair) << pair.error().one_line();
    // Raw mode makes the slave return exactly the bytes written to the master. In the default mode
    // the terminal would hold input back until a newline, echo it and turn some control bytes into
    // signals.
    termios t{};
    ::tcgetattr(pair->slave.fd(), &t);
    ::cfmakeraw(&t);
    ::tcsetattr(pair->slave.fd(), TCSANOW, &t);
    auto writer = pair->master.take_writer();
    EXPECT_TRUE(writer);

    // The constructor's parameter of the same name has been moved from, so the member is reached
    // through this. The writer was taken out of the master before the master itself is moved in
    // here.
    PtyCellsInit init{std::move(*writer),
                      std::move(pair->master),
                      pty::ChildKiller{},
                      this->kind,
                      local::chrome::TerminalChromeTitleContext{"proj", this->kind},
                      80,
                      24,
                      chrome_output()};
    slave.emplace(std::move(pair->slave));
    secure = make_secure_cells(std::string(kRoom), keys);
    cells = make_pty_cells(std::move(init));
    channels = make_session_channels(rt.io().get_executor());
  }

  // The tasks use this fixture's members: the runtime stops before they are destroyed.
  ~SessionFixture() {
    channels->close();
    rt.shutdown();
  }

  local::chrome::ChromeOutput chrome_output() {
    local::chrome::ChromeOutput out;
    out.write = [this](std::string_view bytes) {
      std::lock_guard lock(mutex);
      title_bytes += bytes;
    };
    // An empty size means no local window is known, and app sizes are then not capped by one.
    // Tests set local_size before they send a resize.
    out.local_size = [this]() -> std::optional<pty::WinSize> {
      std::lock_guard lock(mutex);
      return local_size;
    };
    out.language = [] { return cli::i18n::CliLanguage::English; };
    return out;
  }

  InputTaskContext context() {
    InputTaskContext ctx;
    ctx.room_id = std::string(kRoom);
    ctx.handshake = handshake;
    ctx.secure = secure;
    ctx.pty = cells;
    ctx.channels = channels;
    ctx.executor = rt.new_strand();
    ctx.session_kind = kind;
    // The switches come from the program's own rules for the kind, so a test picks wheel
    // rewriting, clearing or the resize kick by the kind it gives the fixture.
    const cli::SessionKindRules rules = cli::session_kind_rules(kind);
    ctx.wheel_rewrite = rules.wheel_rewrite;
    ctx.clear_on_clamp = rules.clear_on_clamp;
    ctx.resize_kick_allowed = rules.startup_resize_kick;
    // A made-up process id. The kick callback below just records it, so no process is touched, and
    // the tests look for this number in kicks.
    ctx.child_pid = 4242;
    ctx.session_started_at = started_at;
    ctx.sleeper = &sleeper;
    ctx.hooks.log = [this](std::string_view level, std::string_view text) {
      std::lock_guard lock(mutex);
      log.push_back({std::string(level), std::string(text)});
    };
    ctx.hooks.report_terminal_state = [this](std::string_view state) {
      std::lock_guard lock(mutex);
      states.emplace_back(state);
    };
    ctx.hooks.report_relay_error = [this](std::string_view message,
                                          std::optional<protocol::RelayErrorCode> code) {
      std::lock_guard lock(mutex);
      relay_errors.emplace_back(std::string(message), code);
    };
    ctx.hooks.emit_remote_size = [](std::uint16_t, std::uint16_t) {};
    ctx.hooks.schedule_resize_kick = [this](std::optional<std::uint32_t> pid,
                                            std::shared_ptr<SessionChannels>) {
      std::lock_guard lock(mutex);
      kicks.push_back(pid);
    };
    // Read at each call, unlike session_started_at, which is copied above. A test moves the
    // session's age by changing the now member.
    ctx.hooks.now = [this] {
      std::lock_guard lock(mutex);
      return now;
    };
    return ctx;
  }

  // A message sealed by the app under its next sequence number, as a relay data frame.
  base::Bytes sealed(const PlainMsg& msg) {
    // Each call uses up a frame sequence number, so messages should be handed over in the order
    // they were sealed.
    auto wire = app_sender->encode_wire(protocol::Direction::AppToCli, msg, kFrameLimit);
    EXPECT_TRUE(wire) << wire.error().one_line();
    return wire.value_or(base::Bytes{});
  }
  // The seq here numbers the input within its stream. It is separate from the frame sequence that
  // sealed() adds.
  static PlainMsg input(std::string stream, std::uint64_t seq, std::string_view bytes) {
    return PlainMsg{
        protocol::InputEventV2{std::move(stream), seq, base::Bytes(bytes.begin(), bytes.end())}};
  }

  // What the input task wrote into the PTY, read from the slave side until `expected` bytes
  // came or nothing more arrives for 100 ms.
  std::string pty_input(std::size_t expected = 0) {
    std::string out;
    for (;;) {
      pollfd p{slave->fd(), POLLIN, 0};
      // The wait is per poll: up to 2 s while bytes are still missing, then 100 ms more. That last
      // wait also catches surplus bytes, so a double write shows up in the result; with expected
      // at 0, finding nothing takes 100 ms.
      if (::poll(&p, 1, out.size() < expected ? 2000 : 100) <= 0) return out;
      char buf[4096];
      const ssize_t n = ::read(slave->fd(), buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::vector<PtyEvent> events() {
    std::vector<PtyEvent> out;
    // try_receive runs the handler at once when an event is ready and returns false when none is,
    // so this empties the channel without waiting. Tests also call it just to discard what is
    // queued.
    while (channels->pty_events.try_receive(
        [&](boost::system::error_code, PtyEvent e) { out.push_back(std::move(e)); })) {
    }
    return out;
  }
  std::vector<TerminalV2Control> controls() {
    std::vector<TerminalV2Control> out;
    while (channels->control_requests.try_receive(
        [&](boost::system::error_code, TerminalV2Control c) { out.push_back(std::move(c)); })) {
    }
    return out;
  }
  // The ready messages for the output task: those on pty_events, then the finished workspace
  // answers, which travel beside it.
  std::vector<PlainMsg> plain_events() {
    std::vector<PlainMsg> out;
    // Events of other kinds are taken off the channel here too and dropped.
    for (auto& e : events())
      if (auto* p = std::get_if<PtyEvent::Plain>(&e.value)) out.push_back(std::move(p->msg));
    while (channels->workspace_responses.try_receive(
        [&](boost::system::error_code, PtyEvent::Plain p) { out.push_back(std::move(p.msg)); })) {
    }
    return out;
  }
  bool reconnect_signalled() {
    // Reading clears the signals, so a call reports those raised since the previous call.
    return transport::drain_reconnect_signals(channels->reconnect_signals);
  }

  std::vector<std::string> lines(std::string_view level) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& l : log)
      if (l.level == level) out.push_back(l.text);
    return out;
  }
  bool logged(std::string_view level, std::string_view text) {
    // Compares the whole line, not a part of it. The lock is left to lines(), because the mutex
    // cannot be taken twice by one thread.
    const auto all = lines(level);
    return std::find(all.begin(), all.end(), text) != all.end();
  }

  // Declared first and so destroyed last: the channels are built on its executor.
  runtime::Runtime rt{2, 2};
  runtime::ScaledSleeper sleeper{1000};
  std::string kind;
  test_support::TestApp app;
  std::shared_ptr<const secure::CliSecureHandshake> handshake;
  crypto::SessionKeys keys{};
  std::optional<secure::SecureSession> app_sender;
  std::optional<pty::PtySlave> slave;
  std::shared_ptr<SecureCells> secure;
  std::shared_ptr<PtyCells> cells;
  std::shared_ptr<SessionChannels> channels;

  std::mutex mutex;
  std::vector<LogLine> log;
  std::vector<std::string> states;
  std::vector<std::pair<std::string, std::optional<protocol::RelayErrorCode>>> relay_errors;
  std::vector<std::optional<std::uint32_t>> kicks;
  std::string title_bytes;
  std::optional<pty::WinSize> local_size;
  // A fixed point instead of the real clock, so the age of the session is exact. With now equal to
  // it, a session is 0 s old by default.
  std::chrono::steady_clock::time_point started_at =
      std::chrono::steady_clock::time_point{} + 1000s;
  std::chrono::steady_clock::time_point now = started_at;
};

// The handler with the input loop's part played: the app input a verdict carries is in the PTY
// before the test looks at it.
class WritingHandler {
 public:
  // Keeps a reference to the context, so it must be a named object that outlives the handler; a
  // temporary from context() would dangle.
  explicit WritingHandler(const InputTaskContext& ctx) : ctx_(ctx), handler_(ctx) {}
  FrameVerdict on_binary(base::ByteView message) { return written(handler_.on_binary(message)); }
  FrameVerdict on_frame(const protocol::OuterFrame& frame) {
    return written(handler_.on_frame(frame));
  }
  [[nodiscard]] const protocol::InputDedupe& dedupe() const { return handler_.dedupe(); }
  [[nodiscard]] std::uint32_t decode_errors() const { return handler_.decode_errors(); }

 private:
  FrameVerdict written(FrameVerdict verdict) {
    // The write finishes before the verdict is returned, and the verdict is passed on unchanged,
    // so a test can check the bytes and the acknowledgement together.
    if (verdict.pty_input) {
      auto status = ctx_.pty->pty_writer.with(
          [&](pty::PtyWriter& w) { return w.write_all(*verdict.pty_input); });
      EXPECT_TRUE(status) << (status ? "" : status.error().one_line());
    }
    return verdict;
  }

  const InputTaskContext& ctx_;
  InputFrameHandler handler_;
};

}  // namespace velomink::relay::session::testing
