// Every worked byte sequence and size of the terminal stream records, in one table: the bytes
// written, the count of the same value, and the value read back from those bytes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "protocol/terminal/encoded_len.hpp"
#include "terminal_test_support.hpp"

namespace velomink::protocol::test {
namespace {

// One row of the table. The test compares size with counted and, when there are bytes, with
// written.size(), so the counter and the writer are each held to the same hand-worked number and
// not merely to each other.
struct Golden {
  std::string name;
  Bytes written;
  // Taken from the counting functions, not from written.size(); a counter that drifts from the
  // writer therefore shows up as a mismatch.
  std::size_t counted = 0;
  std::string spec;  // expected bytes in the wire() notation; empty: only the size is given
  std::size_t size = 0;
  // The default of true lets rows that never attempt a read pass the final check.
  bool read_back = true;  // reading `written` gave the value again (or was not asked for)
};

// No skips the read in record_case and leaves Golden::read_back true, so such a row proves bytes
// and size only.
enum class ReadBack { Yes, No };

// Builds a row for a value written without an outer variant name. named selects maps keyed by
// field name or, when false, plain arrays, and must reach encode and count alike or the two sizes
// would differ. read gets no such flag, so it has to accept either shape from the bytes. T needs
// operator== for the comparison.
template <class T>
Golden record_case(std::string name, const T& v, std::string spec, std::size_t size,
                   bool named = true, ReadBack rb = ReadBack::Yes) {
  // The initialisers follow the member order of Golden, and read_back is left out so that it keeps
  // its default.
  Golden g{std::move(name), encode(v, named), count(v, named), std::move(spec), size};
  if (rb == ReadBack::Yes) {
    auto back = read<T>(g.written);
    // A failed read gives an empty result; testing back first turns that into false instead of
    // dereferencing it.
    g.read_back = back && *back == v;
  }
  return g;
}

// Builds a row for a value wrapped in a one-entry map from kind to content, so size includes the
// wrapper: 1 byte for the map header, then the kind string with its header. For the bell patch
// that is 1 + 18 + 87 = 106. The same kind goes to the writer, the counter and the reader, and
// must be the name that belongs to T.
template <class T>
Golden variant_case(std::string name, std::string_view kind, const T& v, std::string spec,
                    std::size_t size) {
  Golden g{std::move(name), variant_bytes(kind, v), variant_count(kind, v), std::move(spec), size};
  auto back = read_variant_content<T>(g.written, kind);
  g.read_back = back && *back == v;
  return g;
}

// Leaves written and spec empty, which switches off the byte comparison and the written-size
// check. Use it for results of length functions and for values whose bytes would be too long to
// spell out.
Golden size_case(std::string name, std::size_t counted, std::size_t size) {
  return Golden{std::move(name), {}, counted, {}, size};
}

// The bytes of frequently repeated pieces.
const std::string kDefault = R"(a7 "default")";
// 77 bytes: the map header, 11 for each of the two colours, and 54 for the six flags with their
// keys. Specs that embed this piece depend on that length, so a new attribute field changes their
// sizes too.
const std::string kDefaultAttr =
    R"(88 a2 "fg" a7 "default" a2 "bg" a7 "default" a4 "bold" c2 a6 "italic" c2 a9 "underline" c2
       a7 "inverse" c2 ad "strikethrough" c2 a3 "dim" c2)";
// 32 bytes. Every key is a MessagePack short string whose header is a0 plus the length, so
// "visible" starts with a7; c2 and c3 are false and true.
const std::string kCursorHome =
    R"(84 a3 "row" 00 a3 "col" 00 a7 "visible" c3 a5 "style" a5 "block")";
// 50 bytes, whatever the flags are, since true and false both take one byte.
const std::string kModesOff =
    R"(83 aa "alt_screen" c2 af "bracketed_paste" c2 b2 "application_cursor" c2)";
// 60 bytes, ending in 90, the header of an empty list; palette rows with entries start from this
// size and add to it.
const std::string kDefaultPalette =
    R"(84 aa "default_fg" a7 "default" aa "default_bg" a7 "default" a6 "cursor" a7 "default"
       a4 "ansi" 90)";
// 26 bytes, with line_id 1 and no runs. The transcript entries below splice it in after the header
// of a one-row list.
const std::string kEmptyRow1 = R"(83 a7 "line_id" 01 a7 "wrapped" c2 a5 "cells" 90)";

// Lets a row name just the alternative, such as PatchOp::Bell{}, and converts it to the variant on
// the way in.
PatchOp op(PatchOp::Variant v) {
  return PatchOp{std::move(v)};
}

