#pragma once
// The resume request and its answer. They are session records, and the terminal stream carries
// them too (as its `resume` and `resume_accepted` messages): they live with the terminal records
// so that those need nothing above their folder. Plain values only; protocol/session.hpp brings
// them to its users, their field tables are in protocol/terminal/codec.hpp.

#include <cstdint>
#include <optional>
#include <string>

namespace velomink::protocol {

// The read default of every absent `input_stream_id` (resume, input events, input
// acknowledgements, resize events).
inline std::string default_input_stream_id() {
  return "legacy";
}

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

}  // namespace velomink::protocol
