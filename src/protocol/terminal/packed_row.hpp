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
#include <cstring>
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

// A cursor over the bytes of a packed row: the one place that decodes the format. Read a run's
// head with next_run(), then exactly its count of cells, each either with plain_next() /
// take_plain() (one plain character) or with take_cell().
class PackedCells {
 public:
  struct Run {
    std::uint32_t attr_id = 0;
    std::uint64_t cells = 0;
  };
  struct Cell {
    std::uint8_t width = 1;
    std::string_view text;
  };

  explicit PackedCells(std::string_view bytes)
      : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  [[nodiscard]] bool at_end() const { return p_ >= end_; }
  Run next_run() {
    const auto attr = static_cast<std::uint32_t>(packed_detail::read_varint(p_));
    return Run{attr, packed_detail::read_varint(p_)};
  }
  // Whether the next cell is one plain character (printable ASCII of width 1).
  [[nodiscard]] bool plain_next() const { return *p_ != 0; }
  char take_plain() { return *p_++; }
  // The next cell of any kind.
  Cell take_cell() {
    if (plain_next()) return Cell{1, std::string_view(p_++, 1)};
    ++p_;
    const auto width = static_cast<std::uint8_t>(*p_++);
    const auto len = static_cast<std::size_t>(packed_detail::read_varint(p_));
    const Cell c{width, std::string_view(p_, len)};
    p_ += len;
    return c;
  }

 private:
  const char* p_;
  const char* end_;
};

// The blocks of shared rows, reused once nothing holds the row a block carried (rows are
// immutable and shared with the patch history and the transcript, so a block comes back only
// when its last holder lets go). Blocks are cut from slabs per size class and kept on free
// lists; slabs go back to the heap with the pool. A pool serves one owner that builds and drops
// its rows on one thread at a time (a terminal core and the task that drives it): there is no
// lock. Rows may outlive the owner; the pool's state goes when the owner and every block have
// gone. A copy or a move of a pool starts a pool of its own.
class RowPool {
 public:
  struct State;

  RowPool();
  ~RowPool();
  RowPool(const RowPool&) : RowPool() {}
  RowPool(RowPool&&) noexcept : RowPool() {}
  RowPool& operator=(const RowPool&) { return *this; }
  RowPool& operator=(RowPool&&) noexcept { return *this; }

  [[nodiscard]] State* state() const { return state_; }
  // Blocks handed out and not yet back.
  [[nodiscard]] std::size_t blocks_out() const;
  // Slabs taken from the heap so far.
  [[nodiscard]] std::size_t slabs() const;

  static void* take(State* s, std::size_t bytes);
  static void give(State* s, void* block, std::size_t bytes) noexcept;

 private:
  State* state_;
};

template <class T>
struct RowPoolAllocator {
  using value_type = T;
  static_assert(alignof(T) <= alignof(std::max_align_t));

