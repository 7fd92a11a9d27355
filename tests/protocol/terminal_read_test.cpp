// What the terminal stream readers accept besides the written form, and what they refuse, with
// the exact texts.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/encoding.hpp"
#include "terminal_test_support.hpp"

namespace velomink::protocol::test {
namespace {

using TC = TerminalColor;
using Kind = TerminalTranscriptEntryKind;

// Wraps the plain reader for T as a function object, the form in which RecordContract takes its
// way of reading.
template <class T>
std::function<mp::DecodeResult<T>(const Bytes&)> direct() {
  return [](const Bytes& in) { return read<T>(in); };
}

// Inputs are written in the small notation of wire: bare pairs are hex bytes, single quotes give a
// string with its MessagePack header, and double quotes give only the text bytes. The first input
// that fails to read ends the list, because the value could not be dereferenced.
template <class T>
void expect_reads(const std::vector<std::pair<std::string, T>>& cases) {
  for (const auto& [in, want] : cases) {
    auto v = read<T>(wire(in));
    ASSERT_TRUE(v.has_value()) << in << ": " << v.error().text();
    EXPECT_TRUE(*v == want) << in;
  }
}
// The whole error text is compared, so rewording a message in the reader breaks these cases. A
// mismatch does not stop the list.
template <class T>
void expect_refusals(const std::vector<std::pair<std::string, std::string>>& cases) {
  for (const auto& [in, text] : cases) EXPECT_EQ(read_error<T>(wire(in)), text) << in;
}

// Builds the list of expected names as the error text phrases it: two names are joined by "or",
// and other counts become "one of" with commas. For example `a` or `b`, but one of `a`, `b`, `c`.
std::string name_list(const std::vector<std::string_view>& names) {
  if (names.size() == 2)
    return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

// A unit-only enumeration: the name as text or bin, the index, and the one-entry map with nil.
template <class E>
void check_unit_enum(const std::vector<std::string_view>& names) {
  // The names must be given in enumerator order, starting at 0, because the position in the list
  // is cast to the enumeration.
  SCOPED_TRACE(names[0]);
  const std::size_t n = names.size();
  for (std::size_t i = 0; i < n; ++i) {
    const E want = static_cast<E>(i);
    const std::string name(names[i]);
    const std::string idx = base::hex_encode(Bytes{static_cast<std::uint8_t>(i)});
    // Seven spellings of one value: name as string, name as bin, index as a small integer, as uint
    // 8 and as uint 64, then a one-entry map keyed by name or index with nil as content. For "bar"
    // of CursorStyle the index forms are 01, cc 01 and cf followed by seven zero bytes and 01.
    for (const std::string& in :
         {"'" + name + "'",
          "c4 " + base::hex_encode(Bytes{static_cast<std::uint8_t>(name.size())}) + " \"" + name +
              "\"",
          idx, "cc " + idx, "cf 00 00 00 00 00 00 00 " + idx, "81 '" + name + "' c0",
          "81 " + idx + " c0"}) {
      auto v = read<E>(wire(in));
      ASSERT_TRUE(v.has_value()) << in << ": " << v.error().text();
      EXPECT_EQ(*v, want) << in;
    }
  }
  std::string capital(names[0]);
  // Names match case exactly, so "Block" has to be refused. The arithmetic expects the first name
  // to start with a lower-case ASCII letter.
  capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
  const std::string count = std::to_string(n);
  const std::string first(names[0]);
  // The first index past the end is n itself, 03 for three names. A signed marker is refused even
  // for a valid index: d0 00 is zero but no variant identifier. A map must have exactly one entry,
  // and its value must be nil. Broken UTF-8 in a string fails as a string, while in a bin it gets
  // as far as the name lookup, where each bad byte appears as U+FFFD in the message.
  expect_refusals<E>({
      {base::hex_encode(Bytes{static_cast<std::uint8_t>(n)}),
       "invalid value: integer `" + count + "`, expected variant index 0 <= i < " + count},
      {"'" + capital + "'", "unknown variant `" + capital + "`, expected " + name_list(names)},
      {"82 '" + first + "' c0 '" + first + "' c0", "array had incorrect length, expected 2"},
      {"80", "array had incorrect length, expected 0"},
      {"81 '" + first + "' c2", "wrong msgpack marker False"},
      {"81 '" + first + "' 00", "wrong msgpack marker FixPos(0)"},
      {"c0", "invalid type: unit value, expected variant identifier"},
      {"d0 00", "invalid type: integer `0`, expected variant identifier"},
      {"91 00", "invalid type: sequence, expected variant identifier"},
      {"a2 ff fe",
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"c4 02 ff fe", "unknown variant `\xef\xbf\xbd\xef\xbf\xbd`, expected " + name_list(names)},
  });
}

// These lists fix the wire names and their index order; inserting an enumerator in the middle
// would change the meaning of indices already in use.
TEST(TerminalRead, UnitEnumerations) {
  check_unit_enum<CursorStyle>({"block", "bar", "underline"});
  check_unit_enum<TerminalMode>({"bracketed_paste", "application_cursor"});
  check_unit_enum<SnapshotRequestReason>(
      {"seq_gap", "missing_base", "renderer_reset", "memory_pressure", "reconnect"});
  check_unit_enum<Kind>({"normal_scrollback", "alt_screen_frame", "screen_frame"});
  check_unit_enum<ResumeAcceptMode>({"up_to_date", "replaying_patches", "sending_snapshot"});
}

// ---- record contracts ---------------------------------------------------------------------

template <class T>
RecordContract<T> contract(
    std::string description, T sample, std::vector<FieldRule> fields,
    std::function<void(T&, std::size_t)> to_default = [](T&, std::size_t) {}) {
  // The sample is copied and not moved because encode(sample) in the next initialiser still reads
  // it. Callers that pass a lambda for to_default must name T explicitly, as a lambda does not let
  // the compiler deduce T through std::function.
  return RecordContract<T>{std::move(description), sample,     encode(sample), std::move(fields),
                           std::move(to_default),  direct<T>()};
}

// In the lists below, Required marks fields that must be there. Optional marks the std::optional
// fields whose absence is still written as nil under their key. Defaulted marks fields that fall
// back to a fixed value, or whose key the writer leaves out when they are empty.
constexpr Field R = Field::Required;
constexpr Field O = Field::Optional;
constexpr Field D = Field::Defaulted;

TerminalRow sample_row() {
  // The line id 300 does not fit in one byte, so the sample uses a multi-byte integer, and the two
  // runs differ in length and attribute.
  return TerminalRow{300, true, {run_of(2, "ab"), run_of(0, "c")}};
}
TerminalTranscriptEntryV2 sample_entry() {
  // Index 1 of 2 is inside the frame; a sample with index >= count could not be read back.
  return TerminalTranscriptEntryV2{
      7,  "r1",           42,   Kind::AltScreenFrame,
      80, {sample_row()}, 1234, TerminalTranscriptFrameFragmentV2{7, 1, 2}};
}

TEST(TerminalRead, ColourCursorPaletteAndModesRecords) {
  // The description is the text the reader puts in its errors, so for a variant's content it names
  // the type and the alternative. The content is tested here without the surrounding one-entry
  // map.
  contract("struct variant TerminalColor::Rgb", TC::Rgb{1, 200, 3}, {{"r", R}, {"g", R}, {"b", R}})
      .check();
  contract("struct CursorState", CursorState{3, 200, false, CursorStyle::Bar},
           {{"row", R}, {"col", R}, {"visible", R}, {"style", R}})
      .check();
  // The palette mixes all three colour forms, so one sample covers a bare string and both map
  // shapes in nested position.
  contract("struct PaletteState",
           PaletteState{TC::rgb(1, 2, 3),
                        TC::indexed(4),
                        TC::default_color(),
                        {TC::indexed(1), TC::rgb(9, 9, 9)}},
           {{"default_fg", R}, {"default_bg", R}, {"cursor", R}, {"ansi", R}})
      .check();
  contract("struct TerminalModes", TerminalModes{true, false, true},
           {{"alt_screen", R}, {"bracketed_paste", R}, {"application_cursor", R}})
      .check();
}

TEST(TerminalRead, RowAndCellRecords) {
  contract("struct TerminalCell", TerminalCell{"\xe4\xb8\xad", 2}, {{"text", R}, {"width", R}})
      .check();
  contract("struct CellRun", run_of(5, "xy"), {{"attr_id", R}, {"cells", R}}).check();
  contract("struct TerminalRow", sample_row(), {{"line_id", R}, {"wrapped", R}, {"cells", R}})
      .check();
  // Fields listed here must be in wire order, since positional input is matched by place. Swapping
  // two of the boolean names would still compile.
  contract("struct CellAttr",
           CellAttr{TC::rgb(1, 2, 3), TC::indexed(9), true, false, true, false, true, true},
           {{"fg", R},
            {"bg", R},
            {"bold", R},
            {"italic", R},
            {"underline", R},
            {"inverse", R},
            {"strikethrough", R},
            {"dim", R}})
      .check();
}

TEST(TerminalRead, PatchOperationContents) {
  contract("struct variant PatchOp::PutCells", PatchOp::PutCells{1, 2, {run_of(0, "a")}},
           {{"row", R}, {"col", R}, {"cells", R}})
      .check();
  // The attribute id 70000 needs more than 16 bits, so a reader that narrowed the field to u16
  // would fail on the sample.
  contract("struct variant PatchOp::ClearRange", PatchOp::ClearRange{2, 0, 79, 70000},
           {{"row", R}, {"col_start", R}, {"col_end", R}, {"attr_id", R}})
      .check();
  contract("struct variant PatchOp::ReplaceRow", PatchOp::ReplaceRow{4, sample_row()},
           {{"row", R}, {"line", R}})
      .check();
  // A delta of -300 takes a signed 16-bit marker, so the sample goes beyond the one-byte negative
  // forms.
  contract("struct variant PatchOp::ScrollRegion", PatchOp::ScrollRegion{0, 23, -300},
           {{"top", R}, {"bottom", R}, {"delta", R}})
      .check();
  contract("struct variant PatchOp::SetMode",
           PatchOp::SetMode{TerminalMode::ApplicationCursor, true}, {{"mode", R}, {"enabled", R}})
      .check();
  contract("struct variant PatchOp::AppendScrollback", PatchOp::AppendScrollback{{sample_row()}},
           {{"rows", R}})
      .check();
}

TEST(TerminalRead, SnapshotAndPatchRecords) {
  TerminalSnapshotV2 snap;
  snap.terminal_run_id = "r001";
  snap.snapshot_id = 2;
  snap.state_seq = 9;
  snap.cols = 200;
  snap.rows = 50;
  snap.title = "title";
  snap.cursor = CursorState{1, 2, true, CursorStyle::Underline};
  snap.modes = TerminalModes{true, true, false};
  snap.palette = default_palette();
  snap.attrs = {default_attr()};
  // Set to true because the default is false: with false in the sample, a reader that lost the
  // field would go unnoticed.
  snap.reset_app_cache = true;
  snap.scrollback_window = {sample_row()};
  snap.screen_rows = {TerminalRow{1, false, {}}};
  // Only reset_app_cache may be missing, so the callback can ignore the field index and reset that
  // single field.
  contract<TerminalSnapshotV2>(
      "struct TerminalSnapshotV2", snap,
      {{"terminal_run_id", R},
       {"snapshot_id", R},
       {"state_seq", R},
       {"cols", R},
       {"rows", R},
       {"title", R},
       {"cursor", R},
       {"modes", R},
       {"palette", R},
       {"attrs", R},
       {"reset_app_cache", D},
       {"scrollback_window", R},
       {"screen_rows", R}},
      [](TerminalSnapshotV2& s, std::size_t) { s.reset_app_cache = false; })
      .check();

  // The base length 3 makes attrs_base_len present, which the positional form needs: the field
  // stands before ops, so leaving it out would shift the list into its place.
  const TerminalPatchV2 patch{"abcd",
                              1,
                              5,
                              6,
                              {default_attr()},
                              3,
                              {PatchOp{PatchOp::Bell{}}, PatchOp{PatchOp::SetTitle{"t"}}}};
  contract<TerminalPatchV2>("struct TerminalPatchV2", patch,
                            {{"terminal_run_id", R},
                             {"base_snapshot_id", R},
                             {"from_state_seq", R},
                             {"to_state_seq", R},
                             {"attrs", R},
                             {"attrs_base_len", D},
                             {"ops", R}},
                            [](TerminalPatchV2& p, std::size_t) { p.attrs_base_len.reset(); })
      .check();
}

TEST(TerminalRead, AcknowledgementRequestInputAndResizeRecords) {
  contract("struct RenderAckV2", RenderAckV2{"r", 3, 900},
           {{"terminal_run_id", R}, {"snapshot_id", R}, {"applied_state_seq", R}})
      .check();
  // The run id is the first field but may be absent, so the cleared sample has no id while
  // everything behind it is unchanged.
  contract<RequestSnapshotV2>("struct RequestSnapshotV2",
                              RequestSnapshotV2{"r", SnapshotRequestReason::MemoryPressure, 80, 24},
                              {{"terminal_run_id", O}, {"reason", R}, {"cols", R}, {"rows", R}},
                              [](RequestSnapshotV2& v, std::size_t) { v.terminal_run_id.reset(); })
      .check();
  // Without a stream id the reader fills in "legacy". The sample uses "k1" so that the fallback
  // and a value that was read can be told apart.
  contract<InputEventV2>("struct InputEventV2", InputEventV2{"k1", 4, {'h', 'i'}},
                         {{"input_stream_id", D}, {"input_seq", R}, {"bytes", R}},
                         [](InputEventV2& v, std::size_t) { v.input_stream_id = "legacy"; })
      .check();
  contract<InputAckV2>("struct InputAckV2", InputAckV2{"k1", 4},
                       {{"input_stream_id", D}, {"highest_contiguous_input_seq", R}},
                       [](InputAckV2& v, std::size_t) { v.input_stream_id = "legacy"; })
      .check();
  // Two fields have a default, so the callback has to look at the index, which is the position in
  // the field list: 3 is input_stream_id and 4 is last_input_ack. Moving a field in the list means
  // changing these numbers too.
  contract<ResizeEventV2>(
      "struct ResizeEventV2", ResizeEventV2{3, 120, 40, "k1", 9},
      {{"resize_seq", R}, {"cols", R}, {"rows", R}, {"input_stream_id", D}, {"last_input_ack", D}},
      [](ResizeEventV2& v, std::size_t i) {
        if (i == 3) v.input_stream_id = "legacy";
        if (i == 4) v.last_input_ack = 0;
      })
      .check();
  contract("struct ResizeAckV2", ResizeAckV2{70000}, {{"resize_seq", R}}).check();
}

TEST(TerminalRead, StreamRecords) {
  // The stream's Input requires input_stream_id, while InputEventV2 with the same fields falls
  // back to "legacy". The two rules must not be merged.
  contract("struct variant TerminalStreamMessageV2::Input",
           TerminalStreamMessageV2::Input{"k1", 1, {'a'}},
           {{"input_stream_id", R}, {"input_seq", R}, {"bytes", R}})
      .check();
  // The exit code may be missing or nil, so the callback clears it. The sample's -300 also covers
  // a negative value wider than one byte.
  contract<TerminalStreamMessageV2::Exit>(
      "struct variant TerminalStreamMessageV2::Exit", TerminalStreamMessageV2::Exit{-300},
      {{"code", O}}, [](TerminalStreamMessageV2::Exit& v, std::size_t) { v.code.reset(); })
      .check();
  contract("struct TerminalStreamV2", TerminalStreamV2{"workspace_shell", {ResizeAckV2{2}}},
           {{"stream_id", R}, {"message", R}})
      .check();
}

TEST(TerminalRead, TranscriptRecords) {
  contract<RequestTranscriptV2>(
      "struct RequestTranscriptV2", RequestTranscriptV2{"r1", 100, 50},
      {{"terminal_run_id", R}, {"before_entry_id", O}, {"max_entries", R}},
      [](RequestTranscriptV2& v, std::size_t) { v.before_entry_id.reset(); })
      .check();
  // The errors name this record "struct WireFragment", not by its C++ type, so the description has
  // to match that text.
  contract("struct WireFragment", TerminalTranscriptFrameFragmentV2{7, 1, 2},
           {{"frame_id", R}, {"fragment_index", R}, {"fragment_count", R}})
      .check();
  // A missing fragment leaves out its key, which makes it Defaulted, although the C++ field is a
  // std::optional.
  contract<TerminalTranscriptEntryV2>(
      "struct TerminalTranscriptEntryV2", sample_entry(),
      {{"entry_id", R},
       {"terminal_run_id", R},
       {"state_seq", R},
       {"kind", R},
       {"cols", R},
       {"rows", R},
       {"captured_at_unix_ms", R},
       {"frame_fragment", D}},
      [](TerminalTranscriptEntryV2& v, std::size_t) { v.frame_fragment.reset(); })
      .check();
  // The sample sets before_entry_id to 9 so that clearing it is visible, and has_more to true for
  // the same reason.
  contract<TranscriptChunkV2>("struct TranscriptChunkV2",
                              TranscriptChunkV2{"r1", 9, {sample_entry()}, {default_attr()}, true},
                              {{"terminal_run_id", R},
                               {"before_entry_id", O},
                               {"entries", R},
                               {"attrs", R},
                               {"has_more", R}},
                              [](TranscriptChunkV2& v, std::size_t) { v.before_entry_id.reset(); })
      .check();
}

// ---- colours ------------------------------------------------------------------------------

TEST(TerminalRead, ColourForms) {
  // Integers may come in any marker that fits the value: d1 01 2c is a signed 16-bit 300 and is
  // taken as an index. Fields of rgb may come in any order or be keyed by position, so 83 00 01 01
  // 02 02 03 means r=1, g=2, b=3. Unknown keys are skipped with their whole value. A bin is read
  // as a sequence of bytes, and bytes beyond the last field are ignored.
  expect_reads<TerminalColor>({
      {R"(a7 "default")", TC::default_color()},
      {R"(c4 07 "default")", TC::default_color()},
      {"00", TC::default_color()},
      {"81 'default' c0", TC::default_color()},
      {"81 00 c0", TC::default_color()},
      {"81 'indexed' d1 01 2c", TC::indexed(300)},  // int 16
      {"81 01 cd ff ff", TC::indexed(65535)},
      {"81 'rgb' 83 'r' 01 'g' 02 'b' 03", TC::rgb(1, 2, 3)},
      {"81 'rgb' 83 'b' 03 'r' 01 'g' 02", TC::rgb(1, 2, 3)},
      {"81 'rgb' 83 00 01 01 02 02 03", TC::rgb(1, 2, 3)},
      {"81 'rgb' 84 'r' 01 'g' 02 'x' 81 'y' 90 'b' 03", TC::rgb(1, 2, 3)},
      {"81 'rgb' 93 01 02 03", TC::rgb(1, 2, 3)},
      {"81 02 93 01 02 03", TC::rgb(1, 2, 3)},
      {"81 'rgb' c4 05 01 02 03 04 05", TC::rgb(1, 2, 3)},
  });
  // Shared by the cases below; the reader lists all names, in index order, when one is unknown.
  const std::string kinds = "one of `default`, `indexed`, `rgb`";
  // A bare name or index is enough only for default; indexed and rgb need content. An array with
  // one element too many is refused, though a bin with extra bytes is accepted above. Too few
  // elements fail in both, with the count that was found. Range errors name the value and target
  // type: ce 00 01 11 70 is 70000, which exceeds u16, and cd 01 00 is 256, which exceeds u8.
  expect_refusals<TerminalColor>({
      {"81 'default' c2", "wrong msgpack marker False"},
      {"'indexed'", "invalid type: unit variant, expected newtype variant"},
      {"01", "invalid type: unit variant, expected newtype variant"},
      {"'rgb'", "invalid type: unit variant, expected struct variant"},
      {"03", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"'Default'", "unknown variant `Default`, expected " + kinds},
      {"82 'default' c0 'default' c0", "array had incorrect length, expected 2"},
      {"80", "array had incorrect length, expected 0"},
      {"81 'indexed' ce 00 01 11 70", "invalid value: integer `70000`, expected u16"},
      {"81 'indexed' ff", "invalid value: integer `-1`, expected u16"},
      {"81 'indexed' c0", "invalid type: unit value, expected u16"},
      {"81 'indexed' 'x'", "wrong msgpack marker FixStr(1)"},
      {"81 'rgb' 82 'r' 01 'g' 02", "missing field `b`"},
      {"81 'rgb' 94 01 02 03 04", "array had incorrect length, expected 3"},
      {"81 'rgb' 92 01 02",
       "invalid length 2, expected struct variant TerminalColor::Rgb with 3 elements"},
      {"81 'rgb' c4 02 01 02",
       "invalid length 2, expected struct variant TerminalColor::Rgb with 3 elements"},
      {"81 'rgb' 83 'r' cd 01 00 'g' 00 'b' 00", "invalid value: integer `256`, expected u8"},
      {"81 'rgb' 'x'", "invalid type: string \"x\", expected struct variant TerminalColor::Rgb"},
      {"c0", "invalid type: unit value, expected variant identifier"},
  });
}

// ---- patch operations ---------------------------------------------------------------------

TEST(TerminalRead, PatchOperationForms) {
  using P = PatchOp;
  // Indices replace names at both levels: 81 01 selects clear_range, and inside it key 03 is
  // attr_id. Key 04 is past the last of the four fields and is skipped like an unknown name. In
  // the bin c4 05 02 00 4f 00 ff the bytes are row 2, columns 0 to 79 and attribute 0, with the
  // last byte ignored. The delta is tried at both ends of int16, as d1 80 00 and cd 7f ff. An
  // empty bin stands for an empty colour list.
  expect_reads<PatchOp>({
      {"'bell'", P{P::Bell{}}},
      {"81 'bell' c0", P{P::Bell{}}},
      {"09", P{P::Bell{}}},
      {"81 01 84 'row' 00 'col_start' 00 'col_end' 05 'attr_id' 00", P{P::ClearRange{0, 0, 5, 0}}},
      {"81 'clear_range' 84 'attr_id' 00 'col_end' 4f 'col_start' 00 'row' 02",
       P{P::ClearRange{2, 0, 79, 0}}},
      {"81 'clear_range' 86 'row' 02 'note' 92 01 02 'col_start' 00 04 c3 'col_end' 4f 03 00",
       P{P::ClearRange{2, 0, 79, 0}}},
      {"81 'clear_range' c4 05 02 00 4f 00 ff", P{P::ClearRange{2, 0, 79, 0}}},
      {"81 'clear_range' c4 04 00 01 05 02", P{P::ClearRange{0, 1, 5, 2}}},
      {"81 'scroll_region' c4 03 00 17 05", P{P::ScrollRegion{0, 23, 5}}},
      {"81 'scroll_region' 93 00 17 ff", P{P::ScrollRegion{0, 23, -1}}},
      {"81 'scroll_region' 93 00 17 d1 80 00", P{P::ScrollRegion{0, 23, -32768}}},
      {"81 'scroll_region' 93 00 17 cd 7f ff", P{P::ScrollRegion{0, 23, 32767}}},
      {"81 'scroll_region' 93 d0 05 cd ff ff 00", P{P::ScrollRegion{5, 65535, 0}}},
      {"81 'set_mode' 82 'mode' 01 'enabled' c3",
       P{P::SetMode{TerminalMode::ApplicationCursor, true}}},
      {"81 'set_mode' 82 'mode' 81 'application_cursor' c0 'enabled' c2",
       P{P::SetMode{TerminalMode::ApplicationCursor, false}}},
      {"81 'set_title' c4 02 \"hi\"", P{P::SetTitle{"hi"}}},
      {"81 05 'hi'", P{P::SetTitle{"hi"}}},
      {"81 'switch_alt_screen' c2", P{P::SwitchAltScreen{false}}},
      {"81 'set_cursor' 94 01 02 c3 'bar'",
       P{P::SetCursor{CursorState{1, 2, true, CursorStyle::Bar}}}},
      {R"(81 'set_palette' 94 a7 "default" a7 "default" 81 'indexed' 03 c4 00)",
       P{P::SetPalette{
           PaletteState{TC::default_color(), TC::default_color(), TC::indexed(3), {}}}}},
      {"81 'append_scrollback' 81 'rows' 91 93 01 c2 90",
       P{P::AppendScrollback{{TerminalRow{1, false, {}}}}}},
      {"81 'replace_row' 92 03 93 01 c3 90", P{P::ReplaceRow{3, TerminalRow{1, true, {}}}}},
      {"81 'put_cells' 93 00 01 91 92 00 90", P{P::PutCells{0, 1, {CellRun{0, {}}}}}},
  });
  // The order is that of the operation indices, put_cells at 0 to append_scrollback at 10, which
  // makes 0b the first index refused.
  const std::string all =
      "one of `put_cells`, `clear_range`, `replace_row`, `scroll_region`, `set_cursor`, "
      "`set_title`, `set_palette`, `set_mode`, `switch_alt_screen`, `bell`, `append_scrollback`";
  // Missing fields are reported in declared order, so an empty map names `row` first and a map
  // with only row names `col_start`. A repeated key is an error, not an overwrite. Elements of a
  // bin are plain integers: they cannot become a list, a row, a boolean or even an enumeration
  // index, so c4 02 00 01 fails for set_mode although 00 is a valid mode elsewhere. For the delta,
  // d2 ff ff 7f ff is -32769, one below the int16 range.
  expect_refusals<PatchOp>({
      {"81 'bell' c2", "wrong msgpack marker False"},
      {"81 'bell' 90", "wrong msgpack marker FixArray(0)"},
      {"'put_cells'", "invalid type: unit variant, expected struct variant"},
      {"'set_title'", "invalid type: unit variant, expected newtype variant"},
      {"05", "invalid type: unit variant, expected newtype variant"},
      {"80", "array had incorrect length, expected 0"},
      {"82 'set_title' 'a' 'bell' c0", "array had incorrect length, expected 2"},
      {"81 0b c0", "invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {"81 ff c0", "invalid type: integer `-1`, expected variant identifier"},
      {"'Bell'", "unknown variant `Bell`, expected " + all},
      {"81 'clear_range' 80", "missing field `row`"},
      {"81 'clear_range' 81 'row' 00", "missing field `col_start`"},
      {"81 'clear_range' 85 'row' 00 'row' 00 'col_start' 00 'col_end' 00 'attr_id' 00",
       "duplicate field `row`"},
      {"81 'clear_range' 93 02 00 4f",
       "invalid length 3, expected struct variant PatchOp::ClearRange with 4 elements"},
      {"81 'clear_range' 95 02 00 4f 00 00", "array had incorrect length, expected 4"},
      {"81 'clear_range' c4 03 00 01 05",
       "invalid length 3, expected struct variant PatchOp::ClearRange with 4 elements"},
      {"81 'clear_range' c0",
       "invalid type: unit value, expected struct variant PatchOp::ClearRange"},
      {"81 'clear_range' 'x'",
       "invalid type: string \"x\", expected struct variant PatchOp::ClearRange"},
      {"81 'clear_range' 94 02 00 4f cf 00 00 00 01 00 00 00 00",
       "invalid value: integer `4294967296`, expected u32"},
      {"81 'put_cells' c4 03 00 00 01", "invalid type: integer `1`, expected a sequence"},
      {"81 'replace_row' c4 02 00 01", "invalid type: integer `1`, expected struct TerminalRow"},
      {"81 'set_mode' c4 02 00 01", "invalid type: integer `0`, expected enum TerminalMode"},
      {"81 'append_scrollback' c4 01 00", "invalid type: integer `0`, expected a sequence"},
      {"81 'append_scrollback' c4 00",
       "invalid length 0, expected struct variant PatchOp::AppendScrollback with 1 element"},
      {"81 'scroll_region' 93 00 17 d2 ff ff 7f ff",
       "invalid value: integer `-32769`, expected i16"},
      {"81 'scroll_region' 93 00 17 cd 9c 40", "invalid value: integer `40000`, expected i16"},
      {"81 'scroll_region' 93 00 17 c0", "invalid type: unit value, expected i16"},
      {"81 'scroll_region' 93 ce 00 01 00 00 00 00",
       "invalid value: integer `65536`, expected u16"},
      {"81 'set_mode' 82 'mode' 00 'enabled' 01", "invalid type: integer `1`, expected a boolean"},
      {"81 'set_mode' 82 'mode' 'paste' 'enabled' c3",
       "unknown variant `paste`, expected `bracketed_paste` or `application_cursor`"},
      {"81 'set_mode' 82 'mode' 02 'enabled' c3",
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"81 'set_title' c0", "invalid type: unit value, expected a string"},
      {"81 'set_title' 01", "invalid type: integer `1`, expected a string"},
      {"81 'set_title' c4 01 ff", "invalid value: byte array, expected a string"},
      {"81 'switch_alt_screen' 01", "invalid type: integer `1`, expected a boolean"},
      {"81 'switch_alt_screen' 'x'", "wrong msgpack marker FixStr(1)"},
  });
}

// ---- lists --------------------------------------------------------------------------------

TEST(TerminalRead, ListsTakeArraysAndOnlyEmptyBins) {
  // An empty bin is taken as an empty list for every element type tried here; a bin with content
  // fails on its first byte, as the cases further down show.
  EXPECT_EQ(read<std::vector<TerminalRow>>(wire("90")).value(), std::vector<TerminalRow>{});
  EXPECT_EQ(read<std::vector<TerminalRow>>(wire("c4 00")).value(), std::vector<TerminalRow>{});
  EXPECT_EQ(read<std::vector<PatchOp>>(wire("c4 00")).value(), std::vector<PatchOp>{});
  EXPECT_EQ(read<std::vector<TerminalTranscriptEntryV2>>(wire("c4 00")).value(),
            std::vector<TerminalTranscriptEntryV2>{});
  // One list may mix the spellings of an operation: the bare name and the map with nil both give a
  // bell.
  EXPECT_EQ(
      read<std::vector<PatchOp>>(wire("93 'bell' 81 'bell' c0 81 'switch_alt_screen' c2")).value(),
      (std::vector<PatchOp>{PatchOp{PatchOp::Bell{}}, PatchOp{PatchOp::Bell{}},
                            PatchOp{PatchOp::SwitchAltScreen{false}}}));
  // A palette's "ansi" list of more than 16 colours.
  Bytes many = wire("dc 00 11");
  // The header dc 00 11 announces 17 elements, so the loop has to append exactly that many
  // colours.
  for (int i = 0; i < 17; ++i) many = cat({many, wire("'default'")});
  EXPECT_EQ(read<std::vector<TerminalColor>>(many).value().size(), 17u);

  // The bin has one element, the integer 5, and the error names the element type that could not be
  // built from it, not the list.
  EXPECT_EQ(read_error<std::vector<TerminalRow>>(wire("c4 01 05")),
            "invalid type: integer `5`, expected struct TerminalRow");
  EXPECT_EQ(read_error<std::vector<CellRun>>(wire("c4 01 05")),
            "invalid type: integer `5`, expected struct CellRun");
  EXPECT_EQ(read_error<std::vector<TerminalCell>>(wire("c4 01 05")),
            "invalid type: integer `5`, expected struct TerminalCell");
  EXPECT_EQ(read_error<std::vector<CellAttr>>(wire("c4 01 05")),
            "invalid type: integer `5`, expected struct CellAttr");
  EXPECT_EQ(read_error<std::vector<TerminalColor>>(wire("c4 01 05")),
            "invalid type: integer `5`, expected enum TerminalColor");
  // Index 9 is the bell when it stands alone, but inside a bin it is only an integer.
  EXPECT_EQ(read_error<std::vector<PatchOp>>(wire("c4 01 09")),
            "invalid type: integer `9`, expected enum PatchOp");
  EXPECT_EQ(read_error<std::vector<TerminalTranscriptEntryV2>>(wire("c4 01 05")),
            "invalid type: integer `5`, expected struct TerminalTranscriptEntryV2");
  EXPECT_EQ(read_error<std::vector<TerminalRow>>(wire("c0")),
            "invalid type: unit value, expected a sequence");
  EXPECT_EQ(read_error<std::vector<TerminalRow>>(wire("80")),
            "invalid type: map, expected a sequence");
  // A header that promises more than the input holds fails at the end, without a huge reservation.
  EXPECT_EQ(read_error<std::vector<TerminalRow>>(wire("dd ff ff ff ff")),
            "IO error while reading marker: failed to fill whole buffer");
  // The header announces 0x3d0900, four million entries, and one complete positional entry
  // follows. The reader must take that entry and then fail for lack of input, not because of the
  // announced count.
  EXPECT_EQ(read_error<std::vector<TerminalTranscriptEntryV2>>(
                wire("dd 00 3d 09 00 98 01 'r' 02 02 50 90 00 c0")),
            "IO error while reading marker: failed to fill whole buffer");
}

// ---- fields particular to one record ------------------------------------------------------

TEST(TerminalRead, FieldValuesOfRowsAndCells) {
  // A signed marker with a non-negative value is fine for an unsigned field: d0 05 reads as 5. The
  // empty bin works for the runs of a row as well.
  expect_reads<TerminalRow>({
      {"83 'line_id' d0 05 'wrapped' c2 'cells' 90", TerminalRow{5, false, {}}},
      {"83 'line_id' 05 'wrapped' c2 'cells' c4 00", TerminalRow{5, false, {}}},
  });
  // Booleans must be real booleans, so 0, 1 and nil are all refused. The bytes ca 3f c0 00 00 are
  // the float 1.5, and no float is converted to an id. The one-byte bin supplies line_id and then
  // runs out, giving length 1; with two bytes the second lands on wrapped and fails by type.
  expect_refusals<TerminalRow>({
      {"83 'line_id' ff 'wrapped' c2 'cells' 90", "invalid value: integer `-1`, expected u64"},
      {"83 'line_id' 05 'wrapped' 01 'cells' 90", "invalid type: integer `1`, expected a boolean"},
      {"83 'line_id' 05 'wrapped' c0 'cells' 90", "invalid type: unit value, expected a boolean"},
      {"83 'line_id' 05 'wrapped' 'x' 'cells' 90", "wrong msgpack marker FixStr(1)"},
      {"83 'line_id' c0 'wrapped' c2 'cells' 90", "invalid type: unit value, expected u64"},
      {"83 'line_id' ca 3f c0 00 00 'wrapped' c2 'cells' 90",
       "invalid type: floating point `1.5`, expected u64"},
      {"c4 01 05", "invalid length 1, expected struct TerminalRow with 3 elements"},
      {"c4 02 05 00", "invalid type: integer `0`, expected a boolean"},
      {"83 'line_id' 05 'wrapped' c2 'cells' 'x'",
       "invalid type: string \"x\", expected a sequence"},
  });
  // Text may come as a bin if its bytes are valid UTF-8. The width is tried at 255, the largest
  // u8, behind a 16-bit signed marker.
  expect_reads<TerminalCell>({
      {"82 'text' c4 01 \"a\" 'width' 01", TerminalCell{"a", 1}},
      {"82 'text' 'a' 'width' d1 00 ff", TerminalCell{"a", 255}},
  });
  // Bad UTF-8 gives different texts: in a string the decoder reports the position, in a bin the
  // value is only called a byte array. The width 01 2c is 300 and does not wrap to 44.
  expect_refusals<TerminalCell>({
      {"82 'text' 'a' 'width' cd 01 2c", "invalid value: integer `300`, expected u8"},
      {"82 'text' 'a' 'width' ff", "invalid value: integer `-1`, expected u8"},
      {"82 'text' a1 ff 'width' 01",
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"82 'text' c4 01 ff 'width' 01", "invalid value: byte array, expected a string"},
      {"82 'text' 00 'width' 01", "invalid type: integer `0`, expected a string"},
      {"c4 01 05", "invalid type: integer `5`, expected a string"},
  });
  // Attribute ids end at u32, so 2^32 is refused and not cut down to 0.
  expect_refusals<CellRun>({
      {"92 cf 00 00 00 01 00 00 00 00 90", "invalid value: integer `4294967296`, expected u32"},
      {"c4 01 07", "invalid length 1, expected struct CellRun with 2 elements"},
      {"c4 02 07 00", "invalid type: integer `0`, expected a sequence"},
  });
  // The remaining records start from a bin as well, and fail at the first field that is not an
  // integer, or at the end of the bytes when all given fields were integers.
  EXPECT_EQ(read_error<CellAttr>(wire("c4 01 00")),
            "invalid type: integer `0`, expected enum TerminalColor");
  // Row 1 and column 2 are taken from the bytes; the third byte then stands where visible needs a
  // boolean.
  EXPECT_EQ(read_error<CursorState>(wire("c4 04 01 02 01 00")),
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read_error<CursorState>(wire("c4 02 01 02")),
            "invalid length 2, expected struct CursorState with 4 elements");
  EXPECT_EQ(read_error<TerminalModes>(wire("c4 01 00")),
            "invalid type: integer `0`, expected a boolean");
  EXPECT_EQ(read_error<PaletteState>(wire("c4 01 05")),
            "invalid type: integer `5`, expected enum TerminalColor");
  // In a map the style index is an ordinary value, so 3 gets the range error for three styles and
  // not a type error.
  EXPECT_EQ(read_error<CursorState>(wire("84 'row' 00 'col' 00 'visible' c3 'style' 03")),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
  EXPECT_EQ(read_error<CursorState>(wire("84 'row' 00 'col' 00 'visible' c3 'style' 81 'bar' c2")),
            "wrong msgpack marker False");
}

TEST(TerminalRead, DepthCountsEveryOpenContainerOfTheRecord) {
  // The row's own map takes one level of the 1023; an unknown key's value the rest.
  auto row_with_nesting = [](std::size_t arrays) {
    // The map announces four entries: the unknown key and the three real fields. The argument must
    // be at least 1, because arrays - 1 is unsigned and would wrap at 0. The innermost array is
    // the empty one, 0x90.
    Bytes b = wire("84 'x'");
    b.insert(b.end(), arrays - 1, 0x91);
    b.push_back(0x90);
    return cat({b, wire("'line_id' 01 'wrapped' c2 'cells' 90")});
  };
  // 1022 arrays inside the row's map make 1023 open containers, the last depth accepted; one more
  // array fails. The limit holds although the nested value is only skipped.
  EXPECT_TRUE(read<TerminalRow>(row_with_nesting(1022)).has_value());
  EXPECT_EQ(read_error<TerminalRow>(row_with_nesting(1023)), "depth limit exceeded");
}

TEST(TerminalRead, SnapshotPatchAndRequestDefaultsAndBinForms) {
  // reset_app_cache nil is no boolean; attrs_base_len nil is absent.
  EXPECT_EQ(read_error<TerminalSnapshotV2>(wire("81 'reset_app_cache' c0")),
            "invalid type: unit value, expected a boolean");
  // The record is far from complete, yet the error is about the value: fields are checked while
  // they are read, and missing ones only afterwards.
  EXPECT_EQ(read_error<TerminalSnapshotV2>(wire("81 'cols' ce 00 01 11 70")),
            "invalid value: integer `70000`, expected u16");
  // All seven keys are present so that only the nil is under test; the result must equal a patch
  // that never had a base length.
  const Bytes patch_nil_base = wire(
      "87 'terminal_run_id' 'r' 'base_snapshot_id' 00 'from_state_seq' 00 'to_state_seq' 00 "
      "'attrs' 90 'attrs_base_len' c0 'ops' 90");
  EXPECT_EQ(read<TerminalPatchV2>(patch_nil_base).value(),
            (TerminalPatchV2{"r", 0, 0, 0, {}, {}, {}}));
  EXPECT_EQ(read_error<TerminalPatchV2>(wire("81 'attrs_base_len' cf 00 00 00 01 00 00 00 00")),
            "invalid value: integer `4294967296`, expected u32");
  // The sixth position is attrs_base_len: an ops list there is no integer.
  EXPECT_EQ(read_error<TerminalPatchV2>(wire("96 'r' 00 00 00 90 91 'bell'")),
            "wrong msgpack marker FixArray(1)");
  // Absent values still take their place in an array. The nil fills the run id, the reason and 80
  // columns follow, and the missing fourth element is the row count.
  EXPECT_EQ(read_error<RequestSnapshotV2>(wire("93 c0 'seq_gap' 50")),
            "invalid length 3, expected struct RequestSnapshotV2 with 4 elements");
  // A missing key and a nil value both leave the run id empty; the next case shows the nil. The
  // hex numbers 50 and 18 are 80 columns and 24 rows.
  EXPECT_EQ(read<RequestSnapshotV2>(wire("83 'reason' 04 'cols' 50 'rows' 18")).value(),
            (RequestSnapshotV2{std::nullopt, SnapshotRequestReason::Reconnect, 80, 24}));
  EXPECT_EQ(read<RequestSnapshotV2>(
                wire("84 'terminal_run_id' c0 'reason' 81 'seq_gap' c0 'cols' 50 'rows' 18"))
                .value(),
            (RequestSnapshotV2{std::nullopt, SnapshotRequestReason::SeqGap, 80, 24}));

  // Records whose first field is text never come from a bin.
  auto bins = [](auto tag, const std::string& name, std::size_t fields, const char* first) {
    using T = typename decltype(tag)::type;
    // With an empty bin the first field finds no element, so the error gives length 0 and the
    // record's field count.
    EXPECT_EQ(read_error<T>(wire("c4 00")), "invalid length 0, expected struct " + name + " with " +
                                                std::to_string(fields) + " elements");
    // With one byte the first field gets the integer 5, and the error names what that field
    // expected.
    EXPECT_EQ(read_error<T>(wire("c4 01 05")),
              std::string("invalid type: integer `5`, expected ") + first);
  };
  // A type_identity object carries the record type into the generic lambda without building a
  // record.
  bins(std::type_identity<TerminalSnapshotV2>{}, "TerminalSnapshotV2", 13, "a string");
  bins(std::type_identity<TerminalPatchV2>{}, "TerminalPatchV2", 7, "a string");
  bins(std::type_identity<RenderAckV2>{}, "RenderAckV2", 3, "a string");
  // Here the first field is an optional string, so the error speaks of an option and not of a
  // string.
  bins(std::type_identity<RequestSnapshotV2>{}, "RequestSnapshotV2", 4, "option");
  bins(std::type_identity<RequestTranscriptV2>{}, "RequestTranscriptV2", 3, "a string");
  bins(std::type_identity<TranscriptChunkV2>{}, "TranscriptChunkV2", 5, "a string");
}

TEST(TerminalRead, InputAndResizeFields) {
  // The input bytes may be a bin or an array of integers, and both give the same value. Neither
  // input names a stream, so both get "legacy".
  expect_reads<InputEventV2>({
      {"82 'input_seq' 01 'bytes' c4 00", InputEventV2{"legacy", 1, {}}},
      {"82 'input_seq' 01 'bytes' 92 68 69", InputEventV2{"legacy", 1, {'h', 'i'}}},
  });
  // An array element above 255 is an error and is not cut to a byte. Text is not accepted as
  // bytes. The default applies only to a missing stream id: nil under the key is refused.
  expect_refusals<InputEventV2>({
      {"82 'input_seq' 01 'bytes' 91 cd 01 00", "invalid value: integer `256`, expected u8"},
      {"82 'input_seq' 01 'bytes' 'hi'", "invalid type: string \"hi\", expected a sequence"},
      {"83 'input_stream_id' c0 'input_seq' 01 'bytes' 90",
       "invalid type: unit value, expected a string"},
      {"82 'input_seq' ff 'bytes' 90", "invalid value: integer `-1`, expected u64"},
  });
  // Positional input may stop before the two trailing defaulted fields. The bytes 03 78 28 are
  // sequence 3, 120 columns and 40 rows; the stream id becomes "legacy" and the acknowledgement 0.
  expect_reads<ResizeEventV2>({
      {"c4 03 03 78 28", ResizeEventV2{3, 120, 40, "legacy", 0}},
      {"93 03 78 28", ResizeEventV2{3, 120, 40, "legacy", 0}},
  });
  // A fourth byte is no longer left out but belongs to the stream id, which cannot be an integer.
  // So the bin form works with exactly three bytes, or else fails here.
  expect_refusals<ResizeEventV2>({
      {"c4 04 03 78 28 00", "invalid type: integer `0`, expected a string"},
      {"81 'resize_seq' 01", "missing field `cols`"},
      {"83 'resize_seq' 01 'cols' ce 00 01 11 70 'rows' 01",
       "invalid value: integer `70000`, expected u16"},
      {"84 'resize_seq' 01 'cols' 01 'rows' 01 'last_input_ack' c0",
       "invalid type: unit value, expected u64"},
  });
  // A record of one integer field can be read from a bin of one byte.
  EXPECT_EQ(read<ResizeAckV2>(wire("c4 01 05")).value(), ResizeAckV2{5});
  EXPECT_EQ(read_error<RenderAckV2>(
                wire("83 'terminal_run_id' 'r' 'snapshot_id' ff 'applied_state_seq' 00")),
            "invalid value: integer `-1`, expected u64");
}

// ---- the terminal stream ------------------------------------------------------------------

TEST(TerminalRead, StreamMessageForms) {
  using M = TerminalStreamMessageV2;
  // The kind may be given by index, 0a being exit, and its content may be an empty map because the
  // code is optional. The defaults of resize and input_ack apply inside a stream message too.
  // Unknown keys in input are skipped with their value. In 92 02 05 the mode is index 2,
  // sending_snapshot, and the target sequence is 5.
  expect_reads<TerminalStreamV2>({
      {"82 'stream_id' 'workspace_shell' 'message' 81 'exit' 80",
       TerminalStreamV2{"workspace_shell", {M::Exit{}}}},
      {"82 'stream_id' 'other' 'message' 81 0a 80", TerminalStreamV2{"other", {M::Exit{}}}},
      {"92 'workspace_shell' 81 'resize_ack' 81 'resize_seq' 02",
       TerminalStreamV2{"workspace_shell", {ResizeAckV2{2}}}},
      {"82 'stream_id' 's' 'message' 81 'resize' 83 'resize_seq' 01 'cols' 50 'rows' 18",
       TerminalStreamV2{"s", {ResizeEventV2{1, 80, 24, "legacy", 0}}}},
      {"82 'stream_id' 's' 'message' 81 'input_ack' 81 'highest_contiguous_input_seq' 02",
       TerminalStreamV2{"s", {InputAckV2{"legacy", 2}}}},
      {"82 'stream_id' 's' 'message' 81 'input' 84 'input_stream_id' 'k' 'extra' 91 90 "
       "'input_seq' 01 'bytes' c4 01 61",
       TerminalStreamV2{"s", {M::Input{"k", 1, {'a'}}}}},
      {"82 'stream_id' 's' 'message' 81 'resume' 85 'terminal_run_id' c0 'last_applied_state_seq' "
       "03 "
       "'last_snapshot_id' 01 'input_stream_id' 'k' 'last_input_ack' 02",
       TerminalStreamV2{"s", {ResumeV2{std::nullopt, 3, 1, "k", 2}}}},
      {"82 'stream_id' 's' 'message' 81 'resume_accepted' 92 02 05",
       TerminalStreamV2{"s", {ResumeAcceptedV2{ResumeAcceptMode::SendingSnapshot, 5}}}},
  });
  // The names are listed in index order, so the position in this text is also the number accepted
  // in place of a name.
  const std::string kinds =
      "one of `snapshot`, `patch`, `render_ack`, `request_snapshot`, `resume`, `resume_accepted`, "
      "`input`, `input_ack`, `resize`, `resize_ack`, `exit`";
  // No kind works without content, not even exit, whose only field is optional. As an array exit
  // needs its one element: 90 is refused while the map 80 is fine, and nil must be written out.
  // The code ends at int32, so b2 d0 5e 00, which is 3000000000, is refused and not read as
  // negative. Input without a stream id is an error here, unlike in InputEventV2.
  expect_refusals<TerminalStreamMessageV2>({
      {"'exit'", "invalid type: unit variant, expected struct variant"},
      {"'input'", "invalid type: unit variant, expected struct variant"},
      {"'patch'", "invalid type: unit variant, expected newtype variant"},
      {"04", "invalid type: unit variant, expected newtype variant"},
      {"82 'exit' 80 'exit' 80", "array had incorrect length, expected 2"},
      {"80", "array had incorrect length, expected 0"},
      {"81 0b 80", "invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {"81 'transcript' 80", "unknown variant `transcript`, expected " + kinds},
      {"81 'Exit' 80", "unknown variant `Exit`, expected " + kinds},
      {"81 ff 80", "invalid type: integer `-1`, expected variant identifier"},
      {"81 'snapshot' c0", "invalid type: unit value, expected struct TerminalSnapshotV2"},
      {"81 'exit' 81 'code' ce b2 d0 5e 00", "invalid value: integer `3000000000`, expected i32"},
      {"81 'exit' 90",
       "invalid length 0, expected struct variant TerminalStreamMessageV2::Exit with 1 element"},
      {"81 'exit' 92 c0 01", "array had incorrect length, expected 1"},
      {"81 'exit' c4 01 07", "invalid type: integer `7`, expected option"},
      {"81 'input' 82 'input_seq' 01 'bytes' c4 01 61", "missing field `input_stream_id`"},
      {"81 'input' 91 'k'",
       "invalid length 1, expected struct variant TerminalStreamMessageV2::Input with 3 elements"},
      {"81 'input' 83 'input_stream_id' 'k' 'input_seq' ff 'bytes' 90",
       "invalid value: integer `-1`, expected u64"},
      {"81 'input' c4 01 07", "invalid type: integer `7`, expected a string"},
  });
  EXPECT_EQ(read_error<TerminalStreamV2>(wire("91 'workspace_shell'")),
            "invalid length 1, expected struct TerminalStreamV2 with 2 elements");
  // The stream id has to be text; an integer is not converted.
  EXPECT_EQ(read_error<TerminalStreamV2>(wire("82 'stream_id' 05 'message' 81 'exit' 80")),
            "invalid type: integer `5`, expected a string");
}

// ---- transcript ---------------------------------------------------------------------------

TEST(TerminalRead, FrameFragmentsMustLieInsideTheirFrame) {
  using F = TerminalTranscriptFrameFragmentV2;
  // An index is valid from 0 to count - 1, so 0 of 1 and 1 of 2 pass. A fourth byte in the bin is
  // ignored, and unknown keys are skipped, before the coordinates are checked.
  expect_reads<F>({
      {"c4 03 05 00 02", F{5, 0, 2}},
      {"c4 04 05 00 02 09", F{5, 0, 2}},
      {"93 07 00 02", F{7, 0, 2}},
      {"84 'frame_id' 07 'note' 'n' 'fragment_index' 01 'fragment_count' 02", F{7, 1, 2}},
      {"83 'frame_id' 07 'fragment_index' 00 'fragment_count' 01", F{7, 0, 1}},
  });
  // Index 2 of 2 and index 1 of 1 are just past the end, and a count of 0 leaves no valid index at
  // all. The coordinates are compared only once all three fields are there: short input reports
  // its length or the missing field, and a value above u32 reports its range.
  expect_refusals<F>({
      {"c4 03 05 02 02", "invalid transcript fragment coordinates"},
      {"93 07 01 01", "invalid transcript fragment coordinates"},
      {"93 07 00 00", "invalid transcript fragment coordinates"},
      {"83 'frame_id' 07 'fragment_index' 02 'fragment_count' 02",
       "invalid transcript fragment coordinates"},
      {"c4 02 05 00", "invalid length 2, expected struct WireFragment with 3 elements"},
      {"92 07 00", "invalid length 2, expected struct WireFragment with 3 elements"},
      {"82 'frame_id' 07 'fragment_index' 00", "missing field `fragment_count`"},
      {"93 07 cf 00 00 00 01 00 00 00 00 01", "invalid value: integer `4294967296`, expected u32"},
  });
  // Inside an entry, nil is no fragment, and a bad fragment fails the entry.
  const std::string head =
      "'entry_id' 01 'terminal_run_id' 'r' 'state_seq' 02 'kind' 'screen_frame' 'cols' 50 "
      "'rows' 90 'captured_at_unix_ms' 00";
  // The head holds seven fields, so the map header is 88 once frame_fragment is added.
  EXPECT_EQ(read<TerminalTranscriptEntryV2>(wire("88 " + head + " 'frame_fragment' c0")).value(),
            (TerminalTranscriptEntryV2{1, "r", 2, Kind::ScreenFrame, 80, {}, 0, std::nullopt}));
  EXPECT_EQ(
      read_error<TerminalTranscriptEntryV2>(wire("88 " + head + " 'frame_fragment' 93 01 01 01")),
      "invalid transcript fragment coordinates");
  // In positional form the eighth element must be there even without a fragment, as nil. The kind
  // is index 2, screen_frame, and 50 is 80 columns.
  EXPECT_EQ(
      read<TerminalTranscriptEntryV2>(wire("98 01 'r' 02 02 50 90 00 c0")).value().frame_fragment,
      std::nullopt);
}

TEST(TerminalRead, TranscriptEntryFields) {
  // Head and tail give five of the seven fields; each case adds kind and cols between them and
  // starts with 87. Leaving out frame_fragment is allowed.
  const std::string head = "'entry_id' 01 'terminal_run_id' 'r' 'state_seq' 02 ";
  const std::string tail = "'rows' 90 'captured_at_unix_ms' 00";
  // A kind nested in an entry accepts the one-entry map with nil just as it does at the top level.
  EXPECT_EQ(read<TerminalTranscriptEntryV2>(
                wire("87 " + head + "'kind' 81 'alt_screen_frame' c0 'cols' 50 " + tail))
                .value()
                .kind,
            Kind::AltScreenFrame);
  // The content of the kind's map must be nil, so 00 is refused. The bin cases show the order of
  // reading: the first byte becomes the entry id, and the second fails because the run id is text.
  expect_refusals<TerminalTranscriptEntryV2>({
      {"87 " + head + "'kind' 81 'screen_frame' 00 'cols' 50 " + tail,
       "wrong msgpack marker FixPos(0)"},
      {"87 " + head + "'kind' 03 'cols' 50 " + tail,
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {"87 " + head + "'kind' 02 'cols' ce 00 01 00 00 " + tail,
       "invalid value: integer `65536`, expected u16"},
      {"c4 01 05", "invalid length 1, expected struct TerminalTranscriptEntryV2 with 8 elements"},
      {"c4 02 05 05", "invalid type: integer `5`, expected a string"},
      {"87 'entry_id' 01 'terminal_run_id' 05 'state_seq' 02 'kind' 02 'cols' 50 " + tail,
       "invalid type: integer `5`, expected a string"},
  });
  // The 32 was meant for no particular field by the reader's view: places are fixed, so it lands
  // on before_entry_id, and max_entries is the element that is missing.
  EXPECT_EQ(read_error<RequestTranscriptV2>(wire("92 'r1' 32")),
            "invalid length 2, expected struct RequestTranscriptV2 with 3 elements");
  // The absent before_entry_id is allowed, so the only error left is the limit of 2^32, one above
  // the largest u32.
  EXPECT_EQ(read_error<RequestTranscriptV2>(
                wire("82 'terminal_run_id' 'r' 'max_entries' cf 00 00 00 01 00 00 00 00")),
            "invalid value: integer `4294967296`, expected u32");
}

}  // namespace
}  // namespace velomink::protocol::test
