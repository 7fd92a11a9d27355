#pragma once
// Test images written with the same libraries the previews decode with.

#include <gif_lib.h>
#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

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

// A raster of one colour.
inline files::Rgb flat(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                       std::uint8_t b) {
  files::Rgb img;
  img.width = w;
  img.height = h;
  img.pixels.resize(std::size_t{w} * h * 3);
  for (std::size_t i = 0; i < img.pixels.size(); i += 3) {
    img.pixels[i] = r;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = b;
  }
  return img;
}

// Paints the rectangle [x0, x1) x [y0, y1) of `img` in one colour.
inline void paint(files::Rgb& img, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                  std::uint32_t y1, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  for (std::uint32_t y = y0; y < y1; ++y)
    for (std::uint32_t x = x0; x < x1; ++x) {
      std::uint8_t* p = &img.pixels[(std::size_t{y} * img.width + x) * 3];
      p[0] = r;
      p[1] = g;
      p[2] = b;
    }
}

// The pixel at (x, y).
inline std::array<int, 3> pixel_at(const files::Rgb& img, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &img.pixels[(std::size_t{y} * img.width + x) * 3];
  return {p[0], p[1], p[2]};
}

// A TIFF structure as an Exif APP1 segment holds it, with IFD0 holding the orientation tag
// (type SHORT, one value), in either byte order.
inline std::vector<std::uint8_t> exif_orientation_tiff(std::uint16_t orientation,
                                                       bool big_endian = true) {
  std::vector<std::uint8_t> t;
  const auto put = [&](std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i)
      t.push_back(static_cast<std::uint8_t>(big_endian ? v >> (8 * (n - 1 - i)) : v >> (8 * i)));
  };
  t.push_back(big_endian ? 'M' : 'I');
  t.push_back(big_endian ? 'M' : 'I');
  put(42, 2);
  put(8, 4);       // IFD0 right after the header
  put(2, 2);       // two entries
  put(0x010F, 2);  // Make, ASCII, its text elsewhere
  put(2, 2);
  put(6, 4);
  put(38, 4);
  put(0x0112, 2);  // Orientation, SHORT, one value
  put(3, 2);
  put(1, 4);
  put(orientation, 2);
  put(0, 2);
  put(0, 4);  // no next IFD
  for (char c : std::string("Maker\0", 6)) t.push_back(static_cast<std::uint8_t>(c));
  return t;
}

// `jpeg` with an APP1 segment of `payload` (after an "Exif" header unless told otherwise)
// right after its SOI.
inline std::vector<std::uint8_t> with_app1(const std::vector<std::uint8_t>& jpeg,
                                           const std::vector<std::uint8_t>& payload,
                                           const std::string& header = std::string("Exif\0\0", 6)) {
  const std::size_t len = 2 + header.size() + payload.size();
  std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), {0xFF, 0xE1, static_cast<std::uint8_t>(len >> 8),
                         static_cast<std::uint8_t>(len & 0xFF)});
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// A four-component JPEG of `cmyk` (width * height * 4 values as stored) in the colour space
// `space` (JCS_CMYK or JCS_YCCK), with or without the Adobe marker.
inline std::vector<std::uint8_t> write_four_component_jpeg(std::uint32_t w, std::uint32_t h,
                                                           const std::vector<std::uint8_t>& cmyk,
                                                           J_COLOR_SPACE space, bool adobe) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 4;
  c.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&c);
  jpeg_set_colorspace(&c, space);
  c.write_Adobe_marker = adobe ? TRUE : FALSE;
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    auto* row = const_cast<JSAMPROW>(&cmyk[std::size_t{c.next_scanline} * w * 4]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<std::uint8_t> out(buf, buf + size);
  std::free(buf);
  return out;
}

// One frame of an animation: a still WebP placed on the canvas.
struct WebpFrame {
  files::Rgb image;
  int x = 0;
  int y = 0;
};

// An animated WebP of `frames` (100 ms each) on a `w` x `h` canvas, each frame its own still
// bitstream, lossy or lossless.
inline std::vector<std::uint8_t> write_animated_webp(int w, int h,
                                                     const std::vector<WebpFrame>& frames,
                                                     bool lossless = false) {
  WebPMux* mux = WebPMuxNew();
  std::vector<std::vector<std::uint8_t>> stills;
  for (const auto& f : frames) {
    std::uint8_t* data = nullptr;
    const int fw = static_cast<int>(f.image.width);
    const int fh = static_cast<int>(f.image.height);
    const std::size_t n = lossless
                              ? WebPEncodeLosslessRGB(f.image.pixels.data(), fw, fh, fw * 3, &data)
                              : WebPEncodeRGB(f.image.pixels.data(), fw, fh, fw * 3, 90.0f, &data);
    stills.emplace_back(data, data + n);
    WebPFree(data);
    WebPMuxFrameInfo info{};
    info.bitstream.bytes = stills.back().data();
    info.bitstream.size = stills.back().size();
    info.x_offset = f.x;
    info.y_offset = f.y;
    info.duration = 100;
    info.id = WEBP_CHUNK_ANMF;
    info.dispose_method = WEBP_MUX_DISPOSE_NONE;
    info.blend_method = WEBP_MUX_NO_BLEND;
    WebPMuxPushFrame(mux, &info, 1);
  }
  WebPMuxSetCanvasSize(mux, w, h);
  WebPMuxAnimParams params{};
  params.bgcolor = 0xFFFFFFFF;
  params.loop_count = 0;
  WebPMuxSetAnimationParams(mux, &params);
  WebPData out{};
  WebPMuxAssemble(mux, &out);
  std::vector<std::uint8_t> bytes(out.bytes, out.bytes + out.size);
  WebPDataClear(&out);
  WebPMuxDelete(mux);
  return bytes;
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
