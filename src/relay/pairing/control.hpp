#pragma once
// Pairing control keys (Esc: back to the relay address, Ctrl-C: back to the tool list) read
// in raw mode while a pairing waits, the "cancelled by user" test, and the remote-size report
// a desktop GUI host in pipe mode reads from standard output.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "pty/raw_mode.hpp"

namespace velomink::relay::pairing {

inline constexpr std::string_view kCancelledByUser = "cancelled by user";
// One poll of next_pairing_control_action.
inline constexpr std::chrono::milliseconds kPairingControlPollWait{50};

enum class PairingControlAction : std::uint8_t { EditRelay, ReturnToTools };

// Raw mode on standard input for its lifetime when standard input is a terminal (inactive
// otherwise); on destruction the saved attributes come back and focus reporting is switched
// off in every case.
class PairingControlModeGuard {
 public:
  PairingControlModeGuard();
  ~PairingControlModeGuard();
  PairingControlModeGuard(const PairingControlModeGuard&) = delete;
  PairingControlModeGuard& operator=(const PairingControlModeGuard&) = delete;
  [[nodiscard]] bool active() const { return raw_.has_value(); }

 private:
  std::optional<pty::RawModeGuard> raw_;
};

// The action of one read of terminal input, if any: a lone ESC, or a key report of Esc
// (CSI 27 u), is EditRelay; 0x03, or CSI 99/67 u with Control, is ReturnToTools. Release and
// repeat reports, other keys and other sequences give nothing.
std::optional<PairingControlAction> decode_pairing_control_input(base::ByteView input);

// Waits up to `wait` for input on standard input, reads it and decodes it. Errors:
// "failed to poll pairing control input" / "failed to read pairing control input".
base::Result<std::optional<PairingControlAction>> poll_pairing_control_action(
    std::chrono::milliseconds wait);

// Polls in 50 ms steps until an action, an error, or `interrupted()` (the Ctrl-C signal)
// returns true, which gives ReturnToTools like the key. Blocking: run it on the blocking pool.
base::Result<PairingControlAction> next_pairing_control_action_blocking(
    const std::function<bool()>& interrupted);
// The launcher's wait after a failed preparation: a PairingControlModeGuard around
// next_pairing_control_action_blocking.
base::Result<PairingControlAction> wait_pairing_control_blocking(
    const std::function<bool()>& interrupted);

// Whether a message of the chain is exactly "cancelled by user".
bool is_cancelled_by_user(const base::Error& error);

// VELOMINK_GUI_BRIDGE is "1" or "pipe" (ASCII case-insensitive).
bool gui_bridge_pipe_mode();
// ESC "]9780;" cols ";" rows BEL
std::string remote_size_osc(std::uint16_t cols, std::uint16_t rows);
// Writes remote_size_osc to standard output under the standard-output lock and flushes;
// errors ignored.
void write_remote_size_osc(std::uint16_t cols, std::uint16_t rows);
// write_remote_size_osc only in GUI pipe mode and when both numbers are non-zero.
void emit_remote_size_for_gui(std::uint16_t cols, std::uint16_t rows);

}  // namespace velomink::relay::pairing
