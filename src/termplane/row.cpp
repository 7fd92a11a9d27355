/*
 * Rewrites a whole row in place, dropping its sync tag each time so a reader sees the change.
 */
#include "termplane/row.hpp"

#include <algorithm>

namespace velomink::termplane {

void Row::reset(std::uint16_t cols) {
  sync_tag_ = 0;
  cells_.resize(cols);
  // The resize fills in only added cells; those kept still hold their old contents.
  cell_ops::fill(cells_.data(), cells_.data() + cells_.size(), Cell{});
  wrapped_ = false;
}

void Row::clear(const Attrs& attrs) {
  sync_tag_ = 0;
  cell_ops::fill(cells_.data(), cells_.data() + cells_.size(), Cell::blank(attrs));
  wrapped_ = false;
}

void Row::resize(std::uint16_t cols) {
  sync_tag_ = 0;
  cells_.resize(cols);
  if (!cells_.empty() && cells_.back().is_wide()) cells_.back().make_empty();
}

}  // namespace velomink::termplane
