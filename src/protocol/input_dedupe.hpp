#pragma once
// Exactly-once filter for numbered terminal input. Each event names its input stream and carries
// a sequence number that starts at 1 on every stream and grows by one per event; the filter
// follows one stream at a time and says whether an event is the next one, a repeat or a jump.
// Owned by one caller and used by one task at a time (no lock).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velomink::protocol {

enum class DedupeOutcome : std::uint8_t {
  Accept = 0,     // the next event: recorded, apply it
  Duplicate = 1,  // already applied (or number 0): ignore it
  Gap = 2,        // beyond the next one, events are missing: do not apply it
};

class InputDedupe {
 public:
  // A stream other than the one followed (or the first one seen) is adopted from 0 before the
  // event is judged, whatever the outcome.
  DedupeOutcome observe(std::string_view stream_id, std::uint64_t seq);
  // Brings the filter in line with an acknowledgement both ends agreed on: another stream is
  // adopted at `ack`; on the same stream the filter never moves backwards.
  void synchronize_ack(std::string_view stream_id, std::uint64_t ack);

  [[nodiscard]] const std::optional<std::string>& stream_id() const { return stream_id_; }
  [[nodiscard]] std::uint64_t highest() const { return highest_; }

  bool operator==(const InputDedupe&) const = default;

 private:
  bool follows(std::string_view stream_id) const {
    return stream_id_.has_value() && *stream_id_ == stream_id;
  }

  std::optional<std::string> stream_id_;
  std::uint64_t highest_ = 0;  // highest sequence number applied contiguously on stream_id_
};

}  // namespace velomink::protocol
