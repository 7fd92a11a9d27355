#pragma once
// The records of the terminal stream: colours, cursor, palette and modes; rows of cell runs
// over a shared attribute table; snapshots, patches and their eleven operations; input, resize
// and acknowledgement records; the wrapper of a further terminal stream; transcript entries,
// requests and chunks.
//
// Plain values only (no wire machine here): the terminal mirror builds them from its screen
// model and includes this header cheaply. Their wire forms are declared in
// protocol/terminal/codec.hpp; the per-kind entry points are in protocol/terminal/wire.hpp and
// the size predictors in protocol/terminal/encoded_len.hpp.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "protocol/msgpack/kind_list.hpp"
#include "protocol/terminal/resume.hpp"

namespace velomink::protocol {

// ---- colours, cursor, palette, modes ------------------------------------------------------

// The colour kinds in wire index order: X(name, alternative of TerminalColor).
#define VM_TERMINAL_COLOR_KINDS(X) X("default", Default) X("indexed", Indexed) X("rgb", Rgb)

struct TerminalColor {
  // The terminal's default colour for the place it is used in.
  struct Default {
    bool operator==(const Default&) const = default;
  };
  // A numbered palette entry.
  struct Indexed {
    std::uint16_t index = 0;
    bool operator==(const Indexed&) const = default;
  };
  struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    bool operator==(const Rgb&) const = default;
  };

  VM_PROTOCOL_KIND_VARIANT(VM_TERMINAL_COLOR_KINDS) value;
  bool operator==(const TerminalColor&) const = default;

  static TerminalColor default_color() { return {Default{}}; }
  static TerminalColor indexed(std::uint16_t n) { return {Indexed{n}}; }
  static TerminalColor rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return {Rgb{r, g, b}};
  }
};

enum class CursorStyle : std::uint8_t { Block, Bar, Underline };

struct CursorState {
  std::uint16_t row = 0;
  std::uint16_t col = 0;
  bool visible = true;
  CursorStyle style = CursorStyle::Block;
  bool operator==(const CursorState&) const = default;
};

struct PaletteState {
  TerminalColor default_fg;
  TerminalColor default_bg;
  TerminalColor cursor;
  std::vector<TerminalColor> ansi;
  bool operator==(const PaletteState&) const = default;
};

struct TerminalModes {
  bool alt_screen = false;
  bool bracketed_paste = false;
  bool application_cursor = false;
  bool operator==(const TerminalModes&) const = default;
};

// The modes a patch can switch (the alternate screen has its own operation).
enum class TerminalMode : std::uint8_t { BracketedPaste, ApplicationCursor };

// ---- rows, cells, attributes --------------------------------------------------------------

struct TerminalCell {
  std::string text;        // what the cell shows; a blank cell holds one space
  std::uint8_t width = 1;  // screen columns taken
  bool operator==(const TerminalCell&) const = default;
};

// Consecutive cells of a row that share one attribute-table entry.
struct CellRun {
  std::uint32_t attr_id = 0;
  std::vector<TerminalCell> cells;
  bool operator==(const CellRun&) const = default;
};

struct TerminalRow {
  std::uint64_t line_id = 0;
  bool wrapped = false;
  std::vector<CellRun> cells;
  bool operator==(const TerminalRow&) const = default;
};

// The compact form of a row that the terminal mirror keeps (protocol/terminal/packed_row.hpp).
// Packed rows are immutable and shared by pointer between the stores that hold them.
class PackedRow;
using RowRef = std::shared_ptr<const PackedRow>;

// A row as a patch operation carries it: a value, or a shared packed row, which the writer
// turns into the wire form straight from its bytes (the mirror sends its rows without building
// a value per cell). Both forms read, compare and encode as the same TerminalRow; what is read
// from the wire is a value.
class PatchRow {
 public:
  PatchRow() = default;
  PatchRow(TerminalRow row) : value_(std::move(row)) {}  // NOLINT: a value is a patch row
  explicit PatchRow(RowRef packed);

  // The row as a value (unpacked from the packed form).
  [[nodiscard]] TerminalRow value() const;
  // The packed row, or null for the value form.
  [[nodiscard]] const PackedRow* packed() const { return packed_.get(); }
  // The value form's row; only when packed() is null.
  [[nodiscard]] const TerminalRow& held_value() const { return value_; }
  [[nodiscard]] std::uint64_t line_id() const;

  bool operator==(const PatchRow& other) const;

 private:
  TerminalRow value_;
  RowRef packed_;
};

// One entry of an attribute table; the entry at position i has the attribute id i.
struct CellAttr {
  TerminalColor fg;
  TerminalColor bg;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool inverse = false;
  bool strikethrough = false;
  bool dim = false;
  bool operator==(const CellAttr&) const = default;
};

// ---- snapshots and patches ----------------------------------------------------------------

