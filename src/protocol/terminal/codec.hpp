#pragma once
// Wire forms of the terminal stream records, declared on the msgpack machine: field tables
// (RecordTraits), variant names (EnumTraits) and the few codecs that are not a plain table.
// Include this where a record is written, counted or read inside a template over the sink;
// otherwise the per-kind entry points of protocol/terminal/wire.hpp are enough.
//
// The two resume records are session records, but they also travel in the terminal stream,
// so their declarations stand here beside the stream message that carries them.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "protocol/msgpack/kind_list.hpp"
#include "protocol/msgpack/msgpack.hpp"
#include "protocol/terminal/list_len.hpp"
#include "protocol/terminal/packed_row.hpp"
#include "protocol/terminal/records.hpp"
#include "protocol/terminal/resume.hpp"

namespace velomink::protocol {

// A newtype variant held in a one-member struct (PatchOp::SetTitle, ...): on the wire it is the
// member's own value.
template <class W, auto Member>
struct NewtypeCodec {
  using Inner = typename msgpack::detail::member_pointer_traits<decltype(Member)>::value_type;
  using C = msgpack::Codec<Inner>;
  static std::string expecting() { return C::expecting(); }
  template <class S>
  static void write(msgpack::Writer<S>& w, const W& v) {
    C::write(w, v.*Member);
  }
  static msgpack::DecodeResult<W> read(msgpack::Reader& r) { return wrap(C::read(r)); }
  static msgpack::DecodeResult<W> read_buffered(msgpack::BufferedRef b) {
    return wrap(C::read_buffered(b));
  }
  static msgpack::DecodeResult<W> from_byte(std::uint8_t b) { return wrap(C::from_byte(b)); }

 private:
  static msgpack::DecodeResult<W> wrap(msgpack::DecodeResult<Inner> x) {
    if (!x) return msgpack::decode_fail(std::move(x).error());
    W out{};
    out.*Member = std::move(*x);
    return out;
  }
};

// The key of field I of a record's table (for writers that write a record from its parts).
template <class T, std::size_t I>
inline constexpr std::string_view field_key = std::get<I>(msgpack::record_spec<T>().fields).key;

}  // namespace velomink::protocol

