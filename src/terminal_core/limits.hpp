#pragma once
// The mirror's fixed sizes and the saturating arithmetic its counters use.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace velomink::terminal_core {

// One encoded terminal message (snapshot, patch, transcript chunk), envelope included.
inline constexpr std::size_t kRelayBudget = 983'040;
// The envelope of each message kind: 0x81, a short-string header and the kind name.
inline constexpr std::size_t kSnapshotEnvelopeBytes = 22;
inline constexpr std::size_t kPatchEnvelopeBytes = 19;
inline constexpr std::size_t kChunkEnvelopeBytes = 21;

inline constexpr std::uint16_t kMaxDimension = 4096;
inline constexpr std::size_t kMaxScreenCells = 262'144;
inline constexpr std::size_t kMaxRetainedRows = 2048;
inline constexpr std::size_t kMaxAttrEntries = 4096;
// The scrollback window of a snapshot holds at most this many screen heights of rows.
inline constexpr std::size_t kWindowScreens = 12;

// A resume replays at most this many patches, of at most this many bytes together.
inline constexpr std::size_t kMaxReplayPatches = 128;
inline constexpr std::size_t kMaxReplayBytes = 524'288;
// Patches further back than this many bytes from the newest can never be replayed (the replay
// limit above is far smaller); the history drops them so that an app that stays away during a
// flood of output cannot make it hold gigabytes.
inline constexpr std::size_t kMaxHistoryBytes = 16u << 20;

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > kU64Max - b ? kU64Max : a + b;
}
constexpr std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) {
  return a < b ? 0 : a - b;
}

struct ClampedSize {
  std::uint16_t cols = 1;
  std::uint16_t rows = 1;
  bool operator==(const ClampedSize&) const = default;
};

// 0 becomes 1, at most 4096 each, and from 5 columns on at most 262144 cells in all.
constexpr ClampedSize clamp_size(std::uint16_t cols, std::uint16_t rows) {
  ClampedSize s;
  s.cols = cols == 0 ? std::uint16_t{1} : std::min(cols, kMaxDimension);
  s.rows = rows == 0 ? std::uint16_t{1} : std::min(rows, kMaxDimension);
  if (s.cols >= 5) {
    s.rows = static_cast<std::uint16_t>(std::min<std::size_t>(s.rows, kMaxScreenCells / s.cols));
  }
  return s;
}

// How many scrolled-off rows the mirror (and the screen model's normal grid) keeps.
constexpr std::size_t retained_row_limit(std::uint16_t cols) {
  return std::min<std::size_t>(kMaxRetainedRows, kMaxScreenCells / std::max<std::size_t>(cols, 1));
}

}  // namespace velomink::terminal_core
