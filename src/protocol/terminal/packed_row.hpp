#pragma once
// PackedRow: a wire row as the mirror keeps it. The mirror rows, retained rows, transcript and
// patch history hold many rows for a long time; as TerminalRow values each cell would take a
// string object of its own. A packed row is its line id, wrap flag, exact encoded size, cell
// count and one byte string of its runs:
//
//   per run:  varint attr_id, varint cell count, then per cell either
//             - one byte 0x20-0x7e: a printable ASCII character of width 1, or
//             - 0x00, the width byte, varint text length, the text bytes
//
// The form is canonical, so two rows have equal content (everything but the line id) exactly
// when their wrap flags and bytes are equal. Packed rows are immutable and shared by pointer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "protocol/terminal/records.hpp"

namespace velomink::protocol {

// The bytes of a packed row: inline when short (most rows are), else on the heap, so that a
// shared packed row of a short line is one allocation.
class PackedBytes {
 public:
  static constexpr std::size_t kInline = 88;

  PackedBytes() = default;
  explicit PackedBytes(std::string_view bytes);
  PackedBytes(const PackedBytes& other) : PackedBytes(other.view()) {}
  PackedBytes& operator=(const PackedBytes& other) {
    if (this != &other) *this = PackedBytes(other.view());
    return *this;
  }
  PackedBytes(PackedBytes&&) noexcept = default;
  PackedBytes& operator=(PackedBytes&&) noexcept = default;

  [[nodiscard]] std::string_view view() const {
    return {heap_ ? heap_.get() : borrowed_ != nullptr ? borrowed_ : inline_.data(), size_};
  }

 private:
  friend class PackedRowBuilder;
  // Bytes that live next to the row in the block of a shared row (see
  // PackedRowBuilder::finish_shared); a copy owns its bytes again.
  static PackedBytes borrowed(const char* data, std::size_t n) {
    PackedBytes b;
    b.size_ = n;
    b.borrowed_ = data;
    return b;
  }

  std::size_t size_ = 0;
  std::array<char, kInline> inline_{};
  std::unique_ptr<char[]> heap_;
  const char* borrowed_ = nullptr;
};

class PackedRow {
 public:
  PackedRow() = default;

  static PackedRow pack(const TerminalRow& row);
  [[nodiscard]] TerminalRow unpack() const;

  [[nodiscard]] std::uint64_t line_id() const { return line_id_; }
  [[nodiscard]] bool wrapped() const { return wrapped_; }
  // The exact size of the TerminalRow record.
  [[nodiscard]] std::size_t encoded_len() const { return encoded_len_; }
  [[nodiscard]] std::uint64_t cell_count() const { return cells_; }
  [[nodiscard]] std::size_t run_count() const { return runs_; }
  [[nodiscard]] bool has_runs() const { return !data_.view().empty(); }
  [[nodiscard]] std::string_view data() const { return data_.view(); }

  [[nodiscard]] bool same_content(const PackedRow& other) const {
    return wrapped_ == other.wrapped_ && data_.view() == other.data_.view();
  }

  // Calls run(attr_id, cell_count) before the cells of each run and cell(width, text) for each.
  template <class Run, class Cell>
  void visit(Run&& run, Cell&& cell) const;

  // Calls, for each cell in order while the calls return true, plain(attr_id, ch) for a plain
  // character (printable ASCII of width 1) and cell(attr_id, width, text) for any other cell;
  // returns whether every call did.
  template <class Plain, class Cell>
  bool every_cell(Plain&& plain, Cell&& cell) const;

  // The same row with every attribute id replaced by map[id] (ids beyond the map by 0).
  [[nodiscard]] PackedRow remapped(std::span<const std::uint32_t> map) const;

 private:
  friend class PackedRowBuilder;

