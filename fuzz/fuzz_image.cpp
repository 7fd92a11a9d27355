// Image headers and thumbnails on arbitrary bytes: no crash, and a thumbnail that is made fits
// the 512-pixel box and is a JPEG whose header gives its size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "workspace/files/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace vf = velomink::workspace::files;
  const std::span<const std::uint8_t> bytes(data, size);
  for (auto mime : {"image/png", "image/gif", "image/webp", "image/jpeg"})
    (void)vf::image_dimensions(mime, bytes);
  const auto t = vf::make_thumbnail(bytes);
  if (!t) return 0;
  if (t->width == 0 || t->height == 0 || t->width > 512 || t->height > 512) std::abort();
  const auto dims = vf::image_dimensions("image/jpeg", t->jpeg);
  if (!dims || dims->width != t->width || dims->height != t->height) std::abort();
  return 0;
}
