#pragma once
// A DEC/ANSI escape-sequence parser (the classic VT500 state machine) for a UTF-8 stream.
//
// - Ground state: runs of printable ASCII go out as print_ascii(); other text is decoded as
//   UTF-8; C0 and C1 controls are executed, ill-formed UTF-8 prints U+FFFD (a lone byte
//   0x80-0x9F executes as that C1 control); an unfinished character waits for the next feed.
// - C0 controls inside ESC, CSI and DCS headers are executed without ending the sequence; CAN and
//   SUB abort any sequence (and are executed); ESC starts a new one from anywhere.
// - CSI and DCS keep at most 32 parameter values and 2 intermediates (a private marker first);
//   a sequence with more is still dispatched with what was kept.
// - OSC ends at BEL, ESC (the start of ST), CAN or SUB; other C0 controls inside are ignored. At
//   most 64 KiB of field text and 16 fields are kept; further bytes are consumed.
// - DCS data is passed through; SOS, PM and APC strings are skipped.
// - A byte 0x80-0xFF inside an ESC sequence is ignored, inside a CSI or DCS header it makes the
//   sequence malformed (consumed without dispatch); in OSC and DCS data it is data.
//
// All state (an unfinished sequence, a partial character) lives here and carries over between
// feeds: splitting the input differently never changes the actions. No allocation per byte.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vt/listener.hpp"
#include "vt/params.hpp"
#include "vt/utf8.hpp"

namespace velomink::vt {

enum class State : std::uint8_t {
  ground,
  escape,
  escape_intermediate,
  csi_entry,
  csi_param,
  csi_intermediate,
  csi_ignore,
  dcs_entry,
  dcs_param,
  dcs_intermediate,
  dcs_passthrough,
  dcs_ignore,
  osc_string,
  sos_pm_apc_string,
};
inline constexpr std::size_t kStateCount = 14;

class Parser {
 public:
  static constexpr std::size_t kMaxOscBytes = 64 * 1024;
  static constexpr std::size_t kMaxIntermediates = 2;

  void feed(std::span<const std::uint8_t> bytes, Listener& listener);

  [[nodiscard]] State state() const { return state_; }
  // True when a partial UTF-8 character waits for its next bytes.
  [[nodiscard]] bool utf8_pending() const { return utf8_.pending(); }

 private:
  const std::uint8_t* ground(const std::uint8_t* p, const std::uint8_t* end, Listener& l);
  const std::uint8_t* utf8(const std::uint8_t* p, const std::uint8_t* end, Listener& l);
  const std::uint8_t* csi_whole(const std::uint8_t* p, const std::uint8_t* end, Listener& l);
  const std::uint8_t* sequence(const std::uint8_t* p, const std::uint8_t* end, Listener& l);
  const std::uint8_t* osc_run(const std::uint8_t* p, const std::uint8_t* end);
  const std::uint8_t* dcs_run(const std::uint8_t* p, const std::uint8_t* end, Listener& l);
  void emit_char(char32_t c, Listener& l);
  void leave(Listener& l);
  void enter(State next, Listener& l);
  void collect(std::uint8_t b);
  void osc_separator();
  void osc_dispatch(Listener& l);
  [[nodiscard]] Intermediates intermediates() const { return {inter_.data(), inter_len_}; }

  State state_ = State::ground;
  Utf8Decoder utf8_;
  Params params_;
  std::array<std::uint8_t, kMaxIntermediates> inter_{};
  std::uint8_t inter_len_ = 0;
  std::uint8_t dcs_final_ = 0;
  // OSC: field text without separators; field i spans osc_bounds_[i] .. osc_bounds_[i + 1].
  std::vector<char> osc_buf_;
  std::array<std::uint32_t, OscFields::kMaxFields + 1> osc_bounds_{};
  std::size_t osc_fields_ = 0;  // fields closed by a separator so far
};

}  // namespace velomink::vt
