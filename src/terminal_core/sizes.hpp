#pragma once
// Exact sizes of message parts, all from the records' own counters (the writer template over a
// counting sink). A message whose list grows by one element grows by that element's size plus
// the change of the list header, so a size with k elements is
//   size with an empty list - 1 + array_header_len(k) + the sum of the k element sizes,
// which lets the mirror count every row and operation once and then search over counts.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "protocol/terminal/list_len.hpp"
#include "protocol/terminal/records.hpp"

namespace velomink::terminal_core {

using protocol::array_header_len;
using protocol::kUncountable;
using protocol::sat_add_size;
using protocol::with_list;

// One operation as an element of a patch's operation list.
std::size_t patch_op_encoded_len(const protocol::PatchOp& op);
// The append_scrollback operation with no rows (add a header change and the row sizes).
std::size_t empty_append_scrollback_len();
// The replace_row operation for screen row `row` whose line is `line_len` bytes.
std::size_t replace_row_op_len(std::uint16_t row, std::size_t line_len);
// The whole terminal_snapshot_v2 message.
std::size_t snapshot_message_len(const protocol::TerminalSnapshotV2& snapshot);

// Prefix sums of element sizes (saturating): sum(i, j) is the total of elements [i, j).
class PrefixSizes {
 public:
  PrefixSizes() = default;
  void reset() { sums_.assign(1, 0); }
  void push(std::size_t size) { sums_.push_back(sat_add_size(sums_.back(), size)); }
  [[nodiscard]] std::size_t count() const { return sums_.size() - 1; }
  [[nodiscard]] std::size_t sum(std::size_t i, std::size_t j) const {
    if (sums_[j] == kUncountable) return kUncountable;
    return sums_[j] - sums_[i];
  }

 private:
  std::vector<std::size_t> sums_{0};
};

// The largest count in [1, high] for which `fits(count)` holds, by bisection; 0 when none.
template <class Fits>
std::size_t largest_fitting_count(std::size_t high, Fits&& fits) {
  std::size_t best = 0;
  std::size_t low = 1;
  while (low <= high) {
    const std::size_t mid = low + (high - low) / 2;
    if (fits(mid)) {
      best = mid;
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  return best;
}

}  // namespace velomink::terminal_core
