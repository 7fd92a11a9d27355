#pragma once
// Parameters of a CSI or DCS sequence: at most 32 numeric values, grouped. A group is one value
// plus the sub-parameters joined to it with ':' ("38:2:10:20:30" is one group of five values);
// ';' starts the next group. A missing value reads as 0 and digits saturate at 65535.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velomink::vt {

class Params {
 public:
  static constexpr std::size_t kMaxValues = 32;

  // Number of groups.
  [[nodiscard]] std::size_t size() const { return groups_; }
  [[nodiscard]] bool empty() const { return groups_ == 0; }
  // The values of group `g` (first the value, then its sub-parameters). Requires g < size().
  [[nodiscard]] std::span<const std::uint16_t> operator[](std::size_t g) const {
    return {values_.data() + start_[g], static_cast<std::size_t>(start_[g + 1] - start_[g])};
  }
  // First value of group `g`, 0 when there is no such group.
  [[nodiscard]] std::uint16_t first(std::size_t g) const {
    return g < groups_ ? values_[start_[g]] : std::uint16_t{0};
  }
  // Whether every group is a single value (no ':' sub-parameters): then group g is values()[g].
  [[nodiscard]] bool flat() const { return count_ == groups_; }
  [[nodiscard]] std::span<const std::uint16_t> values() const { return {values_.data(), count_}; }
  // Total number of values kept, over all groups.
  [[nodiscard]] std::size_t value_count() const { return count_; }

  // Building, driven by the parser one byte at a time.
  void clear() {
    count_ = 0;
    groups_ = 0;
    current_ = 0;
    seen_ = false;
    open_ = false;
  }
  void digit(std::uint8_t d) {
    const std::uint32_t v = std::uint32_t{current_} * 10u + d;
    current_ = v > 0xFFFFu ? std::uint16_t{0xFFFF} : static_cast<std::uint16_t>(v);
    seen_ = true;
  }
  // The value being read becomes `v`, as if its digits had arrived one by one (a parser that
  // reads the digits itself hands over only the result).
  void set_value(std::uint16_t v) {
    current_ = v;
    seen_ = true;
  }
  // ';' ends the value and its group.
  void separator() {
    push();
    close();
  }
  // ':' ends the value; the next one joins the same group.
  void sub_separator() { push(); }
  // End of the sequence: the value being read (if any byte was seen) ends its group.
  void finish() {
    if (seen_) {
      push();
      close();
    }
  }

 private:
  void push() {
    seen_ = true;
    if (count_ < kMaxValues) {
      if (!open_) {
        start_[groups_] = count_;
        open_ = true;
      }
      values_[count_++] = current_;
    }
    current_ = 0;
  }
  void close() {
    if (open_) {
      ++groups_;
      start_[groups_] = count_;
      open_ = false;
    }
  }

  std::array<std::uint16_t, kMaxValues> values_{};
  std::array<std::uint8_t, kMaxValues + 1> start_{};
  std::uint8_t count_ = 0;
  std::uint8_t groups_ = 0;
  std::uint16_t current_ = 0;
  bool seen_ = false;  // a parameter byte arrived: the sequence has at least one group
  bool open_ = false;  // a group has values but is not closed yet
};

}  // namespace velomink::vt
