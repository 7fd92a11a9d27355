/*
 * Measures by running the real encoding code over a sink that only counts, so a change to a
 * record's wire format changes its measured length too. Whole messages count their variant header
 * before the body; a lone row or transcript entry counts the record alone.
 */
#include "protocol/terminal/encoded_len.hpp"

#include "protocol/terminal/codec.hpp"

namespace velomink::protocol {

namespace mp = msgpack;

std::size_t terminal_row_v2_encoded_len(const TerminalRow& row) {
  return mp::encoded_len(row);
}

std::size_t terminal_patch_v2_encoded_len(const TerminalPatchV2& patch) {
  mp::Writer<mp::CountSink> w{mp::CountSink()};
  // Adds 19 bytes ahead of the patch map: 0x81, a one-byte string header and the 17 characters of
  // the name.
  w.variant_header("terminal_patch_v2");
  mp::Codec<TerminalPatchV2>::write(w, patch);
  return mp::count_result(w);
}

std::size_t transcript_chunk_v2_parts_encoded_len(
    std::string_view terminal_run_id, std::optional<std::uint64_t> before_entry_id,
    std::span<const TerminalTranscriptEntryV2> entries, std::span<const CellAttr> attrs) {
  mp::Writer<mp::CountSink> w{mp::CountSink()};
  w.variant_header("transcript_chunk_v2");
  // The closing false fills has_more, which callers do not pass: MessagePack writes false as 0xc2
  // and true as 0xc3, so the length holds for both.
  write_transcript_chunk_parts(w, terminal_run_id, before_entry_id, entries, attrs, false);
  return mp::count_result(w);
}

std::size_t terminal_transcript_entry_v2_parts_encoded_len(
    std::uint64_t entry_id, std::string_view terminal_run_id, std::uint64_t state_seq,
    TerminalTranscriptEntryKind kind, std::uint16_t cols, std::span<const TerminalRow> rows,
    std::uint64_t captured_at_unix_ms,
    const std::optional<TerminalTranscriptFrameFragmentV2>& frame_fragment) {
  mp::Writer<mp::CountSink> w{mp::CountSink()};
  // No variant header is counted, because an entry sits inside a chunk's list and the kind name
  // appears once, on the enclosing message.
  write_transcript_entry_parts(w, entry_id, terminal_run_id, state_seq, kind, cols, rows,
                               captured_at_unix_ms, frame_fragment);
  return mp::count_result(w);
}

}  // namespace velomink::protocol