namespace velomink::protocol::msgpack {

// The unit alternatives of TerminalColor and PatchOp are plain structs (the record types keep
// clear of the machine), so they are marked here instead of deriving from UnitVariant.
namespace detail {
template <>
inline constexpr bool is_unit_alternative<protocol::TerminalColor::Default> = true;
template <>
inline constexpr bool is_unit_alternative<protocol::PatchOp::Bell> = true;
}  // namespace detail

// ---- colours, cursor, palette, modes ------------------------------------------------------

template <>
struct RecordTraits<protocol::TerminalColor::Rgb> {
  static constexpr auto spec() {
    using S = protocol::TerminalColor::Rgb;
    return struct_variant<S>("TerminalColor::Rgb", field<&S::r>("r"), field<&S::g>("g"),
                             field<&S::b>("b"));
  }
};
template <>
struct Codec<protocol::TerminalColor::Indexed>
    : protocol::NewtypeCodec<protocol::TerminalColor::Indexed,
                             &protocol::TerminalColor::Indexed::index> {};
template <>
struct EnumTraits<protocol::TerminalColor> {
  static constexpr std::string_view name = "TerminalColor";
  static constexpr auto variants =
      std::to_array<std::string_view>({VM_TERMINAL_COLOR_KINDS(VM_PROTOCOL_KIND_NAME)});
};

template <>
struct EnumTraits<protocol::CursorStyle> {
  static constexpr std::string_view name = "CursorStyle";
  static constexpr std::array<std::string_view, 3> variants{"block", "bar", "underline"};
};
template <>
struct RecordTraits<protocol::CursorState> {
  static constexpr auto spec() {
    using S = protocol::CursorState;
    return record<S>("CursorState", field<&S::row>("row"), field<&S::col>("col"),
                     field<&S::visible>("visible"), field<&S::style>("style"));
  }
};
template <>
struct RecordTraits<protocol::PaletteState> {
  static constexpr auto spec() {
    using S = protocol::PaletteState;
    return record<S>("PaletteState", field<&S::default_fg>("default_fg"),
                     field<&S::default_bg>("default_bg"), field<&S::cursor>("cursor"),
                     field<&S::ansi>("ansi"));
  }
};
template <>
struct RecordTraits<protocol::TerminalModes> {
  static constexpr auto spec() {
    using S = protocol::TerminalModes;
    return record<S>("TerminalModes", field<&S::alt_screen>("alt_screen"),
                     field<&S::bracketed_paste>("bracketed_paste"),
                     field<&S::application_cursor>("application_cursor"));
  }
};
template <>
struct EnumTraits<protocol::TerminalMode> {
  static constexpr std::string_view name = "TerminalMode";
  static constexpr std::array<std::string_view, 2> variants{"bracketed_paste",
                                                            "application_cursor"};
};

// ---- rows, cells, attributes --------------------------------------------------------------

template <>
struct RecordTraits<protocol::TerminalCell> {
  static constexpr auto spec() {
    using S = protocol::TerminalCell;
    return record<S>("TerminalCell", field<&S::text>("text"), field<&S::width>("width"));
  }
};
template <>
struct RecordTraits<protocol::CellRun> {
  static constexpr auto spec() {
    using S = protocol::CellRun;
    return record<S>("CellRun", field<&S::attr_id>("attr_id"), field<&S::cells>("cells"));
  }
};
template <>
struct RecordTraits<protocol::TerminalRow> {
  static constexpr auto spec() {
    using S = protocol::TerminalRow;
    return record<S>("TerminalRow", field<&S::line_id>("line_id"), field<&S::wrapped>("wrapped"),
                     field<&S::cells>("cells"));
  }
};

// The named writer's bytes for the head of a record of T and for the key of its field I: the
// row writer below composes them from the field tables, so its bytes follow the tables.
template <class T>
inline constexpr std::uint8_t map_head_byte = [] {
  constexpr std::size_t n = RecordCodec<T>::N;
  static_assert(n < 16, "a composed record has a fixmap head");
  return static_cast<std::uint8_t>(0x80 | n);
}();
template <class T, std::size_t I>
inline constexpr auto key_bytes = [] {
  constexpr std::string_view key = protocol::field_key<T, I>;
  static_assert(key.size() < 32, "a composed key is a fixstr");
  std::array<std::uint8_t, key.size() + 1> out{};
  out[0] = static_cast<std::uint8_t>(0xa0 | key.size());
  for (std::size_t i = 0; i < key.size(); ++i) out[i + 1] = static_cast<std::uint8_t>(key[i]);
  return out;
}();

// Rows are most of what the mirror sends (a scrolling screen writes every cell of every row), so
// their three records have hand-composed named writers: a row is composed in a stack buffer and
// reaches the sink in a few large pieces instead of two small ones per key and value. The bytes
// are those of the table writer, which the positional form and long cell texts still take.
namespace detail {
// The common cell's bytes, {text: one-byte fixstr, width: positive fixint}, with the places of
// the character and the width.
struct OneCharPattern {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t text_at = 0;
  std::size_t width_at = 0;
  std::size_t size = 0;
};
inline constexpr OneCharPattern kOneChar = [] {
  using C = protocol::TerminalCell;
  OneCharPattern p;
  std::size_t n = 0;
  p.bytes[n++] = map_head_byte<C>;
  for (std::uint8_t b : key_bytes<C, 0>) p.bytes[n++] = b;
  p.bytes[n++] = 0xa1;
  p.text_at = n++;
  for (std::uint8_t b : key_bytes<C, 1>) p.bytes[n++] = b;
  p.width_at = n++;
  p.size = n;
  return p;
}();
class RowStage {
 public:
  static constexpr std::size_t kCapacity = 4096;
  // The most one composed piece (a cell with a short text, a run head, a row head) takes.
  static constexpr std::size_t kPiece = 48;
  // Cell texts shorter than this are composed; longer ones go through the table writer.
  static constexpr std::size_t kShortText = 24;