// The smallest snapshot with one attribute. Title, modes, reset_app_cache and the two row lists
// are not set here; the expected bytes pin their defaults as an empty string, all false, false and
// two empty lists.
TerminalSnapshotV2 small_snapshot() {
  TerminalSnapshotV2 s;
  s.terminal_run_id = "r001";
  s.snapshot_id = 1;
  s.state_seq = 0;
  s.cols = 80;
  s.rows = 24;
  s.cursor = CursorState{0, 0, true, CursorStyle::Block};
  s.palette = default_palette();
  s.attrs = {default_attr()};
  return s;
}

// An empty base leaves the attrs_base_len field out altogether, so the map header is 86; with a
// value it becomes 87 and the patch grows by 15 bytes of key plus the number, 87 to 103 for base
// 3.
TerminalPatchV2 bell_patch(std::optional<std::uint32_t> base) {
  return TerminalPatchV2{"abcd", 1, 5, 5, {}, base, {op(PatchOp::Bell{})}};
}

// Unlike attrs_base_len in a patch, a missing code is still written: the key stays and its value
// is c0, nil. Exit 0 and no code thus have the same size but different bytes.
TerminalStreamV2 shell_exit(std::optional<std::int32_t> code) {
  return TerminalStreamV2{"workspace_shell", {TerminalStreamMessageV2::Exit{code}}};
}
// code is the wire notation of the number alone. Everything before it takes 67 bytes, so each exit
// row has size 67 plus the bytes of its code.
std::string shell_exit_spec(const std::string& code) {
  return R"(81 b2 "terminal_stream_v2" 82 a9 "stream_id" af "workspace_shell" a7 "message"
            81 a4 "exit" 81 a4 "code" )" +
         code;
}

// A palette of n rgb entries whose components at or above 128 number `high`.
PaletteState rgb_palette(int n, int high) {
  // Starts from the default palette of 60 bytes, to which the loop adds ansi entries.
  PaletteState p = default_palette();
  for (int i = 0; i < n; ++i) {
    // Values below 128 take one byte each, which makes an entry with no high component 15 bytes.
    std::uint8_t c[3] = {1, 2, 3};
    // high is used up across entries, filling red, green and blue before moving on: 20 gives six
    // entries with all three at 200 and a seventh with two. Each 200 costs one extra byte. If high
    // exceeds 3 * n, the remainder has no effect.
    for (int k = 0; k < 3 && high > 0; ++k, --high) c[k] = 200;
    p.ansi.push_back(TerminalColor::rgb(c[0], c[1], c[2]));
  }
  return p;
}

