#include "protocol/terminal/packed_row.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "protocol/terminal/codec.hpp"
#include "protocol/terminal/encoded_len.hpp"
#include "protocol/terminal/list_len.hpp"

namespace velomink::protocol {

namespace mp = msgpack;

namespace {

std::size_t counted_array_header_len(std::size_t n) {
  mp::CountWriter w{mp::CountSink()};
  w.array_header(n);
  return mp::count_result(w);
}

// The record counter's size of one cell; the cells of screen rows (at most 22 bytes of text,
// width 0 to 2) come from a table filled by the counter on first use.
std::size_t cell_len(std::size_t text_len, std::uint8_t width) {
  constexpr std::size_t kTexts = 32;
  constexpr std::size_t kWidths = 3;
  static const auto table = [] {
    std::array<std::size_t, kTexts * kWidths> t{};
    for (std::size_t len = 0; len < kTexts; ++len) {
      for (std::size_t w = 0; w < kWidths; ++w) {
        t[len * kWidths + w] =
            mp::encoded_len(TerminalCell{std::string(len, 'x'), static_cast<std::uint8_t>(w)});
      }
    }
    return t;
  }();
  if (text_len < kTexts && width < kWidths) return table[text_len * kWidths + width];
  return mp::encoded_len(TerminalCell{std::string(text_len, 'x'), width});
}

// The MessagePack form of an unsigned integer takes one of five sizes; `v`'s class, and a
// value of each class.
constexpr std::size_t uint_class(std::uint64_t v) {
  return v < 0x80 ? 0 : v <= 0xff ? 1 : v <= 0xffff ? 2 : v <= 0xffffffffULL ? 3 : 4;
}
constexpr std::uint64_t kClassValue[5] = {0, 0x80, 0x100, 0x10000, 0x100000000ULL};

// The counter's sizes of a row and of a run with an empty list: they depend only on the class
// of the line id or attribute id (the wrap flag is one byte either way), so each is counted
// once per class.
std::size_t empty_row_len(std::uint64_t line_id) {
  static const auto table = [] {
    std::array<std::size_t, 5> t{};
    for (std::size_t c = 0; c < t.size(); ++c)
      t[c] = mp::encoded_len(TerminalRow{kClassValue[c], false, {}});
    return t;
  }();
  return table[uint_class(line_id)];
}
std::size_t empty_run_len(std::uint32_t attr_id) {
  static const auto table = [] {
    std::array<std::size_t, 4> t{};
    for (std::size_t c = 0; c < t.size(); ++c)
      t[c] = mp::encoded_len(CellRun{static_cast<std::uint32_t>(kClassValue[c]), {}});
    return t;
  }();
  return table[uint_class(attr_id)];
}

}  // namespace

std::size_t array_header_len(std::size_t n) {
  // Below the length limit a header takes one of three sizes (up to 15, up to 65535, more);
  // each is counted once.
  static const std::array<std::size_t, 3> by_class{
      counted_array_header_len(0), counted_array_header_len(16), counted_array_header_len(0x10000)};
  if (n < 16) return by_class[0];
  if (n <= 0xffff) return by_class[1];
  if (n <= mp::kMaxWireLength) return by_class[2];
  return counted_array_header_len(n);
}

PatchRow::PatchRow(RowRef packed) : packed_(std::move(packed)) {}

TerminalRow PatchRow::value() const {
  return packed_ ? packed_->unpack() : value_;
}

std::uint64_t PatchRow::line_id() const {
  return packed_ ? packed_->line_id() : value_.line_id;
}

bool PatchRow::operator==(const PatchRow& other) const {
  if (packed_ && other.packed_) {
    return packed_->line_id() == other.packed_->line_id() && packed_->same_content(*other.packed_);
  }
  if (!packed_ && !other.packed_) return value_ == other.value_;
  return value() == other.value();
}

PackedBytes::PackedBytes(std::string_view bytes) : size_(bytes.size()) {
  char* to = inline_.data();
  if (bytes.size() > kInline) {
    heap_ = std::make_unique_for_overwrite<char[]>(bytes.size());
    to = heap_.get();
  }
  std::copy(bytes.begin(), bytes.end(), to);
}

namespace {
const PackedRowBuilder::Sizes& builder_sizes() {
  static const PackedRowBuilder::Sizes sizes = [] {
    PackedRowBuilder::Sizes z;
    z.one_char_cell = cell_len(1, 1);
    for (std::size_t c = 0; c < z.empty_row.size(); ++c)
      z.empty_row[c] = empty_row_len(kClassValue[c]);
    for (std::size_t c = 0; c < z.empty_run.size(); ++c)
      z.empty_run[c] = empty_run_len(static_cast<std::uint32_t>(kClassValue[c]));
    return z;
  }();
  return sizes;
}
}  // namespace

PackedRowBuilder::PackedRowBuilder(std::string& scratch, std::uint64_t line_id, bool wrapped,
                                   std::size_t cells_hint)
    : sizes_(&builder_sizes()), buf_(scratch) {
  if (buf_.size() < cells_hint + 32) grow(cells_hint + 32);
  row_.line_id_ = line_id;
  row_.wrapped_ = wrapped;
  row_head_ = sizes_->empty_row[uint_class(line_id)];
}

void PackedRowBuilder::grow(std::size_t n) {
  // The scratch only grows, so rows after the first few write into room already there.
  buf_.resize(std::max(len_ + n, 2 * buf_.size()));
}

void PackedRowBuilder::other_cell(std::uint8_t width, std::string_view text) {
  char* to = room(12 + text.size());
  to[0] = '\0';
  to[1] = static_cast<char>(width);
  std::size_t n = 2 + put_varint(to + 2, text.size());
  if (!text.empty()) std::memcpy(to + n, text.data(), text.size());
  len_ += n + text.size();
  run_sum_ = sat_add_size(run_sum_, cell_len(text.size(), width));
  ++run_cells_;
}

void PackedRowBuilder::end_run() {
  // Each list (the runs of a row, the cells of a run) adds its header and its elements to
  // the record counted with the list empty.
  const std::size_t cells = run_cells_ + run_plain_;
  const std::size_t sum = sat_add_size(run_sum_, run_plain_ * sizes_->one_char_cell);
  runs_sum_ = sat_add_size(runs_sum_, with_list(run_head_, array_header_len(cells), sum));
  row_.cells_ += cells;
  ++runs_;
  ++row_.runs_;
  in_run_ = false;
}

void PackedRowBuilder::end_row() {
  if (in_run_) end_run();
  row_.encoded_len_ = with_list(row_head_, array_header_len(runs_), runs_sum_);
}

PackedRow PackedRowBuilder::finish() {
  end_row();
  row_.data_ = PackedBytes(bytes());
  return std::move(row_);
}

RowRef PackedRowBuilder::finish_shared() {
  end_row();
  if (len_ <= PackedBytes::kInline) {
    row_.data_ = PackedBytes(bytes());
    return std::make_shared<const PackedRow>(std::move(row_));
  }
  // A long row would take a second allocation for its bytes: the row and its bytes share one
  // block instead, the row at its start. The row's destructor is never run, which is sound
  // because borrowed bytes leave it nothing to free.
  using Unit = std::max_align_t;
  const std::size_t units = (sizeof(PackedRow) + len_ + sizeof(Unit) - 1) / sizeof(Unit);
  std::shared_ptr<Unit[]> block = std::make_shared_for_overwrite<Unit[]>(units);
  char* const base = reinterpret_cast<char*>(block.get());
  char* const to = base + sizeof(PackedRow);
  std::memcpy(to, buf_.data(), len_);
  row_.data_ = PackedBytes::borrowed(to, len_);
  const PackedRow* row = ::new (static_cast<void*>(base)) PackedRow(std::move(row_));
  return RowRef(std::move(block), row);
}

RowRef PackedRowBuilder::finish_shared(RowPool& pool) {
  end_row();
  return shared_in(pool, std::move(row_), bytes());
}

RowRef PackedRowBuilder::clone_shared(const PackedRow& row, std::uint64_t line_id, RowPool& pool) {
  PackedRow fields;
  fields.line_id_ = line_id;
  fields.cells_ = row.cells_;
  fields.runs_ = row.runs_;
  fields.wrapped_ = row.wrapped_;
  // Only the row head's line id changes size.
  const Sizes& sizes = builder_sizes();
  fields.encoded_len_ = row.encoded_len_ == kUncountable
                            ? kUncountable
                            : row.encoded_len_ - sizes.empty_row[uint_class(row.line_id_)] +
                                  sizes.empty_row[uint_class(line_id)];
  return shared_in(pool, std::move(fields), row.data());
}

RowRef PackedRowBuilder::shared_in(RowPool& pool, PackedRow&& fields, std::string_view bytes) {
  // The row and its bytes in one block of the pool, the row at its start, its bytes borrowed
  // (so the row's destructor, which is never run, would have nothing to free).
  using Unit = std::max_align_t;
  const std::size_t units = (sizeof(PackedRow) + bytes.size() + sizeof(Unit) - 1) / sizeof(Unit);
  std::shared_ptr<Unit[]> block =
      std::allocate_shared_for_overwrite<Unit[]>(RowPoolAllocator<Unit>(pool.state()), units);
  char* const base = reinterpret_cast<char*>(block.get());
  char* const to = base + sizeof(PackedRow);
  if (!bytes.empty()) std::memcpy(to, bytes.data(), bytes.size());
  fields.data_ = PackedBytes::borrowed(to, bytes.size());
  const PackedRow* row = ::new (static_cast<void*>(base)) PackedRow(std::move(fields));
  return RowRef(std::move(block), row);
}

// Size classes of 64 bytes up to 4 KiB; larger blocks come from the heap one by one. A class's
// slabs grow from 8 blocks to 64 KiB.
struct RowPool::State {
  static constexpr std::size_t kStep = 64;
  static constexpr std::size_t kClasses = 64;
  static constexpr std::size_t kFirstSlabBlocks = 8;
  static constexpr std::size_t kMaxSlabBytes = 64 * 1024;

