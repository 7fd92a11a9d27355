/*
 * Judges each event against the highest number applied in order on the current stream, a mark that
 * an agreed acknowledgement can also move.
 */
#include "protocol/input_dedupe.hpp"

namespace velomink::protocol {

DedupeOutcome InputDedupe::observe(std::string_view stream_id, std::uint64_t seq) {
  if (!follows(stream_id)) {
    stream_id_.emplace(stream_id);
    highest_ = 0;
  }
  if (seq <= highest_) return DedupeOutcome::Duplicate;
  // With highest_ at 4, event 7 is a gap and leaves the mark at 4, so 5 is still accepted
  // afterwards.
  if (seq != highest_ + 1) return DedupeOutcome::Gap;
  highest_ = seq;
  return DedupeOutcome::Accept;
}

void InputDedupe::synchronize_ack(std::string_view stream_id, std::uint64_t ack) {
  if (!follows(stream_id)) {
    stream_id_.emplace(stream_id);
    highest_ = ack;
    return;
  }
  if (ack > highest_) highest_ = ack;
}

}  // namespace velomink::protocol
