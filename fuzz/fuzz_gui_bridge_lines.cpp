// A line from the GUI host's workspace-terminal link: an envelope or an error, never a crash;
// an envelope that decodes and can be written again decodes again to the same envelope.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "gui_bridge/workspace_terminal_lines.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace gb = velomink::gui_bridge;
  using velomink::fuzz::check;
  const auto got = gb::decode_gui_workspace_terminal_line(velomink::fuzz::as_text(data, size));
  if (!got) {
    check(!got.error().message().empty(), "an error without a message");
    return 0;
  }
  const auto line = gb::encode_gui_workspace_terminal_line(got->token, got->message);
  if (!line) return 0;  // a text that is not UTF-8 cannot be written back
  check(line->ends_with('\n') && line->find('\n') == line->size() - 1, "one line");
  const auto again = gb::decode_gui_workspace_terminal_line(*line);
  check(again.has_value(), "a written line does not decode");
  check(*again == *got, "a written line decodes to another envelope");
  return 0;
}
