// A pairing session file as found in a project's .velomink directory: a session, nothing (no
// readable version or creation time) or an error with a message, never a crash. A session
// that reads is written as the program writes it and must read back the same.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "relay/pairing/session_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ps = velomink::relay::pairing_store;
  using velomink::fuzz::check;
  const auto got = ps::parse_session_text(velomink::fuzz::as_text(data, size));
  if (!got) {
    check(!got.error().message().empty(), "an error without a message");
    return 0;
  }
  if (!*got) return 0;
  (void)(*got)->material();
  const auto again = ps::parse_session_text(ps::session_file_text(**got));
  check(again && *again && **again == **got, "a written session that reads back differently");
  return 0;
}