  template <std::size_t K>
  void put(const std::array<std::uint8_t, K>& bytes) {
    std::memcpy(b_ + n_, bytes.data(), K);
    n_ += K;
  }
  // The head of a record of T, and the key of its field I.
  template <class T>
  void head() {
    byte(map_head_byte<T>);
  }
  template <class T, std::size_t I>
  void key() {
    put(key_bytes<T, I>);
  }
  void byte(std::uint8_t v) { b_[n_++] = v; }
  void uint(std::uint64_t v) {
    if (v < 0x80) {
      b_[n_++] = static_cast<std::uint8_t>(v);
      return;
    }
    int width;
    if (v <= 0xff) {
      b_[n_++] = 0xcc;
      width = 1;
    } else if (v <= 0xffff) {
      b_[n_++] = 0xcd;
      width = 2;
    } else if (v <= 0xffffffffULL) {
      b_[n_++] = 0xce;
      width = 4;
    } else {
      b_[n_++] = 0xcf;
      width = 8;
    }
    for (int i = width - 1; i >= 0; --i) b_[n_++] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  // An array header for a count within the 32-bit forms.
  void array_header(std::size_t len) {
    if (len < 16) {
      b_[n_++] = static_cast<std::uint8_t>(0x90 | len);
    } else if (len <= 0xffff) {
      b_[n_++] = 0xdc;
      b_[n_++] = static_cast<std::uint8_t>(len >> 8);
      b_[n_++] = static_cast<std::uint8_t>(len);
    } else {
      b_[n_++] = 0xdd;
      for (int i = 3; i >= 0; --i) b_[n_++] = static_cast<std::uint8_t>(len >> (8 * i));
    }
  }
  // Makes room for one more piece, handing what is composed to the writer when needed.
  template <class S>
  void room(Writer<S>& w) {
    if (kCapacity - n_ < kPiece) flush(w);
  }
  template <class S>
  void flush(Writer<S>& w) {
    if (n_ != 0) w.raw(ByteView(b_, n_));
    n_ = 0;
  }

  template <class S>
  void cell(Writer<S>& w, const protocol::TerminalCell& c) {
    cell(w, c.text, c.width);
  }
  template <class S>
  void cell(Writer<S>& w, std::string_view text, std::uint8_t width);
  // The common cell, one character of width below 128: a fixed pattern with the character and
  // width filled in, composed at `at`; returns the fill level after it.
  std::size_t one_char_cell(std::size_t at, char ch, std::uint8_t width) {
    std::uint8_t* o = b_ + at;
    std::memcpy(o, kOneChar.bytes.data(), kOneChar.bytes.size());
    o[kOneChar.text_at] = static_cast<std::uint8_t>(ch);
    o[kOneChar.width_at] = width;
    return at + kOneChar.size;
  }
  std::size_t one_char_cell(std::size_t at, const protocol::TerminalCell& c) {
    return one_char_cell(at, c.text[0], c.width);
  }
  template <class S>
  void run(Writer<S>& w, const protocol::CellRun& r);
  // A row head: the line id and wrap flag, and the header of `runs` runs.
  void row_head(std::uint64_t line_id, bool wrapped, std::size_t runs) {
    using R = protocol::TerminalRow;
    head<R>();
    key<R, 0>();
    uint(line_id);
    key<R, 1>();
    byte(wrapped ? 0xc3 : 0xc2);
    key<R, 2>();
    array_header(runs);
  }
  // A run head: the attribute id and the header of `cells` cells.
  void run_head(std::uint32_t attr_id, std::size_t cells) {
    using R = protocol::CellRun;
    head<R>();
    key<R, 0>();
    uint(attr_id);
    key<R, 1>();
    array_header(cells);
  }
  // A packed row's runs, read straight from its bytes.
  template <class S>
  void packed_runs(Writer<S>& w, const protocol::PackedRow& row);

 private:
  std::uint8_t b_[kCapacity];
  std::size_t n_ = 0;
};
static_assert(kOneChar.size <= RowStage::kPiece);
}  // namespace detail

template <>
struct Codec<protocol::TerminalCell> : RecordCodec<protocol::TerminalCell> {
  template <class S>
  static void write(Writer<S>& w, const protocol::TerminalCell& c) {
    if (!w.named()) return RecordCodec<protocol::TerminalCell>::write(w, c);
    detail::RowStage stage;
    stage.cell(w, c);
    stage.flush(w);
  }
};

template <>
struct Codec<protocol::CellRun> : RecordCodec<protocol::CellRun> {
  template <class S>
  static void write(Writer<S>& w, const protocol::CellRun& run) {
    if (!w.named() || run.cells.size() > kMaxWireLength)
      return RecordCodec<protocol::CellRun>::write(w, run);
    detail::RowStage stage;
    stage.run(w, run);
    stage.flush(w);
  }
};

template <>
struct Codec<protocol::TerminalRow> : RecordCodec<protocol::TerminalRow> {
  template <class S>
  static void write(Writer<S>& w, const protocol::TerminalRow& row) {
    if (!w.named() || row.cells.size() > kMaxWireLength)
      return RecordCodec<protocol::TerminalRow>::write(w, row);
    detail::RowStage stage;
    stage.row_head(row.line_id, row.wrapped, row.cells.size());
    for (const protocol::CellRun& run : row.cells) stage.run(w, run);
    stage.flush(w);
  }
};

// A patch row is written as its TerminalRow; a packed one from its bytes (and counted by the
// size it carries).
template <>
struct Codec<protocol::PatchRow> {
  using C = Codec<protocol::TerminalRow>;
  static std::string expecting() { return C::expecting(); }
  template <class S>
  static void write(Writer<S>& w, const protocol::PatchRow& row) {
    const protocol::PackedRow* packed = row.packed();
    if (packed == nullptr) return C::write(w, row.held_value());
    if (!w.named() || packed->encoded_len() == protocol::kUncountable)
      return C::write(w, row.value());
    if constexpr (std::is_same_v<S, CountSink>) {
      w.sink().put(nullptr, packed->encoded_len());
    } else {
      detail::RowStage stage;
      stage.row_head(packed->line_id(), packed->wrapped(), packed->run_count());
      stage.packed_runs(w, *packed);
      stage.flush(w);
    }
  }
  static DecodeResult<protocol::PatchRow> read(Reader& r) { return wrap(C::read(r)); }
  static DecodeResult<protocol::PatchRow> read_buffered(BufferedRef b) {
    return wrap(C::read_buffered(b));
  }
  static DecodeResult<protocol::PatchRow> from_byte(std::uint8_t b) {
    return wrap(C::from_byte(b));
  }

