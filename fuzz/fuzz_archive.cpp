// The archive listers on arbitrary bytes, each format chosen by the first byte: a listing or
// "archive could not be read", never a crash, never more than 50 entries.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "workspace/archive/archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace va = velomink::workspace::archive;
  if (size < 1) return 0;
  static constexpr const char* kNames[] = {"a.zip", "a.7z", "a.tar", "a.tar.gz", "a.gz"};
  const char* name = kNames[data[0] % 5];
  const int fd = ::memfd_create("fuzz-archive", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  std::size_t off = 1;
  while (off < size) {
    const ssize_t w = ::write(fd, data + off, size - off);
    if (w <= 0) std::abort();
    off += static_cast<std::size_t>(w);
  }
  const auto r = va::preview_archive({fd, 0, size - 1}, name, name);
  ::close(fd);
  if (!r) {
    if (r.error().message.empty()) std::abort();
    return 0;
  }
  if (!*r) std::abort();  // every name above is an archive name
  const auto* a = std::get_if<velomink::protocol::FilePreview::Archive>(&(*r)->value);
  if (a && a->entries.size() > va::kMostEntries) std::abort();
  return 0;
}
