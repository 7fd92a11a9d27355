#pragma once
// Image headers and thumbnails for the file preview: sizes read from the header alone, and a
// JPEG of at most 512 x 512 decoded with the format's own library, resampled with Lanczos-3 and
// encoded as baseline JPEG at quality 82.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/files/decode_budget.hpp"

namespace velomink::workspace::files {

inline constexpr std::uint32_t kThumbnailSide = 512;
// Images this large or larger (by their header) are never decoded.
inline constexpr std::uint64_t kMostDecodedPixels = 64'000'000;

struct Dimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Dimensions&) const = default;
};

// The width and height from the header of an image of type `mime`, or none.
[[nodiscard]] std::optional<Dimensions> image_dimensions(std::string_view mime,
                                                         std::span<const std::uint8_t> bytes);

// An 8-bit RGB raster, rows packed.
struct Rgb {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 3
};

// Decodes PNG, JPEG (CMYK and YCCK ones converted to RGB), GIF (its first frame) or WebP (an
// animation's first frame), recognised from the content; an alpha channel is dropped. The
// pixels are as stored: a JPEG's EXIF orientation is not applied. Fails for other content,
// damaged data and images of 64 megapixels or more. The raster is the caller's: no decode
// budget is taken.
[[nodiscard]] std::expected<Rgb, std::string> decode_image(std::span<const std::uint8_t> bytes);

// The size an image is shrunk or grown to so that it fits 512 x 512 with its aspect kept.
[[nodiscard]] Dimensions thumbnail_size(Dimensions in);

// Separable Lanczos (radius 3) resampling to `out_w` x `out_h`.
[[nodiscard]] Rgb resample_lanczos3(const Rgb& in, std::uint32_t out_w, std::uint32_t out_h);

// Baseline JPEG, three components, quality 82 with the standard tables.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const Rgb& img);

struct Thumbnail {
  std::vector<std::uint8_t> jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The 512-pixel JPEG thumbnail of an image file's bytes, or the reason it could not be made.
// A JPEG's EXIF orientation is applied to the decoded pixels before they are resampled, so the
// thumbnail, its width and its height are those of the picture as viewers show it.
// The decode first reserves in `budget` what it will allocate (known from the image's header)
// and waits its turn there; the reservation is given back once the large buffers are freed.
[[nodiscard]] std::expected<Thumbnail, std::string> make_thumbnail(
    std::span<const std::uint8_t> bytes, DecodeBudget& budget = shared_decode_budget());

}  // namespace velomink::workspace::files