  struct Free {
    Free* next;
  };
  struct Class {
    Free* free = nullptr;
    char* bump = nullptr;  // the unused end of the newest slab
    std::size_t bump_left = 0;
    std::size_t next_slab_blocks = kFirstSlabBlocks;
  };

  std::size_t refs = 1;  // the owner, and one per block out
  std::array<Class, kClasses> classes{};
  std::vector<std::unique_ptr<char[]>> slabs;

  static std::size_t class_of(std::size_t bytes) { return (bytes + kStep - 1) / kStep - 1; }

  void* take(std::size_t bytes) {
    const std::size_t k = class_of(bytes);
    if (k >= kClasses) {
      void* p = ::operator new(bytes);
      ++refs;
      return p;
    }
    Class& c = classes[k];
    void* p = nullptr;
    if (c.free != nullptr) {
      p = c.free;
      c.free = c.free->next;
    } else {
      if (c.bump_left == 0) refill(c, (k + 1) * kStep);
      p = c.bump;
      c.bump += (k + 1) * kStep;
      --c.bump_left;
    }
    ++refs;
    return p;
  }

  void refill(Class& c, std::size_t block) {
    const std::size_t blocks =
        std::max<std::size_t>(1, std::min(c.next_slab_blocks, kMaxSlabBytes / block));
    slabs.push_back(std::make_unique_for_overwrite<char[]>(blocks * block));
    c.bump = slabs.back().get();
    c.bump_left = blocks;
    c.next_slab_blocks = std::min(2 * c.next_slab_blocks, kMaxSlabBytes / kStep);
  }

