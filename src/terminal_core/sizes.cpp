/*
 * Measures operations and snapshots by running their encoders against a counter. Lengths that do
 * not depend on the arguments are taken once, on first use, and kept.
 */
#include "terminal_core/sizes.hpp"

#include "protocol/terminal/codec.hpp"
#include "protocol/terminal/encoded_len.hpp"
#include "protocol/terminal/wire.hpp"
#include "terminal_core/limits.hpp"

namespace velomink::terminal_core {

namespace mp = protocol::msgpack;

std::size_t patch_op_encoded_len(const protocol::PatchOp& op) {
  return mp::encoded_len(op);
}

std::size_t empty_append_scrollback_len() {
  static const std::size_t n =
      patch_op_encoded_len(protocol::PatchOp{protocol::PatchOp::AppendScrollback{}});
  return n;
}

std::size_t replace_row_op_len(std::uint16_t row, std::size_t line_len) {
  // The line is a field value inside the operation: the operation with an empty line, less
  // that line, plus this one.
  static const std::size_t empty_line =
      protocol::terminal_row_v2_encoded_len(protocol::TerminalRow{});
  // The marker is passed on before the arithmetic, so that an unmeasurable line stays
  // recognisable.
  if (line_len == kUncountable) return kUncountable;
  // Measured on each call because the row number is part of it. If this gives 30 and an empty line
  // is 10, a line of 50 makes 70.
  const std::size_t with_empty = patch_op_encoded_len(
      protocol::PatchOp{protocol::PatchOp::ReplaceRow{row, protocol::TerminalRow{}}});
  return sat_add_size(with_empty - empty_line, line_len);
}

std::size_t snapshot_message_len(const protocol::TerminalSnapshotV2& snapshot) {
  // The variant's name is part of the message, so it is counted before the fields.
  mp::CountWriter w{mp::CountSink()};
  w.variant_header("terminal_snapshot_v2");
  protocol::encoded_size(w, snapshot);
  return mp::count_result(w);
}

}  // namespace velomink::terminal_core