std::vector<Golden> golden_cases() {
  using TC = TerminalColor;
  std::vector<Golden> g;

  // Colours.
  g.push_back(record_case("default colour", TC::default_color(), kDefault, 8));
  // 1 byte of map header, 8 of name and 1 of value. Numbers up to 127 are their own single byte.
  g.push_back(record_case("indexed 5", TC::indexed(5), R"(81 a7 "indexed" 05)", 10));
  g.push_back(record_case("indexed 7", TC::indexed(7), R"(81 a7 "indexed" 07)", 10));
  // From 128 to 255 a number takes the prefix cc and one byte, hence 11 instead of 10.
  g.push_back(record_case("indexed 200", TC::indexed(200), R"(81 a7 "indexed" cc c8)", 11));
  g.push_back(record_case("indexed 255", TC::indexed(255), R"(81 a7 "indexed" cc ff)", 11));
  // The first value that no longer fits in one byte: prefix cd and two bytes, high byte first. 300
  // is 0x012c, written 01 2c.
  g.push_back(record_case("indexed 256", TC::indexed(256), R"(81 a7 "indexed" cd 01 00)", 12));
  g.push_back(record_case("indexed 300", TC::indexed(300), R"(81 a7 "indexed" cd 01 2c)", 12));
  g.push_back(record_case("rgb 12 12 12", TC::rgb(12, 12, 12),
                          R"(81 a3 "rgb" 83 a1 "r" 0c a1 "g" 0c a1 "b" 0c)", 15));
  g.push_back(record_case("rgb 255 0 0", TC::rgb(255, 0, 0),
                          R"(81 a3 "rgb" 83 a1 "r" cc ff a1 "g" 00 a1 "b" 00)", 16));
  // Two components need the cc prefix, so this is the 15 bytes of the all-low colour plus 2.
  g.push_back(record_case("rgb 255 0 128", TC::rgb(255, 0, 128),
                          R"(81 a3 "rgb" 83 a1 "r" cc ff a1 "g" 00 a1 "b" cc 80)", 17));
  // Positional form drops the field names but not the variant name: 83 becomes 93 and three 2-byte
  // keys go, 17 - 6 = 11.
  g.push_back(record_case("rgb 255 0 128 positional", TC::rgb(255, 0, 128),
                          R"(81 a3 "rgb" 93 cc ff 00 cc 80)", 11, false));

  // Cursor, palette, modes.
  g.push_back(
      record_case("cursor home", CursorState{0, 0, true, CursorStyle::Block}, kCursorHome, 32));
  // The four keys take 22 bytes, so 32 shrinks to 10. The style remains text here and is not
  // turned into a number.
  g.push_back(record_case("cursor home positional", CursorState{0, 0, true, CursorStyle::Block},
                          R"(94 00 00 c3 a5 "block")", 10, false));
  // Against the home cursor, row 300 adds 2 bytes, column 200 adds 1 and the longer style name
  // adds 4: 32 + 7 = 39.
  g.push_back(record_case("cursor 300 200 hidden underline",
                          CursorState{300, 200, false, CursorStyle::Underline},
                          R"(84 a3 "row" cd 01 2c a3 "col" cc c8 a7 "visible" c2 a5 "style"
                             a9 "underline")",
                          39));
  g.push_back(size_case("cursor style bar is 2 less",
                        count(CursorState{0, 0, true, CursorStyle::Bar}), 30));
  g.push_back(size_case("cursor style underline is 4 more",
                        count(CursorState{0, 0, true, CursorStyle::Underline}), 36));
  g.push_back(record_case("default palette", default_palette(), kDefaultPalette, 60));
  g.push_back(record_case("default palette positional", default_palette(),
                          R"(94 a7 "default" a7 "default" a7 "default" 90)", 26, false));
  // 60 for the default palette, 15 entries of 15 bytes and 20 extra bytes for high components: 60
  // + 225 + 20 = 305.
  g.push_back(size_case("palette of 15 rgb, 20 high components", count(rgb_palette(15, 20)), 305));
  // The sixteenth entry pushes the list header from 1 byte to 3, so the sum is 60 + 2 + 240 + 25 =
  // 327. Leaving out the 2 is the mistake this row catches.
  g.push_back(size_case("palette of 16 rgb, 25 high components", count(rgb_palette(16, 25)), 327));
  g.push_back(record_case(
      "modes off on off", TerminalModes{false, true, false},
      R"(83 aa "alt_screen" c2 af "bracketed_paste" c3 b2 "application_cursor" c2)", 50));
  g.push_back(
      record_case("modes positional", TerminalModes{false, true, false}, "93 c2 c3 c2", 4, false));

  // Cells, runs, rows, attributes.
  g.push_back(record_case("default attribute", default_attr(), kDefaultAttr, 77));
  g.push_back(
      record_case("blank cell", TerminalCell{" ", 1}, R"(82 a4 "text" a1 20 a5 "width" 01)", 15));
  g.push_back(
      record_case("cell a", TerminalCell{"a", 1}, R"(82 a4 "text" a1 "a" a5 "width" 01)", 15));
  g.push_back(record_case("cell width 200", TerminalCell{"a", 200},
                          R"(82 a4 "text" a1 "a" a5 "width" cc c8)", 16));
  // 31 bytes is the longest text whose length still fits in the one-byte string header, bf.
  g.push_back(record_case("cell of 31 bytes", TerminalCell{std::string(31, 'x'), 1},
                          R"(82 a4 "text" bf ")" + std::string(31, 'x') + R"(" a5 "width" 01)",
                          45));
  // One more byte of text costs two on the wire, 45 to 47, because the header becomes d9 followed
  // by the length.
  g.push_back(record_case("cell of 32 bytes", TerminalCell{std::string(32, 'x'), 1},
                          R"(82 a4 "text" d9 20 ")" + std::string(32, 'x') + R"(" a5 "width" 01)",
                          47));
  g.push_back(record_case("run of cell a", run_of(0, "a"),
                          R"(82 a7 "attr_id" 00 a5 "cells" 91 82 a4 "text" a1 "a" a5 "width" 01)",
                          32));
  // A run is 17 bytes without cells and each one-letter cell is 15: 17 + 30 = 47. Placed in an
  // empty row of 26 bytes, that gives the 73 of the next case.
  g.push_back(record_case("run hi", run_of(0, "hi"),
                          R"(82 a7 "attr_id" 00 a5 "cells" 92 82 a4 "text" a1 "h" a5 "width" 01
                             82 a4 "text" a1 "i" a5 "width" 01)",
                          47));
  g.push_back(record_case("row 1 with run hi", TerminalRow{1, false, {run_of(0, "hi")}},
                          R"(83 a7 "line_id" 01 a7 "wrapped" c2 a5 "cells" 91 82 a7 "attr_id" 00
                             a5 "cells" 92 82 a4 "text" a1 "h" a5 "width" 01
                             82 a4 "text" a1 "i" a5 "width" 01)",
                          73));
  g.push_back(record_case("empty row 1", TerminalRow{1, false, {}}, kEmptyRow1, 26));
  g.push_back(record_case("empty row 5", TerminalRow{5, false, {}},
                          R"(83 a7 "line_id" 05 a7 "wrapped" c2 a5 "cells" 90)", 26));
  g.push_back(
      record_case("empty row 5 positional", TerminalRow{5, false, {}}, "93 05 c2 90", 4, false));
  g.push_back(record_case("list of one row", std::vector<TerminalRow>{{5, false, {}}},
                          R"(91 83 a7 "line_id" 05 a7 "wrapped" c2 a5 "cells" 90)", 27));
  // This and the next three rows cross the widths of an unsigned number: 127 takes 1 byte, 128
  // takes 2, 65536 takes 5 and 2^32 takes 9, so the row grows from 26 to 27, 30 and 34.
  g.push_back(record_case("row line 127", TerminalRow{127, false, {}},
                          R"(83 a7 "line_id" 7f a7 "wrapped" c2 a5 "cells" 90)", 26));
  g.push_back(record_case("row line 128", TerminalRow{128, false, {}},
                          R"(83 a7 "line_id" cc 80 a7 "wrapped" c2 a5 "cells" 90)", 27));
  g.push_back(record_case("row line 65536", TerminalRow{65536, false, {}},
                          R"(83 a7 "line_id" ce 00 01 00 00 a7 "wrapped" c2 a5 "cells" 90)", 30));
  g.push_back(record_case(
      "row line 2^32", TerminalRow{1ull << 32, false, {}},
      R"(83 a7 "line_id" cf 00 00 00 01 00 00 00 00 a7 "wrapped" c2 a5 "cells" 90)", 34));
  // For a row, the length function gives the same result as count, with no variant name added. The
  // patch length function below does include one.
  g.push_back(size_case("terminal_row_v2_encoded_len of row 5",
                        terminal_row_v2_encoded_len(TerminalRow{5, false, {}}), 26));
  g.push_back(size_case("terminal_row_v2_encoded_len of row 1 with hi",
                        terminal_row_v2_encoded_len(TerminalRow{1, false, {run_of(0, "hi")}}), 73));

  // Patch operations.
  g.push_back(record_case("bell", op(PatchOp::Bell{}), R"(a4 "bell")", 5));
  // An alternative holding a single value writes it straight after the name, without an inner map.
  // Bell holds nothing and is therefore just its name, with no map at all.
  g.push_back(record_case("switch_alt_screen on", op(PatchOp::SwitchAltScreen{true}),
                          R"(81 b1 "switch_alt_screen" c3)", 20));
  // The initialisers are row, col_start, col_end and attr_id in that order; 79 is 4f, still one
  // byte.
  g.push_back(record_case("clear_range 2 0 79 0", op(PatchOp::ClearRange{2, 0, 79, 0}),
                          R"(81 ab "clear_range" 84 a3 "row" 02 a9 "col_start" 00 a7 "col_end" 4f
                             a7 "attr_id" 00)",
                          48));
  g.push_back(record_case("clear_range positional", op(PatchOp::ClearRange{2, 0, 79, 0}),
                          R"(81 ab "clear_range" 94 02 00 4f 00)", 18, false));
  // Small negative numbers also fit in one byte: -1 is ff.
  g.push_back(record_case("scroll_region 0 23 -1", op(PatchOp::ScrollRegion{0, 23, -1}),
                          R"(81 ad "scroll_region" 83 a3 "top" 00 a6 "bottom" 17 a5 "delta" ff)",
                          36));
  g.push_back(record_case(
      "set_mode bracketed_paste on", op(PatchOp::SetMode{TerminalMode::BracketedPaste, true}),
      R"(81 a8 "set_mode" 82 a4 "mode" af "bracketed_paste" a7 "enabled" c3)", 41));
  g.push_back(size_case("set_mode application_cursor",
                        count(op(PatchOp::SetMode{TerminalMode::ApplicationCursor, false})), 44));
  // Each pair is the text length and the bytes around the text. The map header and the name
  // "set_title" take 11; the string header adds 1 up to 31 bytes, 2 up to 255, 3 up to 65535 and 5
  // beyond, which gives 12, 13, 14 and 16.
  for (const auto& [n, overhead] : std::vector<std::pair<std::size_t, std::size_t>>{
           {31, 12}, {32, 13}, {255, 13}, {256, 14}, {65535, 14}, {65536, 16}}) {
    g.push_back(size_case("set_title of " + std::to_string(n) + " bytes",
                          count(op(PatchOp::SetTitle{std::string(n, 't')})), n + overhead));
  }

  // Patches.
  g.push_back(
      record_case("empty patch", TerminalPatchV2{},
                  R"(86 af "terminal_run_id" a0 b0 "base_snapshot_id" 00 ae "from_state_seq" 00
                             ac "to_state_seq" 00 a5 "attrs" 90 a3 "ops" 90)",
                  78));
  // The absent attrs_base_len is left out of the array as well, so there are six elements and ops
  // comes sixth, directly after attrs. Reading back is switched off for this row.
  g.push_back(record_case("empty patch positional", TerminalPatchV2{}, "96 a0 00 00 00 90 90", 7,
                          false, ReadBack::No));
  // A base of 0 is a present value, not a missing one: the field is written and adds 16 bytes to
  // the 78 of the empty patch.
  g.push_back(size_case("empty patch with attrs_base_len 0",
                        count(TerminalPatchV2{"", 0, 0, 0, {}, 0, {}}), 94));
  // The length function counts the patch inside its "terminal_patch_v2" wrapper, 1 + 18 bytes, so
  // it gives 78 + 19 = 97 where count gives 78.
  g.push_back(size_case("terminal_patch_v2_encoded_len of the empty patch",
                        terminal_patch_v2_encoded_len(TerminalPatchV2{}), 97));
  // 127 is the largest base that takes one byte: 78 + 16 + 19 = 113.
  g.push_back(size_case("terminal_patch_v2_encoded_len with attrs_base_len 127",
                        terminal_patch_v2_encoded_len(TerminalPatchV2{"", 0, 0, 0, {}, 127, {}}),
                        113));
  g.push_back(variant_case("terminal_patch_v2 bell", "terminal_patch_v2", bell_patch(std::nullopt),
                           R"(81 b1 "terminal_patch_v2" 86 af "terminal_run_id" a4 "abcd"
                              b0 "base_snapshot_id" 01 ae "from_state_seq" 05 ac "to_state_seq" 05
                              a5 "attrs" 90 a3 "ops" 91 a4 "bell")",
                           106));
  g.push_back(record_case("bell patch", bell_patch(std::nullopt),
                          R"(86 af "terminal_run_id" a4 "abcd" b0 "base_snapshot_id" 01
                             ae "from_state_seq" 05 ac "to_state_seq" 05 a5 "attrs" 90 a3 "ops" 91
                             a4 "bell")",
                          87));
  g.push_back(record_case("bell patch with attrs_base_len 3", bell_patch(3),
                          R"(87 af "terminal_run_id" a4 "abcd" b0 "base_snapshot_id" 01
                             ae "from_state_seq" 05 ac "to_state_seq" 05 a5 "attrs" 90
                             ae "attrs_base_len" 03 a3 "ops" 91 a4 "bell")",
                          103));
  g.push_back(size_case("terminal_patch_v2_encoded_len of the bell patch",
                        terminal_patch_v2_encoded_len(bell_patch(std::nullopt)), 106));

  // Snapshots.
  TerminalSnapshotV2 bare;
  // terminal_run_id and attrs stay empty here. The small snapshot has 4 characters of run id and
  // one 77-byte attribute more, which accounts for 280 against its 361.
  bare.cols = 80;
  bare.rows = 24;
  bare.cursor = CursorState{0, 0, true, CursorStyle::Block};
  bare.palette = default_palette();
  g.push_back(size_case("snapshot with empty lists: 220 plus the palette", count(bare), 220 + 60));
  g.push_back(record_case("small snapshot", small_snapshot(),
                          R"(8d af "terminal_run_id" a4 "r001" ab "snapshot_id" 01 a9 "state_seq" 00
                             a4 "cols" 50 a4 "rows" 18 a5 "title" a0 a6 "cursor" )" +
                              kCursorHome + R"( a5 "modes" )" + kModesOff + R"( a7 "palette" )" +
                              kDefaultPalette + R"( a5 "attrs" 91 )" + kDefaultAttr +
                              R"( af "reset_app_cache" c2 b1 "scrollback_window" 90
                                  ab "screen_rows" 90)",
                          361));
  // The empty spec skips only the byte comparison; the written size, the count and the read-back
  // are still checked. The wrapper adds 1 + 21 to the 361 above.
  g.push_back(variant_case("terminal_snapshot_v2 small", "terminal_snapshot_v2", small_snapshot(),
                           "", 383));

  // Input, resize and acknowledgements.
  g.push_back(record_case(
      "input ack legacy 5", InputAckV2{"legacy", 5},
      R"(82 af "input_stream_id" a6 "legacy" bc "highest_contiguous_input_seq" 05)", 54));
  g.push_back(variant_case("input_ack_v2 legacy 5", "input_ack_v2", InputAckV2{"legacy", 5},
                           R"(81 ac "input_ack_v2" 82 af "input_stream_id" a6 "legacy"
                              bc "highest_contiguous_input_seq" 05)",
                           68));
  // A non-empty payload is written as binary data: c4, the length 01, then the byte itself.
  g.push_back(
      record_case("input event k1 1 a", InputEventV2{"k1", 1, {'a'}},
                  R"(83 af "input_stream_id" a2 "k1" a9 "input_seq" 01 a5 "bytes" c4 01 61)", 40));
  // An empty payload is written as an empty list, 90, and not as c4 00. The reader must accept
  // both forms for the same field.
  g.push_back(record_case("input event k1 2 empty", InputEventV2{"k1", 2, {}},
                          R"(83 af "input_stream_id" a2 "k1" a9 "input_seq" 02 a5 "bytes" 90)",
                          38));
  g.push_back(variant_case("input_event_v2 legacy 1 a", "input_event_v2",
                           InputEventV2{"legacy", 1, {'a'}},
                           R"(81 ae "input_event_v2" 83 af "input_stream_id" a6 "legacy"
                              a9 "input_seq" 01 a5 "bytes" c4 01 61)",
                           60));
  // The missing run id keeps its key and has the value c0, so the map still holds four fields.
  g.push_back(record_case("request snapshot reconnect 80x24",
                          RequestSnapshotV2{std::nullopt, SnapshotRequestReason::Reconnect, 80, 24},
                          R"(84 af "terminal_run_id" c0 a6 "reason" a9 "reconnect" a4 "cols" 50
                             a4 "rows" 18)",
                          47));
  g.push_back(variant_case("resize_ack_v2 3", "resize_ack_v2", ResizeAckV2{3},
                           R"(81 ad "resize_ack_v2" 81 aa "resize_seq" 03)", 28));

  // The terminal stream wrapper.
  g.push_back(variant_case("stream input_ack", "terminal_stream_v2",
                           TerminalStreamV2{"workspace_shell", {InputAckV2{"legacy", 3}}},
                           R"(81 b2 "terminal_stream_v2" 82 a9 "stream_id" af "workspace_shell"
                              a7 "message" 81 a9 "input_ack" 82 af "input_stream_id" a6 "legacy"
                              bc "highest_contiguous_input_seq" 03)",
                           120));
  g.push_back(variant_case("stream exit 0", "terminal_stream_v2", shell_exit(0),
                           shell_exit_spec("00"), 68));
  g.push_back(variant_case("stream exit without code", "terminal_stream_v2",
                           shell_exit(std::nullopt), shell_exit_spec("c0"), 68));
  g.push_back(variant_case("stream exit -1", "terminal_stream_v2", shell_exit(-1),
                           shell_exit_spec("ff"), 68));
  // Codes outside one byte's reach show the number rules for a signed field. Non-negative values
  // use the unsigned prefixes, so 128 is cc 80.
  g.push_back(variant_case("stream exit 128", "terminal_stream_v2", shell_exit(128),
                           shell_exit_spec("cc 80"), 69));
  // Below -128 a value needs d1 and two bytes in two's complement: 65536 - 200 = 65336, which is
  // ff 38.
  g.push_back(variant_case("stream exit -200", "terminal_stream_v2", shell_exit(-200),
                           shell_exit_spec("d1 ff 38"), 70));
  g.push_back(variant_case("stream exit -300", "terminal_stream_v2", shell_exit(-300),
                           shell_exit_spec("d1 fe d4"), 70));
  // 40000 exceeds a signed 16-bit number but fits an unsigned one, so it is cd 9c 40 and takes
  // three bytes, not five.
  g.push_back(variant_case("stream exit 40000", "terminal_stream_v2", shell_exit(40000),
                           shell_exit_spec("cd 9c 40"), 70));
  g.push_back(record_case("stream message input k1 1 a",
                          TerminalStreamMessageV2{TerminalStreamMessageV2::Input{"k1", 1, {'a'}}},
                          R"(81 a5 "input" 83 af "input_stream_id" a2 "k1" a9 "input_seq" 01
                             a5 "bytes" c4 01 61)",
                          47));

  // Transcript.
  using Kind = TerminalTranscriptEntryKind;
  const TerminalTranscriptEntryV2 entry_r{1,  "r", 2, Kind::NormalScrollback,
                                          80, {},  0, std::nullopt};
  // The map header is left out so that callers can put 87 in front for an entry without a
  // fragment, or 88 when a frame_fragment field follows at the end.
  const std::string entry_r_spec =
      R"(a8 "entry_id" 01 af "terminal_run_id" a1 "r" a9 "state_seq" 02 a4 "kind"
         b1 "normal_scrollback" a4 "cols" 50 a4 "rows" 90 b3 "captured_at_unix_ms" 00)";
  g.push_back(record_case("entry 1 r", entry_r, "87 " + entry_r_spec, 96));
  TerminalTranscriptEntryV2 entry_r_frag = entry_r;
  // The fragment adds 58 bytes: 15 for its key, 1 for the inner map header and 42 for three keys
  // with one-byte numbers. The entry size tests below reuse that 58.
  entry_r_frag.frame_fragment = TerminalTranscriptFrameFragmentV2{9, 0, 1};
  g.push_back(record_case("entry 1 r with fragment", entry_r_frag,
                          "88 " + entry_r_spec +
                              R"( ae "frame_fragment" 83 a8 "frame_id" 09 ae "fragment_index" 00
                                  ae "fragment_count" 01)",
                          96 + 58));
  const TerminalTranscriptEntryV2 entry_r1{7,
                                           "r1",
                                           42,
                                           Kind::NormalScrollback,
                                           80,
                                           {TerminalRow{1, false, {}}},
                                           1'700'000'000'000ull,
                                           std::nullopt};
  // Compared with the 96-byte entry above: 1 more for the run id, 26 for the row and 8 for a time
  // that needs cf and eight bytes, 131 in all.
  g.push_back(record_case("entry 7 r1", entry_r1,
                          R"(87 a8 "entry_id" 07 af "terminal_run_id" a2 "r1" a9 "state_seq" 2a
                             a4 "kind" b1 "normal_scrollback" a4 "cols" 50 a4 "rows" 91 )" +
                              kEmptyRow1 +
                              R"( b3 "captured_at_unix_ms" cf 00 00 01 8b cf e5 68 00)",
                          131));
  // Copied from the previous entry so that only kind and fragment differ: the kind name is 1 byte
  // shorter and the fragment adds 58, so 131 becomes 188.
  TerminalTranscriptEntryV2 entry_r1_frame = entry_r1;
  entry_r1_frame.kind = Kind::AltScreenFrame;
  entry_r1_frame.frame_fragment = TerminalTranscriptFrameFragmentV2{7, 0, 2};
  g.push_back(record_case("entry 7 r1 alt screen fragment 0 of 2", entry_r1_frame,
                          R"(88 a8 "entry_id" 07 af "terminal_run_id" a2 "r1" a9 "state_seq" 2a
                             a4 "kind" b0 "alt_screen_frame" a4 "cols" 50 a4 "rows" 91 )" +
                              kEmptyRow1 +
                              R"( b3 "captured_at_unix_ms" cf 00 00 01 8b cf e5 68 00
                                  ae "frame_fragment" 83 a8 "frame_id" 07 ae "fragment_index" 00
                                  ae "fragment_count" 02)",
                          188));
  // The length is computed from loose fields, with no entry object to build. The empty run id
  // saves 1 and the shorter kind name saves 5 against the 96-byte entry. No wrapper is counted.
  g.push_back(size_case("entry parts: 1, empty run, 1, screen_frame, 80, no rows, 0",
                        terminal_transcript_entry_v2_parts_encoded_len(1, "", 1, Kind::ScreenFrame,
                                                                       80, {}, 0, std::nullopt),
                        90));
  g.push_back(size_case(
      "entry parts with fragment 1 0 2",
      terminal_transcript_entry_v2_parts_encoded_len(1, "", 1, Kind::ScreenFrame, 80, {}, 0,
                                                     TerminalTranscriptFrameFragmentV2{1, 0, 2}),
      90 + 58));
  // Without before_entry_id the key stays with nil. That costs as much as a small id such as the
  // 100 in the next row, whose extra byte comes only from the longer run id.
  g.push_back(variant_case("request_transcript_v2 r", "request_transcript_v2",
                           RequestTranscriptV2{"r", std::nullopt, 100},
                           R"(81 b5 "request_transcript_v2" 83 af "terminal_run_id" a1 "r"
                              af "before_entry_id" c0 ab "max_entries" 64)",
                           72));
  g.push_back(variant_case("request_transcript_v2 r1", "request_transcript_v2",
                           RequestTranscriptV2{"r1", 100, 50},
                           R"(81 b5 "request_transcript_v2" 83 af "terminal_run_id" a2 "r1"
                              af "before_entry_id" 64 ab "max_entries" 32)",
                           73));
  g.push_back(variant_case("transcript_chunk_v2 r 300", "transcript_chunk_v2",
                           TranscriptChunkV2{"r", 300, {}, {}, false},
                           R"(81 b3 "transcript_chunk_v2" 85 af "terminal_run_id" a1 "r"
                              af "before_entry_id" cd 01 2c a7 "entries" 90 a5 "attrs" 90
                              a8 "has_more" c2)",
                           85));
  // From the 85 of the previous chunk: 1 more for the run id, 2 fewer because nil replaces the
  // three bytes of 300, and 77 for the attribute, 161 in all.
  g.push_back(variant_case("transcript_chunk_v2 r1 default attr", "transcript_chunk_v2",
                           TranscriptChunkV2{"r1", std::nullopt, {}, {default_attr()}, false},
                           R"(81 b3 "transcript_chunk_v2" 85 af "terminal_run_id" a2 "r1"
                              af "before_entry_id" c0 a7 "entries" 90 a5 "attrs" 91 )" +
                               kDefaultAttr + R"( a8 "has_more" c2)",
                           161));
  // The 82 bytes include the "transcript_chunk_v2" wrapper, unlike the entry parts function.
  // has_more is not a parameter because true and false are both one byte.
  g.push_back(size_case("chunk parts: empty",
                        transcript_chunk_v2_parts_encoded_len("", std::nullopt, {}, {}), 82));
  return g;
}

