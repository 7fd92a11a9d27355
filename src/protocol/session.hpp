#pragma once
// Session records: the hello exchange (versions and capabilities), the protocol refusal, the
// resume request and its answer, and the CLI's status and project metadata.
//
// This header holds plain values only; the wire machine stays out of it. The resume records are
// shared with the terminal stream and kept below it (protocol/terminal/resume.hpp), so that the
// terminal records need nothing of this folder. The writers, counters and readers are declared
// at the end (their definitions and the explicit instantiations for VecSink and CountSink live
// in session.cpp); include "protocol/msgpack/msgpack.hpp" to call them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/msgpack/kind_list.hpp"
#include "protocol/terminal/resume.hpp"

namespace velomink::protocol {

// The features the two ends negotiate in the hello exchange, in wire index order.
enum class Capability : std::uint8_t {
  TerminalState,
  SnapshotRecovery,
  ExactlyOnceInput,
  IncrementalScrollback,
  TerminalTranscript,
  CliMetadata,
  Compression,
  IncrementalAttrs,
  WorkspaceRpc,
  TerminalStreams,
};
inline constexpr std::size_t kCapabilityCount = 10;

// "terminal_state", ...: the name on the wire.
std::string_view wire_name(Capability c);
// "TerminalState", ...: the name shown to people (refusal texts list these).
std::string_view display_name(Capability c);

struct HelloV2 {
  std::vector<std::uint16_t> protocol_versions;
  std::vector<Capability> capabilities;
  bool operator==(const HelloV2&) const = default;
};

struct HelloAckV2 {
  std::uint16_t selected_protocol_version = 0;
  std::vector<Capability> capabilities;
  bool operator==(const HelloAckV2&) const = default;
};

struct ProtocolRejectV2 {
  std::string reason;
  std::vector<std::uint16_t> supported_versions;
  bool operator==(const ProtocolRejectV2&) const = default;
};

// A sample of the CLI side's resource use and data rates.
struct CliStatus {
  std::uint16_t cpu_percent_x10 = 0;
  std::uint64_t memory_bytes = 0;
  std::uint64_t rx_bytes_per_sec = 0;
  std::uint64_t tx_bytes_per_sec = 0;
  std::string process_name;
  std::uint64_t collected_at_unix_ms = 0;
  bool operator==(const CliStatus&) const = default;
};

struct CliMetadata {
  std::string project_path;
  std::optional<std::string> project_id;
  bool operator==(const CliMetadata&) const = default;
};

// The session records of the message kinds, exported from session.cpp: X(Record). serialize_variant
// and deserialize<T> are declared in protocol/msgpack/kind_list.hpp.
// clang-format off
#define VM_PROTOCOL_SESSION_KIND_RECORDS(X) \
  X(HelloV2)                                \
  X(HelloAckV2)                             \
  X(ProtocolRejectV2)                       \
  X(ResumeV2)                               \
  X(ResumeAcceptedV2)                       \
  X(CliStatus)                              \
  X(CliMetadata)
// clang-format on

VM_PROTOCOL_SESSION_KIND_RECORDS(VM_PROTOCOL_DECLARE_KIND_RECORD)

// The lenient capability-list reader: an array whose elements the program does not know (other
// names, numbers, anything that is no capability) drops them; a bin reads as an empty list.
// Only an element that cannot be read at all (truncated, 0xc1, too deep) fails the list.
std::expected<std::vector<Capability>, msgpack::DecodeError> deserialize_capabilities(
    msgpack::Reader& r);

}  // namespace velomink::protocol