struct TerminalSnapshotV2 {
  std::string terminal_run_id;
  std::uint64_t snapshot_id = 0;
  std::uint64_t state_seq = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string title;
  CursorState cursor;
  TerminalModes modes;
  PaletteState palette;
  std::vector<CellAttr> attrs;
  bool reset_app_cache = false;
  std::vector<TerminalRow> scrollback_window;
  std::vector<TerminalRow> screen_rows;
  bool operator==(const TerminalSnapshotV2&) const = default;
};

// The eleven patch operations (PatchOp below names them PatchOp::PutCells and so on). They
// stand at namespace scope so that their member defaults are usable inside PatchOp.
struct PatchPutCells {
  std::uint16_t row = 0;
  std::uint16_t col = 0;
  std::vector<CellRun> cells;
  bool operator==(const PatchPutCells&) const = default;
};
struct PatchClearRange {
  std::uint16_t row = 0;
  std::uint16_t col_start = 0;
  std::uint16_t col_end = 0;
  std::uint32_t attr_id = 0;
  bool operator==(const PatchClearRange&) const = default;
};
struct PatchReplaceRow {
  std::uint16_t row = 0;
  PatchRow line;
  bool operator==(const PatchReplaceRow&) const = default;
};
struct PatchScrollRegion {
  std::uint16_t top = 0;
  std::uint16_t bottom = 0;
  std::int16_t delta = 0;
  bool operator==(const PatchScrollRegion&) const = default;
};
struct PatchSetCursor {
  CursorState cursor;
  bool operator==(const PatchSetCursor&) const = default;
};
struct PatchSetTitle {
  std::string title;
  bool operator==(const PatchSetTitle&) const = default;
};
struct PatchSetPalette {
  PaletteState palette;
  bool operator==(const PatchSetPalette&) const = default;
};
struct PatchSetMode {
  TerminalMode mode = TerminalMode::BracketedPaste;
  bool enabled = false;
  bool operator==(const PatchSetMode&) const = default;
};
struct PatchSwitchAltScreen {
  bool active = false;
  bool operator==(const PatchSwitchAltScreen&) const = default;
};
struct PatchBell {
  bool operator==(const PatchBell&) const = default;
};
struct PatchAppendScrollback {
  std::vector<PatchRow> rows;  // oldest first
  bool operator==(const PatchAppendScrollback&) const = default;
};

// The patch operations in wire index order: X(name, alternative of PatchOp).
// clang-format off
#define VM_TERMINAL_PATCH_OPS(X)           \
  X("put_cells", PutCells)                 \
  X("clear_range", ClearRange)             \
  X("replace_row", ReplaceRow)             \
  X("scroll_region", ScrollRegion)         \
  X("set_cursor", SetCursor)               \
  X("set_title", SetTitle)                 \
  X("set_palette", SetPalette)             \
  X("set_mode", SetMode)                   \
  X("switch_alt_screen", SwitchAltScreen)  \
  X("bell", Bell)                          \
  X("append_scrollback", AppendScrollback)
// clang-format on

struct PatchOp {
  using PutCells = PatchPutCells;
  using ClearRange = PatchClearRange;
  using ReplaceRow = PatchReplaceRow;
  using ScrollRegion = PatchScrollRegion;
  using SetCursor = PatchSetCursor;
  using SetTitle = PatchSetTitle;
  using SetPalette = PatchSetPalette;
  using SetMode = PatchSetMode;
  using SwitchAltScreen = PatchSwitchAltScreen;
  using Bell = PatchBell;
  using AppendScrollback = PatchAppendScrollback;

  using Variant = VM_PROTOCOL_KIND_VARIANT(VM_TERMINAL_PATCH_OPS);
  Variant value;
  bool operator==(const PatchOp&) const = default;
};

struct TerminalPatchV2 {
  std::string terminal_run_id;
  std::uint64_t base_snapshot_id = 0;
  std::uint64_t from_state_seq = 0;
  std::uint64_t to_state_seq = 0;
  std::vector<CellAttr> attrs;
  // Present: `attrs` continues a table of exactly this many entries. Absent: a non-empty
  // `attrs` is the whole table. Left out of the wire map when absent.
  std::optional<std::uint32_t> attrs_base_len;
  std::vector<PatchOp> ops;
  bool operator==(const TerminalPatchV2&) const = default;
};

// ---- acknowledgements, requests, input and resize -----------------------------------------

struct RenderAckV2 {
  std::string terminal_run_id;
  std::uint64_t snapshot_id = 0;
  std::uint64_t applied_state_seq = 0;
  bool operator==(const RenderAckV2&) const = default;
};

enum class SnapshotRequestReason : std::uint8_t {
  SeqGap,
  MissingBase,
  RendererReset,
  MemoryPressure,
  Reconnect,
};