TEST(TerminalGolden, EveryWorkedExampleWritesCountsAndReadsBack) {
  for (const Golden& c : golden_cases()) {
    // Puts the row's name into any failure message. The checks are EXPECT, so one bad row does not
    // hide the rest.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.counted, c.size);
    if (!c.spec.empty()) {
      // Comparing hex text makes a mismatch readable in the failure output.
      EXPECT_EQ(base::hex_encode(c.written), base::hex_encode(wire(c.spec)));
    }
    // Rows from size_case have no bytes, and comparing their zero length with size would fail.
    if (!c.written.empty()) {
      EXPECT_EQ(c.written.size(), c.size);
    }
    EXPECT_TRUE(c.read_back);
  }
}

// Checks both sides of the one-byte list header, up to 15 elements, and the first length that
// needs four length bytes. It looks at the prefix alone, since 65536 runs are too many to spell
// out.
TEST(TerminalGolden, ListHeadersGrowAtSixteenAndAtSixtyFiveThousandFiveHundredThirtySix) {
  struct Case {
    std::size_t runs;
    const char* header;
  };
  for (const Case& c : {Case{15, "9f"}, Case{16, "dc 00 10"}, Case{65536, "dd 00 01 00 00"}}) {
    SCOPED_TRACE(c.runs);
    // Identical empty runs keep every element at one fixed size, so the total can be worked out: 5
    // + 17 * 65536 = 1114117 for the largest case.
    const std::vector<CellRun> runs(c.runs, CellRun{0, {}});
    const Bytes out = encode(runs);
    const Bytes header = wire(c.header);
    // Must come before std::equal, which would read past the end of a shorter output. ASSERT
    // leaves the test at once, so later cases do not run after a failure here.
    ASSERT_GE(out.size(), header.size());
    EXPECT_TRUE(std::equal(header.begin(), header.end(), out.begin()));
    // Each empty run is 82 a7 "attr_id" 00 a5 "cells" 90: 17 bytes.
    EXPECT_EQ(count(runs), header.size() + 17 * c.runs);
    // count was just checked against the worked total, so this ties the writer to that total as
    // well.
    EXPECT_EQ(out.size(), count(runs));
  }
}

}  // namespace
}  // namespace velomink::protocol::test
