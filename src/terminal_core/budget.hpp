#pragma once
// Internal: the builder of a feed's patches. Each patch takes the next state sequence number
// and, for the first one of a batch, the pending attribute entries; it is committed to the
// history the moment it is built. Operations come with their exact sizes, counted once by the
// caller; the rows they carry are shared with the mirror's stores.

#include <span>
#include <vector>

#include "terminal_core/core.hpp"
#include "terminal_core/sizes.hpp"

namespace velomink::terminal_core {

using WireStatus = WireResult<void>;

// A history entry holding copies of a patch's operations; `encoded_len` is its message size.
HistoryPatch history_of(const protocol::TerminalPatchV2& patch, std::size_t encoded_len);

// An operation as it goes out, as the history keeps it, and its exact size.
struct PlannedOp {
  protocol::PatchOp sent;
  HistoryOp kept;
  std::size_t size = 0;
};
// A small operation: sent and kept as the same value.
PlannedOp planned(protocol::PatchOp op);

class PatchPlanner {
 public:
  // A patch with everything but its operations, and its message size without them.
  struct Head {
    protocol::TerminalPatchV2 patch;
    std::size_t len = 0;
  };

  explicit PatchPlanner(TerminalCore& core) : core_(core) {}

  static Head head_for(const TerminalCore& core);
  [[nodiscard]] Head next_head() const { return head_for(core_); }
  // The message size of `head` with `count` operations whose sizes add up to `ops_sum`.
  static std::size_t len(const Head& head, std::size_t count, std::size_t ops_sum);

  // The operations in order, as many per patch as fit.
  WireStatus split(std::vector<PlannedOp> ops);
  // Rows that scrolled off (sent first, as append_scrollback) and the feed's other
  // operations, in one patch when everything fits.
  WireStatus scrolled(std::span<const RowRef> rows, std::vector<PlannedOp> ops);

  [[nodiscard]] std::vector<protocol::TerminalPatchV2> take() { return std::move(out_); }

 private:
  void commit(Head&& head, std::vector<PlannedOp> ops, std::size_t len);
  // An attribute-only patch, when entries are pending and such a patch fits.
  bool commit_attrs_only(Head&& head);

  TerminalCore& core_;
  std::vector<protocol::TerminalPatchV2> out_;
};

}  // namespace velomink::terminal_core
