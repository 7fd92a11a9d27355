/*
 * Pure size arithmetic without shared state: a session kind can raise the columns, the local
 * window and the PTY limits cap a size, and the result travels to the output task as a request.
 */
#include "relay/session/events.hpp"

#include <algorithm>

#include "cli/session_kind.hpp"
#include "relay/local/work_mode.hpp"

namespace velomink::relay::session {

ResizeRequest make_resize_request(std::string input_stream_id, std::uint64_t resize_seq,
                                  std::uint64_t last_input_ack, std::uint16_t cols,
                                  std::uint16_t rows) {
  // Nothing is clamped here, so the caller passes a size that is already effective.
  return ResizeRequest{
      .input_stream_id = std::move(input_stream_id),
      .resize_seq = resize_seq,
      .last_input_ack = last_input_ack,
      .cols = cols,
      .rows = rows,
      .pty_size = pty::WinSize{.rows = rows, .cols = cols, .pixel_width = 0, .pixel_height = 0},
  };
}

std::uint16_t effective_remote_resize_cols_for_session(std::string_view kind, std::uint16_t cols) {
  // With a minimum of 53, 40 becomes 53 and 120 stays 120.
  return std::max(cols, cli::session_kind_rules(kind).min_remote_cols);
}

std::pair<std::uint16_t, std::uint16_t> effective_remote_size(std::uint16_t cols,
                                                              std::uint16_t rows,
                                                              std::optional<pty::WinSize> local) {
  // A zero side means the window is unknown; otherwise each side is capped separately: 120x40 in a
  // 100x50 window gives 100x40.
  if (local && local->cols != 0 && local->rows != 0) {
    cols = std::min(cols, local->cols);
    rows = std::min(rows, local->rows);
  }
  // The same limits as every other PTY size of the session.
  const pty::WinSize clamped =
      local::work_mode::clamp_pty_size(pty::WinSize{.rows = rows, .cols = cols});
  // Columns come first here, unlike in WinSize; a swap would still compile.
  return {clamped.cols, clamped.rows};
}

}  // namespace velomink::relay::session