struct RequestSnapshotV2 {
  std::optional<std::string> terminal_run_id;
  SnapshotRequestReason reason = SnapshotRequestReason::SeqGap;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  bool operator==(const RequestSnapshotV2&) const = default;
};

struct InputEventV2 {
  std::string input_stream_id = default_input_stream_id();
  std::uint64_t input_seq = 0;
  base::Bytes bytes;
  bool operator==(const InputEventV2&) const = default;
};

struct InputAckV2 {
  std::string input_stream_id = default_input_stream_id();
  std::uint64_t highest_contiguous_input_seq = 0;
  bool operator==(const InputAckV2&) const = default;
};

struct ResizeEventV2 {
  std::uint64_t resize_seq = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string input_stream_id = default_input_stream_id();
  std::uint64_t last_input_ack = 0;
  bool operator==(const ResizeEventV2&) const = default;
};

struct ResizeAckV2 {
  std::uint64_t resize_seq = 0;
  bool operator==(const ResizeAckV2&) const = default;
};

// ---- the terminal stream wrapper ----------------------------------------------------------

// The kinds of a stream message in wire index order: X(short name, record). Input and Exit
// are TerminalStreamMessageV2's own records.
// clang-format off
#define VM_TERMINAL_STREAM_MESSAGE_KINDS(X) \
  X("snapshot", TerminalSnapshotV2)         \
  X("patch", TerminalPatchV2)               \
  X("render_ack", RenderAckV2)              \
  X("request_snapshot", RequestSnapshotV2)  \
  X("resume", ResumeV2)                     \
  X("resume_accepted", ResumeAcceptedV2)    \
  X("input", Input)                         \
  X("input_ack", InputAckV2)                \
  X("resize", ResizeEventV2)                \
  X("resize_ack", ResizeAckV2)              \
  X("exit", Exit)
// clang-format on

inline constexpr auto kTerminalStreamMessageKinds =
    std::to_array<std::string_view>({VM_TERMINAL_STREAM_MESSAGE_KINDS(VM_PROTOCOL_KIND_NAME)});

struct TerminalStreamMessageV2 {
  // Input for the stream's terminal; unlike InputEventV2 its stream id has no default.
  struct Input {
    std::string input_stream_id;
    std::uint64_t input_seq = 0;
    base::Bytes bytes;
    bool operator==(const Input&) const = default;
  };
  // From the program: the stream's process ended (its code when known). From the app: close it.
  struct Exit {
    std::optional<std::int32_t> code;
    bool operator==(const Exit&) const = default;
  };

  using Variant = VM_PROTOCOL_KIND_VARIANT(VM_TERMINAL_STREAM_MESSAGE_KINDS);
  static_assert(std::variant_size_v<Variant> == kTerminalStreamMessageKinds.size());
  Variant value;
  bool operator==(const TerminalStreamMessageV2&) const = default;

  std::string_view kind_name() const { return kTerminalStreamMessageKinds[value.index()]; }
};

struct TerminalStreamV2 {
  std::string stream_id;  // "workspace_shell" for the workspace shell
  TerminalStreamMessageV2 message;
  bool operator==(const TerminalStreamV2&) const = default;
};

// ---- transcript ---------------------------------------------------------------------------

enum class TerminalTranscriptEntryKind : std::uint8_t {
  NormalScrollback,
  AltScreenFrame,
  ScreenFrame
};

// Where an entry stands in a frame split over several entries.
struct TerminalTranscriptFrameFragmentV2 {
  std::uint64_t frame_id = 0;
  std::uint32_t fragment_index = 0;  // below fragment_count (checked on read)
  std::uint32_t fragment_count = 1;
  bool operator==(const TerminalTranscriptFrameFragmentV2&) const = default;
};

struct TerminalTranscriptEntryV2 {
  std::uint64_t entry_id = 0;
  std::string terminal_run_id;
  std::uint64_t state_seq = 0;
  TerminalTranscriptEntryKind kind = TerminalTranscriptEntryKind::NormalScrollback;
  std::uint16_t cols = 0;
  std::vector<TerminalRow> rows;
  std::uint64_t captured_at_unix_ms = 0;
  std::optional<TerminalTranscriptFrameFragmentV2> frame_fragment;  // left out when absent
  bool operator==(const TerminalTranscriptEntryV2&) const = default;
};

struct RequestTranscriptV2 {
  std::string terminal_run_id;
  std::optional<std::uint64_t> before_entry_id;
  std::uint32_t max_entries = 0;
  bool operator==(const RequestTranscriptV2&) const = default;
};

struct TranscriptChunkV2 {
  std::string terminal_run_id;
  std::optional<std::uint64_t> before_entry_id;
  std::vector<TerminalTranscriptEntryV2> entries;  // oldest first
  std::vector<CellAttr> attrs;
  bool has_more = false;
  bool operator==(const TranscriptChunkV2&) const = default;
};

}  // namespace velomink::protocol
