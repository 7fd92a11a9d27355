// The single-gzip header reader alone on an arbitrary file: exactly one entry, named from the
// header or the file name, or an error with a message.
//
// Input layout: byte 0 chooses the file's name; then the file.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "workspace/archive/walk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace va = velomink::workspace::archive;
  using velomink::fuzz::check;
  if (size < 1) return 0;
  static constexpr const char* kNames[] = {"notes.txt.gz", "a.gz", ".gz", "\xFF\xFE.gz"};
  const char* name = kNames[data[0] % 4];
  const velomink::fuzz::MemFile file(velomink::fuzz::as_text(data + 1, size - 1));
  const auto r = va::detail::list_single_gzip(file.fd(), size - 1, name);
  if (!r) {
    check(!r.error().message.empty(), "an error without a message");
    return 0;
  }
  check(r->entries.size() == 1, "a single gzip file lists one entry");
  check(!r->has_more, "a single gzip file has no more entries");
  return 0;
}