  // Returns whether the state is to go (its last reference was dropped).
  [[nodiscard]] bool give(void* p, std::size_t bytes) noexcept {
    const std::size_t k = class_of(bytes);
    if (k >= kClasses) {
      ::operator delete(p);
    } else {
      auto* f = static_cast<Free*>(p);
      f->next = classes[k].free;
      classes[k].free = f;
    }
    return --refs == 0;
  }
};

RowPool::RowPool() : state_(new State) {}

RowPool::~RowPool() {
  if (--state_->refs == 0) delete state_;
}

std::size_t RowPool::blocks_out() const {
  return state_->refs - 1;
}

std::size_t RowPool::slabs() const {
  return state_->slabs.size();
}

void* RowPool::take(State* s, std::size_t bytes) {
  return s->take(bytes);
}

void RowPool::give(State* s, void* block, std::size_t bytes) noexcept {
  if (s->give(block, bytes)) delete s;
}

PackedRow PackedRow::pack(const TerminalRow& row) {
  std::size_t cells = 0;
  for (const CellRun& run : row.cells) cells += run.cells.size();
  std::string scratch;
  PackedRowBuilder b(scratch, row.line_id, row.wrapped, cells);
  for (const CellRun& run : row.cells) {
    b.run(run.attr_id, run.cells.size());
    for (const TerminalCell& c : run.cells) b.cell(c.width, c.text);
  }
  return b.finish();
}

TerminalRow PackedRow::unpack() const {
  TerminalRow row{line_id_, wrapped_, {}};
  visit(
      [&](std::uint32_t attr, std::size_t n) {
        row.cells.push_back(CellRun{attr, {}});
        row.cells.back().cells.reserve(n);
      },
      [&](std::uint8_t width, std::string_view text) {
        row.cells.back().cells.push_back(TerminalCell{std::string(text), width});
      });
  return row;
}

PackedRow PackedRow::remapped(std::span<const std::uint32_t> map) const {
  std::string scratch;
  PackedRowBuilder b(scratch, line_id_, wrapped_, cells_);
  visit([&](std::uint32_t attr, std::size_t n) { b.run(attr < map.size() ? map[attr] : 0, n); },
        [&](std::uint8_t width, std::string_view text) { b.cell(width, text); });
  return b.finish();
}

}  // namespace velomink::protocol
