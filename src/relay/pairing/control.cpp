/*
 * Turns raw bytes from standard input into at most one pairing action per read. The poll function
 * waits and reads once, the decoder walks the bytes, and the blocking loop repeats this until an
 * action, an error or the interrupt test ends it. Only wait_pairing_control_blocking enters raw
 * mode itself; the other functions leave that to their caller. No bytes are carried from one read
 * to the next.
 */
#include "relay/pairing/control.hpp"

#include "gui_bridge/env.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "cli/stdio.hpp"
#include "relay/local/term_mode.hpp"

namespace velomink::relay::pairing {
namespace {

base::Error os_error(int err) {
  return base::Error(std::strerror(err));
}

struct KeyReport {
  std::uint32_t code = 0;
  std::uint32_t modifiers = 1;  // 1 + bit field, as the keyboard protocol sends it
  std::uint32_t event = 1;      // 1 press, 2 repeat, 3 release
};

// "code[:alternates];modifiers[:event]" of a CSI ... u key report.
std::optional<KeyReport> parse_key_report(std::string_view params) {
  KeyReport r;
  const auto number = [](std::string_view s) -> std::optional<std::uint32_t> {
    // At most nine digits keep the value within 999999999, so the 32-bit sum below cannot
    // overflow.
    if (s.empty() || s.size() > 9) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return v;
  };
  const std::size_t semi = params.find(';');
  const std::string_view key = params.substr(0, semi);
  // Alternates after the colon are cut off: "99:67;5:1" gives code 99, modifiers 5, event 1.
  auto code = number(key.substr(0, key.find(':')));
  if (!code) return std::nullopt;
  r.code = *code;
  if (semi != std::string_view::npos) {
    std::string_view mods = params.substr(semi + 1);
    mods = mods.substr(0, mods.find(';'));
    const std::size_t colon = mods.find(':');
    // An empty or malformed field keeps its default, so "27;" still reads as a plain press; only a
    // bad code rejects the report.
    if (auto m = number(mods.substr(0, colon))) r.modifiers = *m;
    if (colon != std::string_view::npos) {
      if (auto e = number(mods.substr(colon + 1))) r.event = *e;
    }
  }
  return r;
}

std::optional<PairingControlAction> key_report_action(const KeyReport& r) {
  if (r.event != 1) return std::nullopt;  // repeats and releases never act
  // The lower bound keeps the subtraction from wrapping at 0. Modifiers 5 give 4, which is
  // Control; 6 give 5, Control with another modifier, which also passes.
  const bool ctrl = r.modifiers >= 1 && ((r.modifiers - 1) & 4U) != 0;
  if (r.code == 27) return PairingControlAction::EditRelay;
  if ((r.code == 'c' || r.code == 'C') && ctrl) return PairingControlAction::ReturnToTools;
  return std::nullopt;
}

}  // namespace

PairingControlModeGuard::PairingControlModeGuard() {
  // Input that is not a terminal (or one whose modes cannot be set) is left as it is.
  if (auto raw = pty::RawModeGuard::enter(STDIN_FILENO)) raw_.emplace(std::move(*raw));
}

PairingControlModeGuard::~PairingControlModeGuard() {
  // Reset by hand because the member would otherwise be destroyed after this body, and so after
  // focus reporting is switched off.
  raw_.reset();
  local::term_mode::disable_focus_reporting();
}

std::optional<PairingControlAction> decode_pairing_control_input(base::ByteView in) {
  std::size_t i = 0;
  while (i < in.size()) {
    const std::uint8_t b = in[i];
    if (b == 0x03) return PairingControlAction::ReturnToTools;
    if (b != 0x1b) {
      ++i;
      continue;
    }
    // ESC counts as the key only when it is the last byte of the read: "a" then ESC acts, ESC then
    // "a" is skipped as a pair.
    if (i + 1 == in.size()) return PairingControlAction::EditRelay;  // a lone ESC is the key
    const std::uint8_t next = in[i + 1];
    if (next == '[') {
      // Scans for the final byte, 0x40 to 0x7E. In ESC [ 9 9 ; 5 u, j stops at 6 and the
      // parameters are the four bytes "99;5", which give ReturnToTools.
      std::size_t j = i + 2;
      while (j < in.size() && !(in[j] >= 0x40 && in[j] <= 0x7E)) ++j;
      if (j >= in.size()) return std::nullopt;  // an unfinished sequence is no key
      if (in[j] == 'u') {
        const std::string_view params(reinterpret_cast<const char*>(in.data() + i + 2), j - i - 2);
        if (auto r = parse_key_report(params))
          if (auto a = key_report_action(*r)) return a;
      }
      i = j + 1;
    } else if (next == 'O') {
      // May step past the end of the input; the loop condition then ends the walk.
      i += 3;  // SS3 and its one final byte (F1-F4, keypad)
    } else {
      i += 2;  // Alt with a key, or ESC ESC
    }
  }
  return std::nullopt;
}

base::Result<std::optional<PairingControlAction>> poll_pairing_control_action(
    std::chrono::milliseconds wait) {
  using Out = std::optional<PairingControlAction>;
  pollfd pfd{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
  const int ready = ::poll(&pfd, 1, static_cast<int>(wait.count()));
  if (ready < 0) {
    // A signal counts as no input, which lets the blocking loop get back to its interrupt test.
    if (errno == EINTR) return Out();
    return base::fail(os_error(errno).context("failed to poll pairing control input"));
  }
  if (ready == 0) return Out();
  // A hang-up goes on to the read, which delivers what is left or reports end of input.
  if ((pfd.revents & (POLLIN | POLLHUP)) == 0)
    return base::fail(
        base::Error("input is not readable").context("failed to poll pairing control input"));
  std::uint8_t buf[64];
  const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return Out();
    return base::fail(os_error(errno).context("failed to read pairing control input"));
  }
  // At end of input poll returns at once, so without this pause the blocking loop would spin.
  if (n == 0) {
    // End of input (not a terminal): no key will ever come; keep the caller's pace.
    std::this_thread::sleep_for(wait);
    return Out();
  }
  return decode_pairing_control_input(base::ByteView(buf, static_cast<std::size_t>(n)));
}

base::Result<PairingControlAction> next_pairing_control_action_blocking(
    const std::function<bool()>& interrupted) {
  for (;;) {
    // Tested before each poll, so an interrupt is noticed after about one poll wait at most. An
    // empty function means no interrupt source.
    if (interrupted && interrupted()) return PairingControlAction::ReturnToTools;
    auto polled = VM_TRY(poll_pairing_control_action(kPairingControlPollWait));
    if (polled) return *polled;
  }
}

base::Result<PairingControlAction> wait_pairing_control_blocking(
    const std::function<bool()>& interrupted) {
  PairingControlModeGuard guard;
  return next_pairing_control_action_blocking(interrupted);
}

bool is_cancelled_by_user(const base::Error& error) {
  // Looks through the whole chain, so context added around the cancellation does not hide it; the
  // message must match exactly.
  for (const auto& m : error.chain())
    if (m == kCancelledByUser) return true;
  return false;
}

bool gui_bridge_pipe_mode() {
  // The qualifier is needed: an unqualified call would find this function and recurse.
  return gui_bridge::gui_bridge_pipe_mode();
}

std::string remote_size_osc(std::uint16_t cols, std::uint16_t rows) {
  // For 80 columns and 24 rows: ESC, "]9780;80;24", BEL.
  return "\x1b]9780;" + std::to_string(cols) + ";" + std::to_string(rows) + "\x07";
}

void write_remote_size_osc(std::uint16_t cols, std::uint16_t rows) {
  [[maybe_unused]] auto written = cli::stdio::print_out(remote_size_osc(cols, rows));
}

void emit_remote_size_for_gui(std::uint16_t cols, std::uint16_t rows) {
  if (cols == 0 || rows == 0 || !gui_bridge_pipe_mode()) return;
  write_remote_size_osc(cols, rows);
}

}  // namespace velomink::relay::pairing
