// The work-mode record switched by Ctrl-G, and the size a PTY may take.
#include "relay/local/work_mode.hpp"

#include <gtest/gtest.h>

namespace velomink::relay::local::work_mode {
namespace {

// Toggling flips the record in place and returns the new mode. On the way back to Remote,
// accept_app_size is turned on again when remote_size is empty; with {100, 30} recorded, both the
// size and the false flag survive the round trip.
TEST(WorkMode, ToggleKeepsTheEstablishedRemoteSize) {
  PtyWorkMode m;
  EXPECT_EQ(m, (PtyWorkMode{WorkMode::Remote, std::nullopt, true}));

  m.accept_app_size = false;
  EXPECT_EQ(toggle_work_mode(m), WorkMode::Local);
  EXPECT_EQ(toggle_work_mode(m), WorkMode::Remote);
  EXPECT_TRUE(m.accept_app_size);  // no size was ever established: take the app's next one

  m.remote_size = std::pair<std::uint16_t, std::uint16_t>{100, 30};
  m.accept_app_size = false;
  toggle_work_mode(m);
  EXPECT_EQ(toggle_work_mode(m), WorkMode::Remote);
  EXPECT_FALSE(m.accept_app_size);
  EXPECT_EQ(m.remote_size, (std::pair<std::uint16_t, std::uint16_t>{100, 30}));

  WorkModeCell cell;
  toggle_work_mode(cell.value);
  EXPECT_EQ(current_pty_work_mode(cell), WorkMode::Local);
  EXPECT_EQ(work_mode_name(WorkMode::Local), "Local");
}

TEST(WorkMode, PtySizeClamp) {
  struct Case {
    std::uint16_t cols, rows, want_cols, want_rows;
  };
  // Zero becomes 1 and each side stops at 4096. Rows are then cut until the product fits 4096 * 64
  // = 262144 cells: 1000 columns leave 262144 / 1000 = 262 rows, while 4 x 4096 is far below that
  // and stays whole.
  const std::vector<Case> cases = {
      {0, 0, 1, 1},       {80, 24, 80, 24},    {5000, 5000, 4096, 64},
      {4, 4096, 4, 4096}, {5, 65535, 5, 4096}, {1000, 300, 1000, 262},
  };
  for (const Case& c : cases) {
    const pty::WinSize got =
        clamp_pty_size({.rows = c.rows, .cols = c.cols, .pixel_width = 7, .pixel_height = 9});
    EXPECT_EQ(got,
              (pty::WinSize{
                  .rows = c.want_rows, .cols = c.want_cols, .pixel_width = 7, .pixel_height = 9}))
        << c.cols << "x" << c.rows;
  }
  const pty::WinSize initial{.rows = 24, .cols = 80};
  EXPECT_EQ(local_mode_pty_size(pty::WinSize{.rows = 50, .cols = 120}, initial),
            (pty::WinSize{.rows = 50, .cols = 120}));
  // A window with zero rows counts as no window, so the initial size is used.
  EXPECT_EQ(local_mode_pty_size(pty::WinSize{.rows = 0, .cols = 120}, initial), initial);
  // The fallback is clamped too: 9000 rows become 4096, then 262144 / 100 = 2621.
  EXPECT_EQ(local_mode_pty_size(std::nullopt, {.rows = 9000, .cols = 100}),
            (pty::WinSize{.rows = 2621, .cols = 100}));
  EXPECT_EQ(format_cached_app_size(std::nullopt), "None");
  EXPECT_EQ(format_cached_app_size(std::pair<std::uint16_t, std::uint16_t>{53, 30}),
            "Some((53, 30))");
}

}  // namespace
}  // namespace velomink::relay::local::work_mode
