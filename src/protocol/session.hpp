#pragma once
// Session records: the hello exchange (versions and capabilities), the protocol refusal, the
// resume request and its answer, and the CLI's status and project metadata.
//
// This header holds plain values only; the wire machine stays out of it so that the terminal
// mirror can use ResumeV2 and ResumeAcceptedV2 cheaply. The writers, counters and readers are
// declared at the end (their definitions and the explicit instantiations for VecSink and
// CountSink live in session.cpp); include "protocol/msgpack/msgpack.hpp" to call them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velomink::protocol {

namespace msgpack {
class VecSink;
class CountSink;
template <class Sink>
class Writer;
class Reader;
class DecodeError;
}  // namespace msgpack

// The read default of every absent `input_stream_id` (resume, input events, input
// acknowledgements, resize events).
inline std::string default_input_stream_id() { return "legacy"; }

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

// What the app still holds after a reconnection.
struct ResumeV2 {
  std::optional<std::string> terminal_run_id;
  std::uint64_t last_applied_state_seq = 0;
  std::optional<std::uint64_t> last_snapshot_id;
  std::string input_stream_id = default_input_stream_id();
  std::uint64_t last_input_ack = 0;
  bool operator==(const ResumeV2&) const = default;
};

enum class ResumeAcceptMode : std::uint8_t { UpToDate, ReplayingPatches, SendingSnapshot };

struct ResumeAcceptedV2 {
  ResumeAcceptMode mode = ResumeAcceptMode::UpToDate;
  std::uint64_t target_state_seq = 0;
  bool operator==(const ResumeAcceptedV2&) const = default;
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

// ---- wire operations ----------------------------------------------------------------------
//
// serialize_variant writes the one-entry map {kind: record}: 0x81, the kind name as text, then
// the record (a named map, or an array when the writer's named keys are off). The same call
// over a Writer<CountSink> adds exactly that many bytes, so it is also the record's counter.
// deserialize<T> reads one record (map keyed by name, bin name or index; array; bin as a
// positional form) and leaves the reader after it.

// Defined for the records of the lists below and of protocol/terminal/wire.hpp.
template <class T>
std::expected<T, msgpack::DecodeError> deserialize(msgpack::Reader& r);

// The same into `out`, a value-initialised record held elsewhere (the variant of a message being
// read), so that it is read in place. Defined for the records of the message kinds.
template <class T>
std::expected<void, msgpack::DecodeError> deserialize_into(msgpack::Reader& r, T& out);

// The wire operations of a record that a message kind carries: declared for each record of a
// list here, defined and instantiated by VM_PROTOCOL_EXPORT_KIND_RECORD in the unit that
// exports it (protocol/terminal/codec.hpp).
#define VM_PROTOCOL_DECLARE_KIND_RECORD(T)                                                       \
  template <class S>                                                                             \
  void serialize_variant(msgpack::Writer<S>& w, std::string_view kind, const T& v);              \
  extern template std::expected<T, msgpack::DecodeError> deserialize(msgpack::Reader&);          \
  extern template std::expected<void, msgpack::DecodeError> deserialize_into(msgpack::Reader&, T&);
// A nested record that a caller may read alone (VM_PROTOCOL_EXPORT_PART_RECORD defines it).
#define VM_PROTOCOL_DECLARE_PART_RECORD(T) \
  extern template std::expected<T, msgpack::DecodeError> deserialize(msgpack::Reader&);

// The session records of the message kinds, exported from session.cpp: X(Record).
#define VM_PROTOCOL_SESSION_KIND_RECORDS(X) \
  X(HelloV2) X(HelloAckV2) X(ProtocolRejectV2) X(ResumeV2) X(ResumeAcceptedV2) X(CliStatus) X(CliMetadata)

VM_PROTOCOL_SESSION_KIND_RECORDS(VM_PROTOCOL_DECLARE_KIND_RECORD)

// The lenient capability-list reader: an array whose elements the program does not know (other
// names, numbers, anything that is no capability) drops them; a bin reads as an empty list.
// Only an element that cannot be read at all (truncated, 0xc1, too deep) fails the list.
std::expected<std::vector<Capability>, msgpack::DecodeError> deserialize_capabilities(
    msgpack::Reader& r);

}  // namespace velomink::protocol
