#pragma once
// The one shape of escape sequences the local filters share: a control sequence is ESC "["
// up to the first byte from 0x40 to 0x7E; a string is ESC plus its opener up to BEL or ESC "\".
// An incomplete sequence at the end of a piece is carried into the next call, never split.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace velomink::relay::local::escape_scan {

inline constexpr std::uint8_t kEsc = 0x1B;
inline constexpr std::uint8_t kBel = 0x07;

// A carried partial sequence keeps at most this many bytes; a longer one is passed on as data
// so a child (or a paste) that opens a string and never closes it cannot hide all later bytes.
// A tmux passthrough is the one exception in the child's output: past the bound its body is
// passed on as it comes, and the string stays open until its end.
inline constexpr std::size_t kMaxCarry = 64 * 1024;

inline bool is_final_byte(std::uint8_t b) {
  return b >= 0x40 && b <= 0x7E;
}

// The terminator searches below can go on where an earlier search of the same sequence stopped
// short: `from` is the end of what was looked at then, when the sequence was carried, and
// `looked` (when given) grows by the number of bytes looked at now, a measure of their cost.
inline void count_looked(std::size_t* looked, std::size_t n) {
  if (looked != nullptr) *looked += n;
}

// Index of the final byte of the control sequence whose ESC is at `esc`, or nothing when it is
// not complete within `d`.
inline std::optional<std::size_t> csi_final(std::string_view d, std::size_t esc,
                                            std::size_t from = 0, std::size_t* looked = nullptr) {
  const std::size_t start = from > esc + 2 ? from : esc + 2;
  for (std::size_t j = start; j < d.size(); ++j) {
    if (is_final_byte(static_cast<std::uint8_t>(d[j]))) {
      count_looked(looked, j + 1 - start);
      return j;
    }
  }
  count_looked(looked, d.size() > start ? d.size() - start : 0);
  return std::nullopt;
}

// Where a string sequence opened at `esc` ends: the index just past its terminator and the
// terminator's length (1 for BEL, 2 for ESC "\"), or nothing when it is not complete.
struct StringEnd {
  std::size_t end = 0;
  std::size_t terminator = 0;
};
inline std::optional<StringEnd> string_end(std::string_view d, std::size_t esc,
                                           std::size_t from = 0, std::size_t* looked = nullptr) {
  std::size_t start = from > esc + 2 ? from : esc + 2;
  // An ESC that ended the earlier search may begin the terminator with the first new byte.
  if (start > esc + 2 && start <= d.size() && static_cast<std::uint8_t>(d[start - 1]) == kEsc) {
    --start;
  }
  for (std::size_t j = start; j < d.size(); ++j) {
    const auto b = static_cast<std::uint8_t>(d[j]);
    if (b == kBel) {
      count_looked(looked, j + 1 - start);
      return StringEnd{j + 1, 1};
    }
    if (b == kEsc) {
      if (j + 1 == d.size()) break;
      if (d[j + 1] == '\\') {
        count_looked(looked, j + 2 - start);
        return StringEnd{j + 2, 2};
      }
    }
  }
  count_looked(looked, d.size() > start ? d.size() - start : 0);
  return std::nullopt;
}

// A tmux passthrough: tmux hands its body to the terminal it runs in, with every ESC of the
// body doubled. It ends only at an ESC "\" that is not the second half of such a pair, so a
// BEL or an ESC "\" that belongs to what it carries never ends it.
inline constexpr std::string_view kTmuxPassthrough = "\x1bPtmux;";

inline bool is_tmux_passthrough(std::string_view d, std::size_t esc) {
  return d.substr(esc).starts_with(kTmuxPassthrough);
}

// Where a tmux passthrough body that goes on from `start` ends (as string_end): `start` is just
// after the opener, or after a whole ESC pair. Inside it an ESC and the byte after it go
// together (ESC ESC is a doubled ESC), so a search that stopped short cannot go on from just
// anywhere: when it is not complete, `*resume` is where a later search of the same sequence goes
// on, d.size() - 1 exactly when the body's last byte is an ESC still waiting for its partner.
inline std::optional<StringEnd> tmux_body_end(std::string_view d, std::size_t start,
                                              std::size_t* looked, std::size_t* resume) {
  std::size_t j = start;
  while (j < d.size()) {
    const void* p = std::memchr(d.data() + j, kEsc, d.size() - j);
    if (p == nullptr) {
      j = d.size();
      break;
    }
    j = static_cast<std::size_t>(static_cast<const char*>(p) - d.data());
    if (j + 1 == d.size()) break;
    if (d[j + 1] == '\\') {
      count_looked(looked, j + 2 - start);
      return StringEnd{j + 2, 2};
    }
    j += 2;
  }
  count_looked(looked, d.size() > start ? d.size() - start : 0);
  *resume = j;
  return std::nullopt;
}

// Where the tmux passthrough opened at `esc` ends; `from`, when past the opener, is the `*resume`
// of an earlier search of the same sequence.
inline std::optional<StringEnd> tmux_passthrough_end(std::string_view d, std::size_t esc,
                                                     std::size_t from, std::size_t* looked,
                                                     std::size_t* resume) {
  const std::size_t body = esc + kTmuxPassthrough.size();
  return tmux_body_end(d, from > body ? from : body, looked, resume);
}

// Position of the next ESC at or after `from`, or d.size().
inline std::size_t next_esc(std::string_view d, std::size_t from, std::size_t* looked = nullptr) {
  if (from >= d.size()) return d.size();
  const void* p = std::memchr(d.data() + from, kEsc, d.size() - from);
  const std::size_t at =
      p == nullptr ? d.size() : static_cast<std::size_t>(static_cast<const char*>(p) - d.data());
  count_looked(looked, at - from);
  return at;
}

// Calls `visit` with each complete string sequence of `d` (ESC P, ESC ], ESC ^ or ESC _ up to
// its terminator, both included), in order, jumping from ESC to ESC; an incomplete one ends
// the walk.
template <class Visit>
void for_each_string_sequence(std::string_view d, Visit&& visit) {
  for (std::size_t i = next_esc(d, 0); i + 1 < d.size(); i = next_esc(d, i)) {
    const char c = d[i + 1];
    if (c != 'P' && c != ']' && c != '^' && c != '_') {
      ++i;
      continue;
    }
    const auto end = string_end(d, i);
    if (!end) return;
    visit(d.substr(i, end->end - i));
    i = end->end;
  }
}

inline bool digits_and_semicolons(std::string_view p) {
  for (char c : p) {
    if (!((c >= '0' && c <= '9') || c == ';')) return false;
  }
  return true;
}

}  // namespace velomink::relay::local::escape_scan
