#pragma once
// Test images written with the same libraries the previews decode with.

#include <gif_lib.h>
#include <png.h>
#include <webp/encode.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "workspace/files/image.hpp"

namespace velomink::workspace::test {

// A smooth, photo-like raster: gradients with a soft disc, so it compresses well as PNG.
inline files::Rgb photo_like(std::uint32_t w, std::uint32_t h) {
  files::Rgb img;
  img.width = w;
  img.height = h;
  img.pixels.resize(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const double fx = static_cast<double>(x) / w;
      const double fy = static_cast<double>(y) / h;
      const double d2 = (fx - 0.5) * (fx - 0.5) + (fy - 0.5) * (fy - 0.5);
      std::uint8_t* p = &img.pixels[(std::size_t{y} * w + x) * 3];
      p[0] = static_cast<std::uint8_t>(255 * fx);
      p[1] = static_cast<std::uint8_t>(255 * fy);
      p[2] = static_cast<std::uint8_t>(d2 < 0.0625 ? 220 : 40);
    }
  }
  return img;
}

inline std::vector<std::uint8_t> write_png(const files::Rgb& img) {
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  pi.width = img.width;
  pi.height = img.height;
  pi.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&pi, nullptr, &size, 0, img.pixels.data(), 0, nullptr);
  std::vector<std::uint8_t> out(size);
  png_image_write_to_memory(&pi, out.data(), &size, 0, img.pixels.data(), 0, nullptr);
  out.resize(size);
  return out;
}

inline std::vector<std::uint8_t> write_webp(const files::Rgb& img) {
  std::uint8_t* data = nullptr;
  const std::size_t n =
      WebPEncodeRGB(img.pixels.data(), static_cast<int>(img.width), static_cast<int>(img.height),
                    static_cast<int>(img.width * 3), 80.0f, &data);
  std::vector<std::uint8_t> out(data, data + n);
  WebPFree(data);
  return out;
}

struct GifSink {
  std::vector<std::uint8_t> bytes;
};
inline int gif_sink_write(GifFileType* g, const GifByteType* b, int n) {
  auto* s = static_cast<GifSink*>(g->UserData);
  s->bytes.insert(s->bytes.end(), b, b + n);
  return n;
}

// A GIF of a canvas with one frame of a grey ramp at (left, top), which may reach past it.
inline std::vector<std::uint8_t> write_gif(int canvas_w, int canvas_h, int left, int top, int fw,
                                           int fh) {
  GifSink sink;
  int err = 0;
  GifFileType* g = EGifOpen(&sink, gif_sink_write, &err);
  GifColorType colors[256];
  for (int i = 0; i < 256; ++i)
    colors[i] = GifColorType{static_cast<GifByteType>(i), static_cast<GifByteType>(i),
                             static_cast<GifByteType>(255 - i)};
  ColorMapObject* map = GifMakeMapObject(256, colors);
  EGifPutScreenDesc(g, canvas_w, canvas_h, 8, 0, map);
  EGifPutImageDesc(g, left, top, fw, fh, false, nullptr);
  std::vector<GifPixelType> line(static_cast<std::size_t>(fw));
  for (int y = 0; y < fh; ++y) {
    for (int x = 0; x < fw; ++x)
      line[static_cast<std::size_t>(x)] = static_cast<GifPixelType>((x + y) & 0xFF);
    EGifPutLine(g, line.data(), fw);
  }
  EGifCloseFile(g, &err);
  GifFreeMapObject(map);
  return sink.bytes;
}

}  // namespace velomink::workspace::test