  std::uint64_t line_id_ = 0;
  std::uint64_t cells_ = 0;
  std::size_t encoded_len_ = 0;
  std::uint32_t runs_ = 0;
  bool wrapped_ = false;
  PackedBytes data_;
};


// Builds a packed row and its encoded size run by run, cell by cell, in `scratch` (a buffer the
// caller reuses from row to row).
class PackedRowBuilder {
 public:
  // `cells_hint`: how many cells will follow (room is made for them at once).
  PackedRowBuilder(std::string& scratch, std::uint64_t line_id, bool wrapped, std::size_t cells_hint = 0);
  void run(std::uint32_t attr_id, std::size_t cells);
  // A character kept as its own byte: printable ASCII of width 1.
  static bool is_plain_char(char ch) { return ch >= 0x20 && ch < 0x7f; }
  // `n` cells of width 1, each holding one plain character of `chars`.
  void plain_cells(const char* chars, std::size_t n) {
    buf_.append(chars, n);
    run_sum_ += n * one_char_len_;
    run_cells_ += n;
  }
  // Room for up to `most` plain characters written in place, then plain_end(n) with the
  // number written: the same as plain_cells() of those characters.
  [[nodiscard]] char* plain_begin(std::size_t most) {
    plain_at_ = buf_.size();
    buf_.resize(plain_at_ + most);
    return buf_.data() + plain_at_;
  }
  void plain_end(std::size_t n) {
    buf_.resize(plain_at_ + n);
    run_sum_ += n * one_char_len_;
    run_cells_ += n;
  }
  void cell(std::uint8_t width, std::string_view text) {
    if (width == 1 && text.size() == 1 && is_plain_char(text[0])) {
      buf_.push_back(text[0]);
      run_sum_ += one_char_len_;
      ++run_cells_;
      return;
    }
    other_cell(width, text);
  }
  PackedRow finish();
  // The row, shared: one allocation holds the row and its bytes.
  RowRef finish_shared();

 private:
  void other_cell(std::uint8_t width, std::string_view text);
  void end_run();
  void end_row();

  // The size of a cell holding one character of width 1.
  std::size_t one_char_len_ = 0;

  std::string& buf_;
  PackedRow row_;
  std::size_t row_head_ = 0;
  std::size_t runs_ = 0;
  std::size_t runs_sum_ = 0;
  std::size_t run_head_ = 0;
  std::size_t run_cells_ = 0;
  std::size_t run_sum_ = 0;
  std::size_t plain_at_ = 0;
  bool in_run_ = false;
};

namespace packed_detail {
inline std::uint64_t read_varint(const char*& p) {
  std::uint64_t v = 0;
  int shift = 0;
  for (;;) {
    const auto b = static_cast<unsigned char>(*p++);
    v |= std::uint64_t{b & 0x7fu} << shift;
    if ((b & 0x80u) == 0) return v;
    shift += 7;
  }
}
}  // namespace packed_detail

template <class Run, class Cell>
void PackedRow::visit(Run&& run, Cell&& cell) const {
  const std::string_view bytes = data_.view();
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    const auto attr = static_cast<std::uint32_t>(packed_detail::read_varint(p));
    const std::uint64_t n = packed_detail::read_varint(p);
    run(attr, static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
      if (*p != 0) {
        cell(std::uint8_t{1}, std::string_view(p, 1));
        ++p;
        continue;
      }
      ++p;
      const auto width = static_cast<std::uint8_t>(*p++);
      const auto len = static_cast<std::size_t>(packed_detail::read_varint(p));
      cell(width, std::string_view(p, len));
      p += len;
    }
  }
}

template <class Plain, class Cell>
bool PackedRow::every_cell(Plain&& plain, Cell&& cell) const {
  const std::string_view bytes = data_.view();
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    const auto attr = static_cast<std::uint32_t>(packed_detail::read_varint(p));
    const std::uint64_t n = packed_detail::read_varint(p);
    for (std::uint64_t i = 0; i < n; ++i) {
      if (*p != 0) {
        if (!plain(attr, *p)) return false;
        ++p;
        continue;
      }
      ++p;
      const auto width = static_cast<std::uint8_t>(*p++);
      const auto len = static_cast<std::size_t>(packed_detail::read_varint(p));
      if (!cell(attr, width, std::string_view(p, len))) return false;
      p += len;
    }
  }
  return true;
}

}  // namespace velomink::protocol