  explicit RowPoolAllocator(RowPool::State* s) : state(s) {}
  template <class U>
  RowPoolAllocator(const RowPoolAllocator<U>& other) : state(other.state) {}  // NOLINT: rebinding
  T* allocate(std::size_t n) { return static_cast<T*>(RowPool::take(state, n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { RowPool::give(state, p, n * sizeof(T)); }
  template <class U>
  bool operator==(const RowPoolAllocator<U>& other) const {
    return state == other.state;
  }

  RowPool::State* state;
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
  [[nodiscard]] PackedCells cells() const { return PackedCells(data_.view()); }

  [[nodiscard]] bool same_content(const PackedRow& other) const {
    return wrapped_ == other.wrapped_ && data_.view() == other.data_.view();
  }

  // Calls run(attr_id, cell_count) before the cells of each run and cell(width, text) for each.
  template <class Run, class Cell>
  void visit(Run&& run, Cell&& cell) const {
    PackedCells in = cells();
    while (!in.at_end()) {
      const PackedCells::Run r = in.next_run();
      run(r.attr_id, static_cast<std::size_t>(r.cells));
      for (std::uint64_t i = 0; i < r.cells; ++i) {
        const PackedCells::Cell c = in.take_cell();
        cell(c.width, c.text);
      }
    }
  }

  // Calls, for each cell in order while the calls return true, plain(attr_id, ch) for a plain
  // character (printable ASCII of width 1) and cell(attr_id, width, text) for any other cell;
  // returns whether every call did.
  template <class Plain, class Cell>
  bool every_cell(Plain&& plain, Cell&& cell) const {
    PackedCells in = cells();
    while (!in.at_end()) {
      const PackedCells::Run r = in.next_run();
      for (std::uint64_t i = 0; i < r.cells; ++i) {
        if (in.plain_next()) {
          if (!plain(r.attr_id, in.take_plain())) return false;
          continue;
        }
        const PackedCells::Cell c = in.take_cell();
        if (!cell(r.attr_id, c.width, c.text)) return false;
      }
    }
    return true;
  }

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
// caller reuses from row to row: its size is the room written into, and it only grows).
class PackedRowBuilder {
 public:
  // `cells_hint`: how many cells will follow (room is made for them at once).
  PackedRowBuilder(std::string& scratch, std::uint64_t line_id, bool wrapped,
                   std::size_t cells_hint = 0);
  void run(std::uint32_t attr_id, std::size_t cells) {
    if (in_run_) end_run();
    in_run_ = true;
    char* to = room(20);
    std::size_t n = put_varint(to, attr_id);
    n += put_varint(to + n, cells);
    len_ += n;
    run_head_ = sizes_->empty_run_of(attr_id);
    run_cells_ = 0;
    run_plain_ = 0;
    run_sum_ = 0;
  }
  // A character kept as its own byte: printable ASCII of width 1.
  static bool is_plain_char(char ch) { return ch >= 0x20 && ch < 0x7f; }
  // `n` cells of width 1, each holding one plain character of `chars`.
  void plain_cells(const char* chars, std::size_t n) {
    if (n != 0) std::memcpy(room(n), chars, n);
    plain_end(n);
  }
  // Room for up to `most` plain characters written in place, then plain_end(n) with the
  // number written: the same as plain_cells() of those characters.
  [[nodiscard]] char* plain_begin(std::size_t most) { return room(most); }
  void plain_end(std::size_t n) {
    len_ += n;
    run_plain_ += n;
  }
  void cell(std::uint8_t width, std::string_view text) {
    if (width == 1 && text.size() == 1 && is_plain_char(text[0])) {
      *room(1) = text[0];
      plain_end(1);
      return;
    }
    other_cell(width, text);
  }
  PackedRow finish();
  // The row, shared: one allocation holds the row and its bytes.
  RowRef finish_shared();
  // The same with the block taken from `pool`.
  RowRef finish_shared(RowPool& pool);
  // `row`'s content under another line id, shared, its block taken from `pool`.
  static RowRef clone_shared(const PackedRow& row, std::uint64_t line_id, RowPool& pool);

  // Sizes the counter gives for the parts of a row, counted once per process.
  struct Sizes {
    std::size_t one_char_cell = 0;
    std::array<std::size_t, 5> empty_row{};  // by the class of the line id
    std::array<std::size_t, 4> empty_run{};  // by the class of the attribute id
    [[nodiscard]] std::size_t empty_run_of(std::uint32_t attr_id) const {
      return empty_run[attr_id < 0x80 ? 0 : attr_id <= 0xff ? 1 : attr_id <= 0xffff ? 2 : 3];
    }
  };

 private:
  // Writes v at `to` (room for 10 bytes); returns the bytes written.
  static std::size_t put_varint(char* to, std::uint64_t v) {
    std::size_t n = 0;
    while (v >= 0x80) {
      to[n++] = static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    to[n++] = static_cast<char>(v);
    return n;
  }
  // Room for `n` more bytes at the end of the row.
  char* room(std::size_t n) {
    if (buf_.size() - len_ < n) grow(n);
    return buf_.data() + len_;
  }
  void grow(std::size_t n);
  void other_cell(std::uint8_t width, std::string_view text);
  void end_run();
  void end_row();
  [[nodiscard]] std::string_view bytes() const { return {buf_.data(), len_}; }
  static RowRef shared_in(RowPool& pool, PackedRow&& fields, std::string_view bytes);

  const Sizes* sizes_;
  std::string& buf_;
  std::size_t len_ = 0;
  PackedRow row_;
  std::size_t row_head_ = 0;
  std::size_t runs_ = 0;
  std::size_t runs_sum_ = 0;
  std::size_t run_head_ = 0;
  std::size_t run_cells_ = 0;  // cells other than plain characters
  std::size_t run_plain_ = 0;
  std::size_t run_sum_ = 0;  // the sizes of the cells other than plain characters
  bool in_run_ = false;
};

}  // namespace velomink::protocol
