#pragma once
// Exact encoded lengths of terminal stream records, without encoding them: the terminal mirror
// measures rows, patches, transcript entries and chunks with these before it builds a message,
// to keep every message within its relay budget. Each is the record's own writer run over a
// counting sink (named maps, byte vectors as bin), so it equals the written length to the
// byte. A value that cannot be written (a list, text or byte vector of 2^32 or more elements)
// gives SIZE_MAX, which any budget refuses.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "protocol/terminal/records.hpp"

namespace velomink::protocol {

// One TerminalRow record.
std::size_t terminal_row_v2_encoded_len(const TerminalRow& row);

// The whole terminal_patch_v2 message: 0x81, the kind name and the patch map.
std::size_t terminal_patch_v2_encoded_len(const TerminalPatchV2& patch);

// The whole transcript_chunk_v2 message for a chunk of these parts (has_more takes one byte
// either way).
std::size_t transcript_chunk_v2_parts_encoded_len(
    std::string_view terminal_run_id, std::optional<std::uint64_t> before_entry_id,
    std::span<const TerminalTranscriptEntryV2> entries, std::span<const CellAttr> attrs);

// One TerminalTranscriptEntryV2 record of these parts, as an element of a chunk's entries.
std::size_t terminal_transcript_entry_v2_parts_encoded_len(
    std::uint64_t entry_id, std::string_view terminal_run_id, std::uint64_t state_seq,
    TerminalTranscriptEntryKind kind, std::uint16_t cols, std::span<const TerminalRow> rows,
    std::uint64_t captured_at_unix_ms,
    const std::optional<TerminalTranscriptFrameFragmentV2>& frame_fragment);

}  // namespace velomink::protocol
