// Generated terminal stream records: the counter equals the written length, the length equals
// the size formula of the record, reading what was written gives the value back (named and
// positional forms), and the predictors agree with the writers.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "protocol/terminal/encoded_len.hpp"
#include "terminal_test_support.hpp"

namespace velomink::protocol::test {
namespace {

using TC = TerminalColor;
using Kind = TerminalTranscriptEntryKind;
using M = TerminalStreamMessageV2;

// ---- size formulas ------------------------------------------------------------------------

std::size_t U(std::uint64_t v) {
  // MessagePack's shortest unsigned form is assumed: below 128 the value is its own marker, and
  // above that a marker byte precedes 1, 2, 4 or 8 bytes. So 127 costs 1 byte, 128 costs 2, 256
  // costs 3 and 65536 costs 5.
  return v < 128 ? 1 : v < 256 ? 2 : v < 65536 ? 3 : v < (1ull << 32) ? 5 : 9;
}
// The argument is a length in UTF-8 bytes, not characters, and the result includes the header. The
// header grows at 32, 256 and 65536, so 31 bytes of text cost 32 while 32 bytes cost 34.
std::size_t S(std::size_t n) {
  return n + (n < 32 ? 1 : n < 256 ? 2 : n < 65536 ? 3 : 5);
}
// Arrays have no header with a one-byte length as strings do, so the step is from 1 byte at 15
// elements straight to 3 bytes at 16.
std::size_t H(std::size_t n) {
  return n < 16 ? 1 : n < 65536 ? 3 : 5;
}
// Empty content is expected as one single byte, not as the two of an empty bin (c4 00). From one
// byte up it is a bin with its header: 255 bytes cost 257 and 256 bytes cost 259.
std::size_t B(std::size_t n) {
  return n == 0 ? 1 : n + (n < 256 ? 2 : n < 65536 ? 3 : 5);
}
// Non-negative values use the unsigned sizes, so 200 costs 2 bytes and not the 3 of an int 16. The
// negative side stops at 5 bytes, which covers the int16 delta and int32 exit code passed here; a
// wider signed field would need a 9-byte case.
std::size_t I(std::int64_t v) {
  if (v >= 0) return U(static_cast<std::uint64_t>(v));
  return v >= -32 ? 1 : v >= -128 ? 2 : v >= -32768 ? 3 : 5;
}
// The elements are measured one at a time because each size depends on its values. The callback
// can be a lambda or a plain function such as op or entry.
template <class T, class F>
std::size_t list(const std::vector<T>& v, F&& each) {
  std::size_t n = H(v.size());
  for (const T& x : v) n += each(x);
  return n;
}

// The constants in these formulas add up headers and key names. A default colour is the bare
// string, 1 + 7 = 8. An indexed one is a one-entry map, 1 + 8 = 9, before the index. For rgb the
// map, the name and the inner header give 1 + 4 + 1 = 6, and three one-letter keys add 2 each to
// make 12. The positional form drops field keys but keeps the variant name.
std::size_t color(const TerminalColor& c, bool named = true) {
  if (std::holds_alternative<TC::Default>(c.value)) return 8;
  if (auto* i = std::get_if<TC::Indexed>(&c.value)) return 9 + U(i->index);
  const auto& rgb = std::get<TC::Rgb>(c.value);
  return (named ? 12 : 6) + U(rgb.r) + U(rgb.g) + U(rgb.b);
}
// Named: map header 1, "text" 5 and "width" 6 make 12. Positional: only the array header remains.
std::size_t cell(const TerminalCell& c, bool named = true) {
  return (named ? 12 : 1) + S(c.text.size()) + U(c.width);
}
// Named: 1 for the header, 8 for "attr_id" and 6 for "cells" make 15. The named flag has to be
// passed down, since the form applies to nested records too.
std::size_t run(const CellRun& r, bool named = true) {
  return (named ? 15 : 1) + U(r.attr_id) + list(r.cells, [&](auto& c) { return cell(c, named); });
}
std::size_t runs(const std::vector<CellRun>& v, bool named = true) {
  return list(v, [&](auto& r) { return run(r, named); });
}
// Keys "line_id", "wrapped" and "cells" take 8 + 8 + 6, the header 1 and the boolean 1, which
// makes 24. Without keys the header and the boolean leave 2.
std::size_t row(const TerminalRow& r, bool named = true) {
  return (named ? 24 : 2) + U(r.line_id) + runs(r.cells, named);
}
std::size_t rows(const std::vector<TerminalRow>& v, bool named = true) {
  return list(v, [&](auto& r) { return row(r, named); });
}
// Six booleans cost a byte each in both forms, so the positional constant is 1 + 6 = 7. The eight
// key names add another 54 for a total of 61.
std::size_t attr(const CellAttr& a, bool named = true) {
  return (named ? 61 : 7) + color(a.fg, named) + color(a.bg, named);
}
std::size_t attrs(const std::vector<CellAttr>& v, bool named = true) {
  return list(v, [&](auto& a) { return attr(a, named); });
}
// The style is written by name: "block", "bar" and "underline" with their one-byte headers. The
// table is indexed by the enumerator's value, so it must keep the order of CursorStyle.
std::size_t style(CursorStyle s) {
  return std::array<std::size_t, 3>{6, 4, 10}[static_cast<int>(s)];
}
// Both constants include the byte of the visible flag, which has no term of its own: 1 + 4 + 4 + 8
// + 6 + 1 = 24 named, and 1 + 1 = 2 positional.
std::size_t cursor(const CursorState& c, bool named = true) {
  return (named ? 24 : 2) + U(c.row) + U(c.col) + style(c.style);
}
std::size_t palette(const PaletteState& p, bool named = true) {
  return (named ? 35 : 1) + color(p.default_fg, named) + color(p.default_bg, named) +
         color(p.cursor, named) + list(p.ansi, [&](auto& c) { return color(c, named); });
}
// Each constant covers the outer one-entry map, the operation name, the inner header and the field
// keys. For put_cells that is 1 + 10 + 1 + 4 + 4 + 6 = 26. The visitor has one overload per
// alternative, so std::visit stops compiling if an operation is added without a formula.
std::size_t op(const PatchOp& o) {
  struct V {
    std::size_t operator()(const PatchOp::PutCells& x) const {
      return 26 + U(x.row) + U(x.col) + runs(x.cells);
    }
    std::size_t operator()(const PatchOp::ClearRange& x) const {
      return 44 + U(x.row) + U(x.col_start) + U(x.col_end) + U(x.attr_id);
    }
    // A patch row may be held packed, so its size is taken from the unpacked row that value()
    // gives; both ways of holding it must encode to the same length.
    std::size_t operator()(const PatchOp::ReplaceRow& x) const {
      return 23 + U(x.row) + row(x.line.value());
    }
    std::size_t operator()(const PatchOp::ScrollRegion& x) const {
      return 33 + U(x.top) + U(x.bottom) + I(x.delta);
    }
    // A newtype operation wraps its content directly, so there is no inner header or field key: 1
    // for the map and 11 for "set_cursor".
    std::size_t operator()(const PatchOp::SetCursor& x) const { return 12 + cursor(x.cursor); }
    std::size_t operator()(const PatchOp::SetTitle& x) const { return 11 + S(x.title.size()); }
    std::size_t operator()(const PatchOp::SetPalette& x) const { return 13 + palette(x.palette); }
    // Everything but the mode name is fixed: 25 bytes including the boolean. "bracketed_paste"
    // adds 16 and "application_cursor" adds 19, giving 41 and 44.
    std::size_t operator()(const PatchOp::SetMode& x) const {
      return x.mode == TerminalMode::BracketedPaste ? 41 : 44;
    }
    std::size_t operator()(const PatchOp::SwitchAltScreen&) const { return 20; }
    // With no content the operation is the bare name, 1 + 4 bytes, without a map around it.
    std::size_t operator()(const PatchOp::Bell&) const { return 5; }
    std::size_t operator()(const PatchOp::AppendScrollback& x) const {
      return 25 + list(x.rows, [](const PatchRow& r) { return row(r.value()); });
    }
  };
  return std::visit(V{}, o.value);
}
// The second number of each sum is the modes record, 50 bytes named or 4 positional. The first is
// the snapshot's own frame: header, thirteen keys and the reset_app_cache boolean make 129, while
// header and boolean alone make 2.
std::size_t snapshot(const TerminalSnapshotV2& s, bool named = true) {
  return (named ? 129 + 50 : 2 + 4) + S(s.terminal_run_id.size()) + U(s.snapshot_id) +
         U(s.state_seq) + U(s.cols) + U(s.rows) + S(s.title.size()) + cursor(s.cursor, named) +
         palette(s.palette, named) + attrs(s.attrs, named) + rows(s.scrollback_window, named) +
         rows(s.screen_rows, named);
}
// An absent attrs_base_len leaves out its key as well, so it costs nothing; a present one adds 15
// for the key plus the number. The header stays at one byte with six or seven entries.
std::size_t patch(const TerminalPatchV2& p) {
  return 72 + S(p.terminal_run_id.size()) + U(p.base_snapshot_id) + U(p.from_state_seq) +
         U(p.to_state_seq) + attrs(p.attrs) + (p.attrs_base_len ? 15 + U(*p.attrs_base_len) : 0) +
         list(p.ops, op);
}
std::size_t render_ack(const RenderAckV2& a) {
  return 47 + S(a.terminal_run_id.size()) + U(a.snapshot_id) + U(a.applied_state_seq);
}
// The reason table holds name lengths plus one and follows the enumerator order. An absent run id
// keeps its key and writes nil, hence the 1 in place of a string.
std::size_t request_snapshot(const RequestSnapshotV2& r) {
  static constexpr std::size_t reason[] = {8, 13, 15, 16, 10};
  return 34 + (r.terminal_run_id ? S(r.terminal_run_id->size()) : 1) +
         reason[static_cast<int>(r.reason)] + U(r.cols) + U(r.rows);
}
// Taking the parts instead of a record lets InputEventV2 and the stream's Input message share this
// formula; their field names and sizes are the same.
std::size_t input_event(std::string_view id, std::uint64_t seq, const Bytes& b) {
  return 33 + S(id.size()) + U(seq) + B(b.size());
}
std::size_t input_ack(const InputAckV2& a) {
  return 46 + S(a.input_stream_id.size()) + U(a.highest_contiguous_input_seq);
}
std::size_t resize(const ResizeEventV2& r) {
  return 53 + U(r.resize_seq) + U(r.cols) + U(r.rows) + S(r.input_stream_id.size()) +
         U(r.last_input_ack);
}
std::size_t resize_ack(const ResizeAckV2& a) {
  return 12 + U(a.resize_seq);
}
// The lone 1 is the map header and 87 is the sum of the five keys. Both optional fields keep their
// key and cost one byte of nil when absent.
std::size_t resume(const ResumeV2& r) {
  return 1 + 87 + (r.terminal_run_id ? S(r.terminal_run_id->size()) : 1) +
         U(r.last_applied_state_seq) + (r.last_snapshot_id ? U(*r.last_snapshot_id) : 1) +
         S(r.input_stream_id.size()) + U(r.last_input_ack);
}
// The terms follow the wire: header, "mode" key, mode name, "target_state_seq" key, number. The
// name table must keep the order of ResumeAcceptMode.
std::size_t resume_accepted(const ResumeAcceptedV2& r) {
  static constexpr std::size_t mode[] = {11, 18, 17};
  return 1 + 5 + mode[static_cast<int>(r.mode)] + 17 + U(r.target_state_seq);
}
// A message is a one-entry map from kind name to content. The 2 covers the map header and the
// header of the name, which holds as long as kind names stay below 32 bytes.
std::size_t message(const TerminalStreamMessageV2& m) {
  struct V {
    std::size_t operator()(const TerminalSnapshotV2& x) const { return snapshot(x); }
    std::size_t operator()(const TerminalPatchV2& x) const { return patch(x); }
    std::size_t operator()(const RenderAckV2& x) const { return render_ack(x); }
    std::size_t operator()(const RequestSnapshotV2& x) const { return request_snapshot(x); }
    std::size_t operator()(const ResumeV2& x) const { return resume(x); }
    std::size_t operator()(const ResumeAcceptedV2& x) const { return resume_accepted(x); }
    std::size_t operator()(const M::Input& x) const {
      return input_event(x.input_stream_id, x.input_seq, x.bytes);
    }
    std::size_t operator()(const InputAckV2& x) const { return input_ack(x); }
    std::size_t operator()(const ResizeEventV2& x) const { return resize(x); }
    std::size_t operator()(const ResizeAckV2& x) const { return resize_ack(x); }
    // The "code" key is written even without a code, with nil as its value, so the smallest exit
    // content is 6 + 1 = 7 bytes.
    std::size_t operator()(const M::Exit& x) const { return 6 + (x.code ? I(*x.code) : 1); }
  };
  return 2 + m.kind_name().size() + std::visit(V{}, m.value);
}
// The 71 is the header plus the seven keys that are always written. The kind table holds name
// lengths plus one in enumerator order.
std::size_t entry(const TerminalTranscriptEntryV2& e) {
  static constexpr std::size_t kind[] = {18, 17, 13};
  std::size_t n = 71 + U(e.entry_id) + S(e.terminal_run_id.size()) + U(e.state_seq) +
                  kind[static_cast<int>(e.kind)] + U(e.cols) + rows(e.rows) +
                  U(e.captured_at_unix_ms);
  // A missing fragment drops key and value together. When present, 55 is made of 15 for the
  // "frame_fragment" key, 1 for the inner header and 9 + 15 + 15 for its keys.
  if (e.frame_fragment)
    n += 55 + U(e.frame_fragment->frame_id) + U(e.frame_fragment->fragment_index) +
         U(e.frame_fragment->fragment_count);
  return n;
}
std::size_t opt(const std::optional<std::uint64_t>& v) {
  return v ? U(*v) : 1;
}
// The has_more boolean has no term of its own; it is the last byte of the 57.
std::size_t chunk(const TranscriptChunkV2& c) {
  return 57 + S(c.terminal_run_id.size()) + opt(c.before_entry_id) + list(c.entries, entry) +
         attrs(c.attrs);
}

// ---- generators ---------------------------------------------------------------------------

struct Gen {
  // The fixed seed makes every Gen repeat the same draws, so a failing round can be reproduced.
  // Adding or reordering a draw changes all values after it.
  std::mt19937_64 rng{0x7e2a'1a10};

  bool coin() { return rng() % 2; }
  // About half of the calls aim at values where an encoding changes size. Edges above max are
  // redrawn up to eight times, and after that the value is uniform. For max 255 only 0, 1, 127,
  // 128 and 255 qualify.
  std::uint64_t pick(std::uint64_t max) {
    static constexpr std::uint64_t edges[] = {
        0, 1, 127, 128, 255, 256, 65535, 65536, 0xffffffffULL, 0x100000000ULL, UINT64_MAX};
    if (coin()) {
      for (int i = 0; i < 8; ++i) {
        const std::uint64_t e = edges[rng() % 11];
        if (e <= max) return e;
      }
    }
    // For the full range max + 1 would wrap to 0 and the modulo would divide by zero, so the raw
    // draw is used.
    return max == UINT64_MAX ? rng() : rng() % (max + 1);
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(pick(65535)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(pick(0xffffffffULL)); }
  std::uint8_t u8() { return static_cast<std::uint8_t>(pick(255)); }
  // Both bounds are inclusive. Before each of up to four edge draws a coin decides whether to go
  // on, and an edge outside the range is dropped; otherwise the value is uniform. The span must
  // fit in 64 bits, which a full int32 range does with 2^32 values.
  std::int64_t signed_in(std::int64_t lo, std::int64_t hi) {
    static constexpr std::int64_t edges[] = {0,      -1,     -32,   -33,       -128,     -129,
                                             -32768, -32769, 127,   128,       255,      256,
                                             32767,  65535,  65536, INT32_MIN, INT32_MAX};
    for (int i = 0; i < 4 && coin(); ++i) {
      const std::int64_t e = edges[rng() % 17];
      if (e >= lo && e <= hi) return e;
    }
    return lo + static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(hi - lo + 1));
  }
  // Lengths sit on both sides of the string header steps. One call in long_odds goes to 65535 or
  // 65536 bytes, so callers that build many strings pass large odds to keep records small.
  std::string text(std::size_t long_odds = 16) {
    static constexpr std::size_t lengths[] = {0, 1, 4, 31, 32, 255, 256};
    std::size_t n = lengths[rng() % 7];
    if (rng() % long_odds == 0) n = rng() % 2 ? 65535 : 65536;
    static const char* pieces[] = {"a",  "Z", " ", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80",
                                   "\"", "\\"};
    std::string s;
    while (s.size() < n) {
      const std::string_view piece = pieces[rng() % 8];
      // A multi-byte piece that would run past n is replaced by "a", so the text has exactly n
      // bytes and is still valid UTF-8, which the readers insist on.
      s += s.size() + piece.size() <= n ? piece : std::string_view("a");
    }
    return s;
  }
  std::optional<std::string> opt_text() { return rng() % 3 ? std::optional(text()) : std::nullopt; }
  std::optional<std::uint64_t> opt_u64() {
    return coin() ? std::optional(pick(UINT64_MAX)) : std::nullopt;
  }
  // Lengths of the outer lists (boundaries of the array header), and of nested ones.
  std::size_t count() { return std::array<std::size_t, 6>{0, 1, 2, 3, 15, 16}[rng() % 6]; }
  // Used for nested lists so that sizes do not multiply: rows hold runs, and runs hold cells.
  std::size_t few() { return rng() % 4; }
  Bytes bytes() {
    static constexpr std::size_t lengths[] = {0, 1, 2, 255, 256};
    std::size_t n = lengths[rng() % 5];
    // One call in 32 returns 65536 bytes to reach the 5-byte bin header.
    if (rng() % 32 == 0) n = 65536;
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  }

  TerminalColor color() {
    switch (rng() % 3) {
      case 0:
        return TC::default_color();
      case 1:
        return TC::indexed(u16());
      default:
        return TC::rgb(u8(), u8(), u8());
    }
  }
  TerminalCell cell() {
    static const char* texts[] = {
        " ", "a", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", ""};
    // A drawn row can hold hundreds of cells, so the 65536-byte lengths are all but switched off
    // here with odds of one in 2^20. The other lengths, up to 256 bytes, still occur.
    TerminalCell c{rng() % 16 == 0 ? text(1 << 20) : std::string(texts[rng() % 6]), u8()};
    return c;
  }
  CellRun run(std::size_t cells) {
    CellRun r{u32(), {}};
    for (std::size_t i = 0; i < cells; ++i) r.cells.push_back(cell());
    return r;
  }
  TerminalRow row() {
    TerminalRow r{pick(UINT64_MAX), coin(), {}};
    const std::size_t n = rng() % 8 == 0 ? count() : few();
    for (std::size_t i = 0; i < n; ++i) r.cells.push_back(run(rng() % 8 == 0 ? count() : few()));
    return r;
  }
  // A row of a patch, packed half of the time (as the terminal mirror sends its rows).
  PatchRow patch_row(TerminalRow r) {
    // Packing reads r and the other path moves from it, so r must not be used after either return.
    if (coin()) return PatchRow(std::make_shared<const PackedRow>(PackedRow::pack(r)));
    return PatchRow(std::move(r));
  }
  std::vector<TerminalRow> rows() {
    std::vector<TerminalRow> v(rng() % 4 == 0 ? count() : few());
    for (auto& r : v) r = row();
    return v;
  }
  CellAttr attr() {
    return CellAttr{color(), color(), coin(), coin(), coin(), coin(), coin(), coin()};
  }
  std::vector<CellAttr> attrs() {
    std::vector<CellAttr> v(count());
    for (auto& a : v) a = attr();
    return v;
  }
  CursorState cursor() {
    return CursorState{u16(), u16(), coin(), static_cast<CursorStyle>(rng() % 3)};
  }
  PaletteState palette() {
    PaletteState p{color(), color(), color(), {}};
    p.ansi.resize(count());
    for (auto& c : p.ansi) c = color();
    return p;
  }
  PatchOp op() {
    switch (rng() % 11) {
      case 0: {
        PatchOp::PutCells x{u16(), u16(), {}};
        for (std::size_t i = 0, n = few(); i < n; ++i) x.cells.push_back(run(few()));
        return {x};
      }
      case 1:
        return {PatchOp::ClearRange{u16(), u16(), u16(), u32()}};
      case 2:
        return {PatchOp::ReplaceRow{u16(), patch_row(row())}};
      case 3:
        return {PatchOp::ScrollRegion{u16(), u16(),
                                      static_cast<std::int16_t>(signed_in(-32768, 32767))}};
      case 4:
        return {PatchOp::SetCursor{cursor()}};
      case 5:
        return {PatchOp::SetTitle{text()}};
      case 6:
        return {PatchOp::SetPalette{palette()}};
      case 7:
        // The casts from a random index rely on the enumerators being numbered from 0 without
        // gaps.
        return {PatchOp::SetMode{static_cast<TerminalMode>(rng() % 2), coin()}};
      case 8:
        return {PatchOp::SwitchAltScreen{coin()}};
      case 9:
        return {PatchOp::Bell{}};
      default: {
        PatchOp::AppendScrollback x;
        for (TerminalRow& r : rows()) x.rows.push_back(patch_row(std::move(r)));
        return {x};
      }
    }
  }
  TerminalPatchV2 patch() {
    // Braced initialisation evaluates its items from left to right, so the draws happen in member
    // order.
    TerminalPatchV2 p{text(),
                      pick(UINT64_MAX),
                      pick(UINT64_MAX),
                      pick(UINT64_MAX),
                      attrs(),
                      coin() ? std::optional(u32()) : std::nullopt,
                      {}};
    p.ops.resize(count());
    for (auto& o : p.ops) o = op();
    return p;
  }
  TerminalSnapshotV2 snapshot() {
    return TerminalSnapshotV2{
        text(),    pick(UINT64_MAX), pick(UINT64_MAX), u16(),
        u16(),     text(),           cursor(),         TerminalModes{coin(), coin(), coin()},
        palette(), attrs(),          coin(),           rows(),
        rows()};
  }
  RenderAckV2 render_ack() { return RenderAckV2{text(), pick(UINT64_MAX), pick(UINT64_MAX)}; }
  RequestSnapshotV2 request_snapshot() {
    return RequestSnapshotV2{opt_text(), static_cast<SnapshotRequestReason>(rng() % 5), u16(),
                             u16()};
  }
  InputEventV2 input_event() { return InputEventV2{text(), pick(UINT64_MAX), bytes()}; }
  InputAckV2 input_ack() { return InputAckV2{text(), pick(UINT64_MAX)}; }
  ResizeEventV2 resize() {
    return ResizeEventV2{pick(UINT64_MAX), u16(), u16(), text(), pick(UINT64_MAX)};
  }
  ResizeAckV2 resize_ack() { return ResizeAckV2{pick(UINT64_MAX)}; }
  ResumeV2 resume() {
    return ResumeV2{opt_text(), pick(UINT64_MAX), opt_u64(), text(), pick(UINT64_MAX)};
  }
  TerminalStreamMessageV2 message() {
    switch (rng() % 11) {
      case 0:
        return {snapshot()};
      case 1:
        return {patch()};
      case 2:
        return {render_ack()};
      case 3:
        return {request_snapshot()};
      case 4:
        return {resume()};
      case 5:
        return {ResumeAcceptedV2{static_cast<ResumeAcceptMode>(rng() % 3), pick(UINT64_MAX)}};
      case 6:
        return {M::Input{text(), pick(UINT64_MAX), bytes()}};
      case 7:
        return {input_ack()};
      case 8:
        return {resize()};
      case 9:
        return {resize_ack()};
      default:
        return {M::Exit{
            coin() ? std::optional(static_cast<std::int32_t>(signed_in(INT32_MIN, INT32_MAX)))
                   : std::nullopt}};
    }
  }
  std::optional<TerminalTranscriptFrameFragmentV2> fragment() {
    if (coin()) return std::nullopt;
    // The count is at least 1 and the index is drawn below it, because the reader refuses a
    // fragment with index >= count. A count of 0 would also make the modulo divide by zero.
    const std::uint32_t count = std::max<std::uint32_t>(1, u32());
    return TerminalTranscriptFrameFragmentV2{pick(UINT64_MAX),
                                             static_cast<std::uint32_t>(rng() % count), count};
  }
  TerminalTranscriptEntryV2 entry() {
    return TerminalTranscriptEntryV2{
        pick(UINT64_MAX), text(),           pick(UINT64_MAX), static_cast<Kind>(rng() % 3), u16(),
        rows(),           pick(UINT64_MAX), fragment()};
  }
  TranscriptChunkV2 chunk() {
    TranscriptChunkV2 c{text(), opt_u64(), {}, attrs(), coin()};
    // At most three entries, since each one brings its own list of rows.
    c.entries.resize(few());
    for (auto& e : c.entries) e = entry();
    return c;
  }
};

// ---- checks -------------------------------------------------------------------------------

enum class Positional { Readable, WrittenOnly };

// The record alone, both forms: counted == written == formula, and read back.
template <class T>
void check_record(const T& v, std::size_t formula,
                  std::optional<std::size_t> positional_formula = std::nullopt,
                  Positional positional = Positional::Readable) {
  // Writing comes first because the other checks need the bytes. The formula is computed apart
  // from the codec, so a mistake shared by counter and writer still shows up.
  const Bytes named = encode(v);
  EXPECT_EQ(count(v), named.size());
  EXPECT_EQ(named.size(), formula);
  auto back = read<T>(named);
  // ASSERT leaves only this helper, not the calling test, so the next records are still checked.
  // It also guards the dereference that follows.
  ASSERT_TRUE(back.has_value()) << back.error().text();
  // EXPECT_TRUE prints no record contents; the round number from SCOPED_TRACE tells which record
  // failed.
  EXPECT_TRUE(*back == v);

  const Bytes array = encode(v, false);
  EXPECT_EQ(count(v, false), array.size());
  if (positional_formula) {
    EXPECT_EQ(array.size(), *positional_formula);
  }
  // The written-only case still compares count and length above, and skips just the read back.
  if (positional == Positional::Readable) {
    auto back_array = read<T>(array);
    ASSERT_TRUE(back_array.has_value()) << back_array.error().text();
    EXPECT_TRUE(*back_array == v);
  }
}

// The record under a kind name through the exported entry point.
template <class T>
void check_kind(std::string_view kind, const T& v, std::size_t formula) {
  const Bytes b = variant_bytes(kind, v);
  EXPECT_EQ(variant_count(kind, v), b.size());
  // The wrapper is a one-entry map, so it adds its header, the name's header and the name. Kind
  // names of 32 bytes or more would need a longer name header and break the 2.
  EXPECT_EQ(b.size(), 2 + kind.size() + formula);
  auto back = read_variant_content<T>(b, kind);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_TRUE(*back == v);
}

template <class T>
void check_record_and_kind(std::string_view kind, const T& v, std::size_t formula) {
  check_record(v, formula);
  check_kind(kind, v, formula);
}

// A patch left without attrs_base_len has no readable positional form (the field sits before
// "ops"); the system never writes that form.
bool positional_readable(const TerminalPatchV2& p) {
  return p.attrs_base_len.has_value();
}
bool positional_readable(const TerminalStreamMessageV2& m) {
  auto* p = std::get_if<TerminalPatchV2>(&m.value);
  // Only the patch kind can lack a readable positional form; the limit carries over to a message,
  // and to a stream record, that contains such a patch.
  return !p || positional_readable(*p);
}
Positional form_of(bool readable) {
  return readable ? Positional::Readable : Positional::WrittenOnly;
}

constexpr int kRounds = 200;

TEST(TerminalProperty, ColoursCursorPaletteModesRowsAndAttributes) {
  Gen g;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    const TerminalColor c = g.color();
    check_record(c, color(c), color(c, false));
    const CursorState cur = g.cursor();
    check_record(cur, cursor(cur), cursor(cur, false));
    const TerminalModes modes{g.coin(), g.coin(), g.coin()};
    // Three booleans have a constant size: 1 + 11 + 16 + 19 + 3 = 50 named and 1 + 3 = 4
    // positional.
    check_record(modes, 50, 4);
    const PaletteState pal = g.palette();
    check_record(pal, palette(pal), palette(pal, false));
    const TerminalCell ce = g.cell();
    check_record(ce, cell(ce), cell(ce, false));
    const TerminalRow r = g.row();
    check_record(r, row(r), row(r, false));
    EXPECT_EQ(terminal_row_v2_encoded_len(r), row(r));
    const CellAttr a = g.attr();
    check_record(a, attr(a), attr(a, false));
  }
}

TEST(TerminalProperty, PatchOperationsPatchesAndSnapshots) {
  Gen g;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    const PatchOp o = g.op();
    check_record(o, op(o));
    const TerminalPatchV2 p = g.patch();
    check_record(p, patch(p), std::nullopt, form_of(positional_readable(p)));
    check_kind("terminal_patch_v2", p, patch(p));
    // The content is the same under both names, so only the name's length changes the total.
    check_kind("patch", p, patch(p));
    // This predictor includes the kind wrapper: 2 header bytes plus the 17 of "terminal_patch_v2"
    // make 19.
    EXPECT_EQ(terminal_patch_v2_encoded_len(p), 19 + patch(p));
    mp::Writer<mp::CountSink> counter{mp::CountSink()};
    encoded_size(counter, p);
    // The same writing code runs into a sink that only counts; its result has no wrapper, hence no
    // 19 here.
    EXPECT_EQ(mp::count_result(counter), patch(p));

    const TerminalSnapshotV2 s = g.snapshot();
    check_record(s, snapshot(s), snapshot(s, false));
    check_kind("terminal_snapshot_v2", s, snapshot(s));
    mp::Writer<mp::CountSink> snap_counter{mp::CountSink()};
    encoded_size(snap_counter, s);
    EXPECT_EQ(mp::count_result(snap_counter), snapshot(s));
  }
}

TEST(TerminalProperty, AcknowledgementsRequestsInputAndResize) {
  Gen g;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    const RenderAckV2 ra = g.render_ack();
    check_record_and_kind("render_ack_v2", ra, render_ack(ra));
    const RequestSnapshotV2 rs = g.request_snapshot();
    check_record_and_kind("request_snapshot_v2", rs, request_snapshot(rs));
    const InputEventV2 ie = g.input_event();
    check_record_and_kind("input_event_v2", ie,
                          input_event(ie.input_stream_id, ie.input_seq, ie.bytes));
    const InputAckV2 ia = g.input_ack();
    check_record_and_kind("input_ack_v2", ia, input_ack(ia));
    const ResizeEventV2 re = g.resize();
    check_record_and_kind("resize_event_v2", re, resize(re));
    const ResizeAckV2 rk = g.resize_ack();
    check_record_and_kind("resize_ack_v2", rk, resize_ack(rk));
  }
}

TEST(TerminalProperty, StreamMessagesAndTheirWrapper) {
  Gen g;
  // Each round draws one of eleven kinds, so 400 rounds give each about 36 samples.
  for (int i = 0; i < 2 * kRounds; ++i) {
    SCOPED_TRACE(i);
    const TerminalStreamMessageV2 m = g.message();
    check_record(m, message(m), std::nullopt, form_of(positional_readable(m)));
    const TerminalStreamV2 w{g.text(), m};
    // The 19 is the map header, 10 for the "stream_id" key and 8 for "message".
    check_record(w, 19 + S(w.stream_id.size()) + message(m), std::nullopt,
                 form_of(positional_readable(m)));
    check_kind("terminal_stream_v2", w, 19 + S(w.stream_id.size()) + message(m));
  }
}

TEST(TerminalProperty, TranscriptEntriesChunksAndTheirPredictors) {
  Gen g;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    const TerminalTranscriptEntryV2 e = g.entry();
    check_record(e, entry(e));
    // The predictor takes loose parts, so a caller can size an entry before building it; has no
    // wrapper in its result.
    EXPECT_EQ(terminal_transcript_entry_v2_parts_encoded_len(
                  e.entry_id, e.terminal_run_id, e.state_seq, e.kind, e.cols, e.rows,
                  e.captured_at_unix_ms, e.frame_fragment),
              entry(e));
    // The parts writer (which the entry's codec uses) writes what the field table says.
    Bytes by_table;
    mp::Writer<mp::VecSink> tw{mp::VecSink(by_table)};
    mp::RecordCodec<TerminalTranscriptEntryV2>::write(tw, e);
    EXPECT_EQ(by_table, encode(e));

    const TranscriptChunkV2 c = g.chunk();
    check_record(c, chunk(c));
    check_kind("transcript_chunk_v2", c, chunk(c));
    // Unlike the entry predictor this one counts the wrapper: 2 + 19 for "transcript_chunk_v2". It
    // is not given has_more, which costs one byte whatever its value.
    EXPECT_EQ(transcript_chunk_v2_parts_encoded_len(c.terminal_run_id, c.before_entry_id, c.entries,
                                                    c.attrs),
              21 + chunk(c));
    Bytes chunk_by_table;
    mp::Writer<mp::VecSink> cw{mp::VecSink(chunk_by_table)};
    mp::RecordCodec<TranscriptChunkV2>::write(cw, c);
    EXPECT_EQ(chunk_by_table, encode(c));

    const RequestTranscriptV2 rt{g.text(), g.opt_u64(), g.u32()};
    check_record_and_kind(
        "request_transcript_v2", rt,
        45 + S(rt.terminal_run_id.size()) + opt(rt.before_entry_id) + U(rt.max_entries));
  }
}

}  // namespace
}  // namespace velomink::protocol::test
