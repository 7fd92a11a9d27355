// The ZIP central-directory reader alone (the end records, ZIP64 locator and directory walk)
// on an arbitrary file: a listing of at most 50 entries or an error with a message. (An entry
// name may be empty: one made only of "./" is listed so.)
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "workspace/archive/walk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace va = velomink::workspace::archive;
  using velomink::fuzz::check;
  const velomink::fuzz::MemFile file(velomink::fuzz::as_text(data, size));
  const auto r = va::detail::list_zip(file.fd(), size, va::kListingBudget);
  if (!r) {
    check(!r.error().message.empty(), "an error without a message");
    return 0;
  }
  check(r->entries.size() <= va::kMostEntries, "more entries than a listing holds");
  return 0;
}
