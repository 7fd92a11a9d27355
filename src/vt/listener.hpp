#pragma once
// What the parser reports. The parser knows nothing of screens: it splits bytes into actions and
// hands each to a Listener. Every action has an empty default, so a listener implements only
// what it cares about.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "vt/params.hpp"

namespace velomink::vt {

// The `;`-separated fields of an OSC string, as views into the parser's buffer (valid only
// during the call).
class OscFields {
 public:
  static constexpr std::size_t kMaxFields = 16;

  [[nodiscard]] std::size_t size() const { return count_; }
  [[nodiscard]] std::string_view operator[](std::size_t i) const {
    return {data_ + bounds_[i], static_cast<std::size_t>(bounds_[i + 1] - bounds_[i])};
  }

 private:
  friend class Parser;
  const char* data_ = nullptr;
  std::array<std::uint32_t, kMaxFields + 1> bounds_{};
  std::size_t count_ = 0;
};

// Intermediate bytes of an ESC, CSI or DCS sequence (at most 2 are kept). For CSI and DCS a
// private marker (`<`, `=`, `>`, `?`) comes first.
using Intermediates = std::span<const std::uint8_t>;

class Listener {
 public:
  virtual ~Listener() = default;

  // One printable character (anything that is not a C0 or C1 control; U+FFFD stands for
  // ill-formed UTF-8).
  virtual void print(char32_t /*c*/) {}
  // A run of printable ASCII (0x20-0x7E); the same as print() of each byte in turn.
  virtual void print_ascii(std::string_view run) {
    for (const char ch : run) print(static_cast<unsigned char>(ch));
  }
  // A C0 control (0x00-0x1F) or C1 control (0x80-0x9F).
  virtual void execute(std::uint8_t /*control*/) {}
  virtual void csi_dispatch(const Params& /*params*/, Intermediates /*intermediates*/,
                            std::uint8_t /*final_byte*/) {}
  // A CSI sequence ending in `m` without intermediates whose parameters are only digits and
  // `;`, when it arrived whole in one feed (the commonest sequence of program output): its
  // values as a plain list, read in the same pass that found its end. They are what Params
  // would hold (at most Params::kMaxValues, each saturated at 65535, an empty field 0, none for
  // `CSI m`). The default builds that Params and calls csi_dispatch(), so a listener that does
  // not take the list sees exactly what the state machine would have reported.
  virtual void sgr_dispatch(std::span<const std::uint16_t> values);
  virtual void esc_dispatch(Intermediates /*intermediates*/, std::uint8_t /*final_byte*/) {}
  virtual void osc_dispatch(const OscFields& /*fields*/) {}
  virtual void dcs_hook(const Params& /*params*/, Intermediates /*intermediates*/,
                        std::uint8_t /*final_byte*/) {}
  // Data of a DCS string, in pieces of any size.
  virtual void dcs_put(std::span<const std::uint8_t> /*data*/) {}
  virtual void dcs_unhook() {}
};

}  // namespace velomink::vt