 private:
  static DecodeResult<protocol::PatchRow> wrap(DecodeResult<protocol::TerminalRow> x) {
    if (!x) return decode_fail(std::move(x).error());
    return protocol::PatchRow(std::move(*x));
  }
};

namespace detail {
template <class S>
void RowStage::cell(Writer<S>& w, std::string_view text, std::uint8_t width) {
  const std::size_t len = text.size();
  if (len == 1 && width < 0x80 && static_cast<unsigned char>(text[0]) < 0x80) {
    room(w);
    n_ = one_char_cell(n_, text[0], width);
    return;
  }
  // Composed bytes bypass the writer's text check, so a text that is not valid UTF-8 goes
  // through the table writer, which refuses it.
  if (len >= kShortText || !base::is_valid_utf8(text)) {
    flush(w);
    RecordCodec<protocol::TerminalCell>::write(w, protocol::TerminalCell{std::string(text), width});
    return;
  }
  using C = protocol::TerminalCell;
  room(w);
  head<C>();
  key<C, 0>();
  byte(static_cast<std::uint8_t>(0xa0 | len));
  std::memcpy(b_ + n_, text.data(), len);
  n_ += len;
  key<C, 1>();
  uint(width);
}

template <class S>
void RowStage::packed_runs(Writer<S>& w, const protocol::PackedRow& row) {
  protocol::PackedCells in = row.cells();
  while (!in.at_end()) {
    const protocol::PackedCells::Run r = in.next_run();
    room(w);
    run_head(r.attr_id, static_cast<std::size_t>(r.cells));
    // The fill level stays in a local across the plain cells (a byte store could alias it).
    std::size_t n = n_;
    for (std::uint64_t i = 0; i < r.cells; ++i) {
      if (in.plain_next()) {
        if (kCapacity - n < kPiece) {
          n_ = n;
          flush(w);
          n = 0;
        }
        n = one_char_cell(n, in.take_plain(), 1);
        continue;
      }
      const protocol::PackedCells::Cell c = in.take_cell();
      n_ = n;
      cell(w, c.text, c.width);
      n = n_;
    }
    n_ = n;
  }
}

template <class S>
void RowStage::run(Writer<S>& w, const protocol::CellRun& r) {
  if (r.cells.size() > kMaxWireLength) {
    flush(w);
    RecordCodec<protocol::CellRun>::write(w, r);
    return;
  }
  room(w);
  run_head(r.attr_id, r.cells.size());
  // The fill level stays in a local across the common cells (a byte store could alias it).
  std::size_t n = n_;
  for (const protocol::TerminalCell& c : r.cells) {
    if (c.text.size() == 1 && c.width < 0x80 && static_cast<unsigned char>(c.text[0]) < 0x80) {
      if (kCapacity - n < kPiece) {
        n_ = n;
        flush(w);
        n = 0;
      }
      n = one_char_cell(n, c);
    } else {
      n_ = n;
      cell(w, c);
      n = n_;
    }
  }
  n_ = n;
}
}  // namespace detail

template <>
struct RecordTraits<protocol::CellAttr> {
  static constexpr auto spec() {
    using S = protocol::CellAttr;
    return record<S>("CellAttr", field<&S::fg>("fg"), field<&S::bg>("bg"), field<&S::bold>("bold"),
                     field<&S::italic>("italic"), field<&S::underline>("underline"),
                     field<&S::inverse>("inverse"), field<&S::strikethrough>("strikethrough"),
                     field<&S::dim>("dim"));
  }
};

// ---- snapshots and patches ----------------------------------------------------------------

template <>
struct RecordTraits<protocol::TerminalSnapshotV2> {
  static constexpr auto spec() {
    using S = protocol::TerminalSnapshotV2;
    return record<S>(
        "TerminalSnapshotV2", field<&S::terminal_run_id>("terminal_run_id"),
        field<&S::snapshot_id>("snapshot_id"), field<&S::state_seq>("state_seq"),
        field<&S::cols>("cols"), field<&S::rows>("rows"), field<&S::title>("title"),
        field<&S::cursor>("cursor"), field<&S::modes>("modes"), field<&S::palette>("palette"),
        field<&S::attrs>("attrs"), field<&S::reset_app_cache>("reset_app_cache").defaulted(),
        field<&S::scrollback_window>("scrollback_window"), field<&S::screen_rows>("screen_rows"));
  }
};

template <>
struct RecordTraits<protocol::PatchOp::PutCells> {
  static constexpr auto spec() {
    using S = protocol::PatchOp::PutCells;
    return struct_variant<S>("PatchOp::PutCells", field<&S::row>("row"), field<&S::col>("col"),
                             field<&S::cells>("cells"));
  }
};
template <>
struct RecordTraits<protocol::PatchOp::ClearRange> {
  static constexpr auto spec() {
    using S = protocol::PatchOp::ClearRange;
    return struct_variant<S>("PatchOp::ClearRange", field<&S::row>("row"),
                             field<&S::col_start>("col_start"), field<&S::col_end>("col_end"),
                             field<&S::attr_id>("attr_id"));
  }
};
template <>
struct RecordTraits<protocol::PatchOp::ReplaceRow> {
  static constexpr auto spec() {
    using S = protocol::PatchOp::ReplaceRow;
    return struct_variant<S>("PatchOp::ReplaceRow", field<&S::row>("row"), field<&S::line>("line"));
  }
};
template <>
struct RecordTraits<protocol::PatchOp::ScrollRegion> {
  static constexpr auto spec() {
    using S = protocol::PatchOp::ScrollRegion;
    return struct_variant<S>("PatchOp::ScrollRegion", field<&S::top>("top"),
                             field<&S::bottom>("bottom"), field<&S::delta>("delta"));
  }
};
template <>
struct RecordTraits<protocol::PatchOp::SetMode> {
  static constexpr auto spec() {
    using S = protocol::PatchOp::SetMode;
    return struct_variant<S>("PatchOp::SetMode", field<&S::mode>("mode"),
                             field<&S::enabled>("enabled"));
  }
};
template <>
struct RecordTraits<protocol::PatchOp::AppendScrollback> {
  static constexpr auto spec() {
    using S = protocol::PatchOp::AppendScrollback;
    return struct_variant<S>("PatchOp::AppendScrollback", field<&S::rows>("rows"));
  }
};
template <>
struct Codec<protocol::PatchOp::SetCursor>
    : protocol::NewtypeCodec<protocol::PatchOp::SetCursor, &protocol::PatchOp::SetCursor::cursor> {
};
template <>
struct Codec<protocol::PatchOp::SetTitle>
    : protocol::NewtypeCodec<protocol::PatchOp::SetTitle, &protocol::PatchOp::SetTitle::title> {};
template <>
struct Codec<protocol::PatchOp::SetPalette>
    : protocol::NewtypeCodec<protocol::PatchOp::SetPalette,
                             &protocol::PatchOp::SetPalette::palette> {};
template <>
struct Codec<protocol::PatchOp::SwitchAltScreen>
    : protocol::NewtypeCodec<protocol::PatchOp::SwitchAltScreen,
                             &protocol::PatchOp::SwitchAltScreen::active> {};
template <>
struct EnumTraits<protocol::PatchOp> {
  static constexpr std::string_view name = "PatchOp";
  static constexpr auto variants =
      std::to_array<std::string_view>({VM_TERMINAL_PATCH_OPS(VM_PROTOCOL_KIND_NAME)});
};

template <>
struct RecordTraits<protocol::TerminalPatchV2> {
  static constexpr auto spec() {
    using S = protocol::TerminalPatchV2;
    return record<S>("TerminalPatchV2", field<&S::terminal_run_id>("terminal_run_id"),
                     field<&S::base_snapshot_id>("base_snapshot_id"),
                     field<&S::from_state_seq>("from_state_seq"),
                     field<&S::to_state_seq>("to_state_seq"), field<&S::attrs>("attrs"),
                     field<&S::attrs_base_len>("attrs_base_len").omit_when_absent(),
                     field<&S::ops>("ops"));
  }
};

// ---- acknowledgements, requests, input and resize -----------------------------------------

template <>
struct RecordTraits<protocol::RenderAckV2> {
  static constexpr auto spec() {
    using S = protocol::RenderAckV2;
    return record<S>("RenderAckV2", field<&S::terminal_run_id>("terminal_run_id"),
                     field<&S::snapshot_id>("snapshot_id"),
                     field<&S::applied_state_seq>("applied_state_seq"));
  }
};
template <>
struct EnumTraits<protocol::SnapshotRequestReason> {
  static constexpr std::string_view name = "SnapshotRequestReason";
  static constexpr std::array<std::string_view, 5> variants{
      "seq_gap", "missing_base", "renderer_reset", "memory_pressure", "reconnect"};
};
template <>
struct RecordTraits<protocol::RequestSnapshotV2> {
  static constexpr auto spec() {
    using S = protocol::RequestSnapshotV2;
    return record<S>("RequestSnapshotV2", field<&S::terminal_run_id>("terminal_run_id"),
                     field<&S::reason>("reason"), field<&S::cols>("cols"), field<&S::rows>("rows"));
  }
};
template <>
struct RecordTraits<protocol::InputEventV2> {
  static constexpr auto spec() {
    using S = protocol::InputEventV2;
    return record<S>(
        "InputEventV2",
        field<&S::input_stream_id>("input_stream_id").defaulted(protocol::default_input_stream_id),
        field<&S::input_seq>("input_seq"), field<&S::bytes>("bytes"));
  }
};
template <>
struct RecordTraits<protocol::InputAckV2> {
  static constexpr auto spec() {
    using S = protocol::InputAckV2;
    return record<S>(
        "InputAckV2",
        field<&S::input_stream_id>("input_stream_id").defaulted(protocol::default_input_stream_id),
        field<&S::highest_contiguous_input_seq>("highest_contiguous_input_seq"));
  }
};
template <>
struct RecordTraits<protocol::ResizeEventV2> {
  static constexpr auto spec() {
    using S = protocol::ResizeEventV2;
    return record<S>(
        "ResizeEventV2", field<&S::resize_seq>("resize_seq"), field<&S::cols>("cols"),
        field<&S::rows>("rows"),
        field<&S::input_stream_id>("input_stream_id").defaulted(protocol::default_input_stream_id),
        field<&S::last_input_ack>("last_input_ack").defaulted());
  }
};
template <>
struct RecordTraits<protocol::ResizeAckV2> {
  static constexpr auto spec() {
    using S = protocol::ResizeAckV2;
    return record<S>("ResizeAckV2", field<&S::resize_seq>("resize_seq"));
  }
};

// ---- resume records (session records carried by the stream too) ---------------------------

template <>
struct EnumTraits<protocol::ResumeAcceptMode> {
  static constexpr std::string_view name = "ResumeAcceptMode";
  static constexpr std::array<std::string_view, 3> variants{"up_to_date", "replaying_patches",
                                                            "sending_snapshot"};
};
template <>
struct RecordTraits<protocol::ResumeV2> {
  static constexpr auto spec() {
    using S = protocol::ResumeV2;
    return record<S>(
        "ResumeV2", field<&S::terminal_run_id>("terminal_run_id"),
        field<&S::last_applied_state_seq>("last_applied_state_seq"),
        field<&S::last_snapshot_id>("last_snapshot_id"),
        field<&S::input_stream_id>("input_stream_id").defaulted(protocol::default_input_stream_id),
        field<&S::last_input_ack>("last_input_ack"));
  }
};
template <>
struct RecordTraits<protocol::ResumeAcceptedV2> {
  static constexpr auto spec() {
    using S = protocol::ResumeAcceptedV2;
    return record<S>("ResumeAcceptedV2", field<&S::mode>("mode"),
                     field<&S::target_state_seq>("target_state_seq"));
  }
};

// ---- the terminal stream wrapper ----------------------------------------------------------

template <>
struct RecordTraits<protocol::TerminalStreamMessageV2::Input> {
  static constexpr auto spec() {
    using S = protocol::TerminalStreamMessageV2::Input;
    return struct_variant<S>("TerminalStreamMessageV2::Input",
                             field<&S::input_stream_id>("input_stream_id"),
                             field<&S::input_seq>("input_seq"), field<&S::bytes>("bytes"));
  }
};
template <>
struct RecordTraits<protocol::TerminalStreamMessageV2::Exit> {
  static constexpr auto spec() {
    using S = protocol::TerminalStreamMessageV2::Exit;
    return struct_variant<S>("TerminalStreamMessageV2::Exit", field<&S::code>("code"));
  }
};
template <>
struct EnumTraits<protocol::TerminalStreamMessageV2> {
  static constexpr std::string_view name = "TerminalStreamMessageV2";
  static constexpr auto variants = protocol::kTerminalStreamMessageKinds;
};
template <>
struct RecordTraits<protocol::TerminalStreamV2> {
  static constexpr auto spec() {
    using S = protocol::TerminalStreamV2;
    return record<S>("TerminalStreamV2", field<&S::stream_id>("stream_id"),
                     field<&S::message>("message"));
  }
};

// ---- transcript ---------------------------------------------------------------------------

template <>
struct RecordTraits<protocol::RequestTranscriptV2> {
  static constexpr auto spec() {
    using S = protocol::RequestTranscriptV2;
    return record<S>("RequestTranscriptV2", field<&S::terminal_run_id>("terminal_run_id"),
                     field<&S::before_entry_id>("before_entry_id"),
                     field<&S::max_entries>("max_entries"));
  }
};
template <>
struct EnumTraits<protocol::TerminalTranscriptEntryKind> {
  static constexpr std::string_view name = "TerminalTranscriptEntryKind";
  static constexpr std::array<std::string_view, 3> variants{"normal_scrollback", "alt_screen_frame",
                                                            "screen_frame"};
};

// The fragment is read through a record shape named WireFragment (the name its errors show).
template <>
struct RecordTraits<protocol::TerminalTranscriptFrameFragmentV2> {
  static constexpr auto spec() {
    using S = protocol::TerminalTranscriptFrameFragmentV2;
    return record<S>("WireFragment", field<&S::frame_id>("frame_id"),
                     field<&S::fragment_index>("fragment_index"),
                     field<&S::fragment_count>("fragment_count"));
  }
};
// A fragment that does not lie inside its frame is refused, whatever form it came in.
template <>
struct Codec<protocol::TerminalTranscriptFrameFragmentV2>
    : RecordCodec<protocol::TerminalTranscriptFrameFragmentV2> {
  using T = protocol::TerminalTranscriptFrameFragmentV2;
  static DecodeResult<T> read(Reader& r) { return checked(RecordCodec<T>::read(r)); }
  static DecodeResult<T> read_buffered(BufferedRef b) {
    return checked(RecordCodec<T>::read_buffered(b));
  }
  static DecodeResult<T> checked(DecodeResult<T> f);
};

template <>
struct RecordTraits<protocol::TerminalTranscriptEntryV2> {
  static constexpr auto spec() {
    using S = protocol::TerminalTranscriptEntryV2;
    return record<S>("TerminalTranscriptEntryV2", field<&S::entry_id>("entry_id"),
                     field<&S::terminal_run_id>("terminal_run_id"),
                     field<&S::state_seq>("state_seq"), field<&S::kind>("kind"),
                     field<&S::cols>("cols"), field<&S::rows>("rows"),
                     field<&S::captured_at_unix_ms>("captured_at_unix_ms"),
                     field<&S::frame_fragment>("frame_fragment").omit_when_absent());
  }
};
template <>
struct RecordTraits<protocol::TranscriptChunkV2> {
  static constexpr auto spec() {
    using S = protocol::TranscriptChunkV2;
    return record<S>("TranscriptChunkV2", field<&S::terminal_run_id>("terminal_run_id"),
                     field<&S::before_entry_id>("before_entry_id"), field<&S::entries>("entries"),
                     field<&S::attrs>("attrs"), field<&S::has_more>("has_more"));
  }
};

}  // namespace velomink::protocol::msgpack

namespace velomink::protocol {

// Writers of a transcript entry and of a chunk from their parts, so that the predictors of
// encoded_len.hpp can measure them before the values are built. The records' own writers are
// these same functions, so a prediction and the bytes written cannot disagree.
template <class S>
void write_transcript_entry_parts(msgpack::Writer<S>& w, std::uint64_t entry_id,
                                  std::string_view terminal_run_id, std::uint64_t state_seq,
                                  TerminalTranscriptEntryKind kind, std::uint16_t cols,
                                  std::span<const TerminalRow> rows,
                                  std::uint64_t captured_at_unix_ms,
                                  const std::optional<TerminalTranscriptFrameFragmentV2>& fragment);
template <class S>
void write_transcript_chunk_parts(msgpack::Writer<S>& w, std::string_view terminal_run_id,
                                  std::optional<std::uint64_t> before_entry_id,
                                  std::span<const TerminalTranscriptEntryV2> entries,
                                  std::span<const CellAttr> attrs, bool has_more);

}  // namespace velomink::protocol

namespace velomink::protocol::msgpack {

template <>
struct Codec<protocol::TerminalTranscriptEntryV2>
    : RecordCodec<protocol::TerminalTranscriptEntryV2> {
  template <class S>
  static void write(Writer<S>& w, const protocol::TerminalTranscriptEntryV2& e) {
    protocol::write_transcript_entry_parts(w, e.entry_id, e.terminal_run_id, e.state_seq, e.kind,
                                           e.cols, e.rows, e.captured_at_unix_ms, e.frame_fragment);
  }
};
template <>
struct Codec<protocol::TranscriptChunkV2> : RecordCodec<protocol::TranscriptChunkV2> {
  template <class S>
  static void write(Writer<S>& w, const protocol::TranscriptChunkV2& c) {
    protocol::write_transcript_chunk_parts(w, c.terminal_run_id, c.before_entry_id, c.entries,
                                           c.attrs, c.has_more);
  }
};

}  // namespace velomink::protocol::msgpack

namespace velomink::protocol {

// The fields in table order (the read side's table, record_spec<T>(), holds the same keys).
template <class S>
void write_transcript_entry_parts(
    msgpack::Writer<S>& w, std::uint64_t entry_id, std::string_view terminal_run_id,
    std::uint64_t state_seq, TerminalTranscriptEntryKind kind, std::uint16_t cols,
    std::span<const TerminalRow> rows, std::uint64_t captured_at_unix_ms,
    const std::optional<TerminalTranscriptFrameFragmentV2>& fragment) {
  namespace mp = msgpack;
  using E = TerminalTranscriptEntryV2;
  w.record_header(fragment ? 8 : 7);
  w.key(field_key<E, 0>);
  w.uint(entry_id);
  w.key(field_key<E, 1>);
  w.str(terminal_run_id);
  w.key(field_key<E, 2>);
  w.uint(state_seq);
  w.key(field_key<E, 3>);
  mp::Codec<TerminalTranscriptEntryKind>::write(w, kind);
  w.key(field_key<E, 4>);
  w.uint(cols);
  w.key(field_key<E, 5>);
  w.array_header(rows.size());
  for (const TerminalRow& row : rows) mp::Codec<TerminalRow>::write(w, row);
  w.key(field_key<E, 6>);
  w.uint(captured_at_unix_ms);
  if (fragment) {
    w.key(field_key<E, 7>);
    mp::Codec<TerminalTranscriptFrameFragmentV2>::write(w, *fragment);
  }
}

template <class S>
void write_transcript_chunk_parts(msgpack::Writer<S>& w, std::string_view terminal_run_id,
                                  std::optional<std::uint64_t> before_entry_id,
                                  std::span<const TerminalTranscriptEntryV2> entries,
                                  std::span<const CellAttr> attrs, bool has_more) {
  namespace mp = msgpack;
  using C = TranscriptChunkV2;
  w.record_header(5);
  w.key(field_key<C, 0>);
  w.str(terminal_run_id);
  w.key(field_key<C, 1>);
  mp::Codec<std::optional<std::uint64_t>>::write(w, before_entry_id);
  w.key(field_key<C, 2>);
  w.array_header(entries.size());
  for (const TerminalTranscriptEntryV2& e : entries)
    mp::Codec<TerminalTranscriptEntryV2>::write(w, e);
  w.key(field_key<C, 3>);
  w.array_header(attrs.size());
  for (const CellAttr& a : attrs) mp::Codec<CellAttr>::write(w, a);
  w.key(field_key<C, 4>);
  w.boolean(has_more);
}

// The one definition of deserialize<T> (declared in protocol/msgpack/kind_list.hpp); the .cpp
// files instantiate it for the records they export.
template <class T>
std::expected<T, msgpack::DecodeError> deserialize(msgpack::Reader& r) {
  return msgpack::Codec<T>::read(r);
}

// Likewise deserialize_into<T>. A record read by the generated reader alone is read in place; a
// codec with a reader of its own is read and moved.
template <class T>
msgpack::DecodeStatus deserialize_into(msgpack::Reader& r, T& out) {
  if constexpr (msgpack::WireRecord<T>) {
    if constexpr (&msgpack::Codec<T>::read == &msgpack::RecordCodec<T>::read)
      return msgpack::RecordCodec<T>::read_into(r, out);
  }
  auto v = msgpack::Codec<T>::read(r);
  if (!v) return msgpack::decode_fail(std::move(v).error());
  out = std::move(*v);
  return {};
}

// Defines serialize_variant for the record T of a message kind and instantiates it for both
// sinks, with deserialize<T> and deserialize_into<T> (in the .cpp file that exports T; the
// declarations come from VM_PROTOCOL_DECLARE_KIND_RECORD).
#define VM_PROTOCOL_EXPORT_KIND_RECORD(T)                                                   \
  template <class S>                                                                        \
  void serialize_variant(msgpack::Writer<S>& w, std::string_view kind, const T& v) {        \
    w.variant_header(kind);                                                                 \
    msgpack::Codec<T>::write(w, v);                                                         \
  }                                                                                         \
  template void serialize_variant<msgpack::VecSink>(msgpack::Writer<msgpack::VecSink>&,     \
                                                    std::string_view, const T&);            \
  template void serialize_variant<msgpack::CountSink>(msgpack::Writer<msgpack::CountSink>&, \
                                                      std::string_view, const T&);          \
  template std::expected<T, msgpack::DecodeError> deserialize(msgpack::Reader&);            \
  template msgpack::DecodeStatus deserialize_into(msgpack::Reader&, T&);
// deserialize<T> for a nested record that a caller may read alone.
#define VM_PROTOCOL_EXPORT_PART_RECORD(T) \
  template std::expected<T, msgpack::DecodeError> deserialize(msgpack::Reader&);

}  // namespace velomink::protocol
