#pragma once
// The mirror keeps its rows packed (protocol/terminal/packed_row.hpp): patches carry the same
// shared rows and the writer sends them from their bytes.

#include "protocol/terminal/packed_row.hpp"

namespace velomink::terminal_core {

using protocol::PackedBytes;
using protocol::PackedRow;
using protocol::PackedRowBuilder;
using protocol::RowPool;
using protocol::RowRef;

}  // namespace velomink::terminal_core
