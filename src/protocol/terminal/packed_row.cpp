#include "protocol/terminal/packed_row.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <new>

#include "protocol/terminal/codec.hpp"
#include "protocol/terminal/encoded_len.hpp"
#include "protocol/terminal/list_len.hpp"

namespace velomink::protocol {

namespace mp = msgpack;

namespace {

// Writes v at `to` (room for 10 bytes); returns the bytes written.
std::size_t put_varint(char* to, std::uint64_t v) {
  std::size_t n = 0;
  while (v >= 0x80) {
    to[n++] = static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  to[n++] = static_cast<char>(v);
  return n;
}
void put_varint(std::string& out, std::uint64_t v) {
  char b[10];
  out.append(b, put_varint(b, v));
}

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
    for (std::size_t c = 0; c < t.size(); ++c) t[c] = mp::encoded_len(TerminalRow{kClassValue[c], false, {}});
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

TerminalRow PatchRow::value() const { return packed_ ? packed_->unpack() : value_; }

std::uint64_t PatchRow::line_id() const { return packed_ ? packed_->line_id() : value_.line_id; }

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

PackedRowBuilder::PackedRowBuilder(std::string& scratch, std::uint64_t line_id, bool wrapped,
                                   std::size_t cells_hint)
    : buf_(scratch) {
  buf_.clear();
  buf_.reserve(cells_hint + 8);
  row_.line_id_ = line_id;
  row_.wrapped_ = wrapped;
  row_head_ = empty_row_len(line_id);
  one_char_len_ = cell_len(1, 1);
}

void PackedRowBuilder::run(std::uint32_t attr_id, std::size_t cells) {
  if (in_run_) end_run();
  in_run_ = true;
  char head[20];
  std::size_t n = put_varint(head, attr_id);
  n += put_varint(head + n, cells);
  buf_.append(head, n);
  run_head_ = empty_run_len(attr_id);
  run_cells_ = 0;
  run_sum_ = 0;
}

void PackedRowBuilder::other_cell(std::uint8_t width, std::string_view text) {
  buf_.push_back('\0');
  buf_.push_back(static_cast<char>(width));
  put_varint(buf_, text.size());
  buf_.append(text);
  run_sum_ = sat_add_size(run_sum_, cell_len(text.size(), width));
  ++run_cells_;
}

void PackedRowBuilder::end_run() {
  // Each list (the runs of a row, the cells of a run) adds its header and its elements to
  // the record counted with the list empty.
  runs_sum_ = sat_add_size(runs_sum_, with_list(run_head_, array_header_len(run_cells_), run_sum_));
  row_.cells_ += run_cells_;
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
  row_.data_ = PackedBytes(buf_);
  return std::move(row_);
}

RowRef PackedRowBuilder::finish_shared() {
  end_row();
  if (buf_.size() <= PackedBytes::kInline) {
    row_.data_ = PackedBytes(buf_);
    return std::make_shared<const PackedRow>(std::move(row_));
  }
  // A long row would take a second allocation for its bytes: the row and its bytes share one
  // block instead, the row at its start. The row's destructor is never run, which is sound
  // because borrowed bytes leave it nothing to free.
  using Unit = std::max_align_t;
  const std::size_t units = (sizeof(PackedRow) + buf_.size() + sizeof(Unit) - 1) / sizeof(Unit);
  std::shared_ptr<Unit[]> block = std::make_shared_for_overwrite<Unit[]>(units);
  char* const base = reinterpret_cast<char*>(block.get());
  char* const bytes = base + sizeof(PackedRow);
  std::copy(buf_.begin(), buf_.end(), bytes);
  row_.data_ = PackedBytes::borrowed(bytes, buf_.size());
  const PackedRow* row = ::new (static_cast<void*>(base)) PackedRow(std::move(row_));
  return RowRef(std::move(block), row);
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
