#include "workspace/files/image.hpp"

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>

namespace velomink::workspace::files {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
std::uint32_t be16(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 8) | p[1];
}
std::uint32_t le16(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8);
}
std::uint32_t le24(const std::uint8_t* p) {
  return le16(p) | (std::uint32_t{p[2]} << 16);
}

bool is_sof(std::uint8_t m) {
  return (m >= 0xC0 && m <= 0xC3) || (m >= 0xC5 && m <= 0xC7) || (m >= 0xC9 && m <= 0xCB) ||
         (m >= 0xCD && m <= 0xCF);
}

std::optional<Dimensions> jpeg_dimensions(std::span<const std::uint8_t> d) {
  const std::size_t n = d.size();
  if (n < 11 || d[0] != 0xFF || d[1] != 0xD8) return std::nullopt;
  std::size_t i = 2;
  for (;;) {
    if (d[i] != 0xFF) {
      i += 1;
    } else {
      const std::uint8_t m = d[i + 1];
      if (m == 0xD8 || m == 0xD9) {
        i += 2;
      } else {
        if (i + 4 > n) return std::nullopt;
        const std::size_t len = be16(&d[i + 2]);
        if (len < 2) return std::nullopt;
        const std::size_t end = i + 2 + len;
        if (end > n) return std::nullopt;
        if (is_sof(m)) return Dimensions{be16(&d[i + 7]), be16(&d[i + 5])};
        i = end;
      }
    }
    if (i + 8 >= n) return std::nullopt;
  }
}

bool too_many_pixels(std::uint64_t w, std::uint64_t h) {
  return w == 0 || h == 0 || w * h >= kMostDecodedPixels;
}

Rgb blank(std::uint32_t w, std::uint32_t h) {
  Rgb r;
  r.width = w;
  r.height = h;
  r.pixels.assign(std::size_t{w} * h * 3, 0);
  return r;
}

// ---- EXIF orientation: how the stored pixels are turned to be shown (1 to 8, 1 upright).

// The orientation tag (0x0112, one SHORT) of IFD0 in a TIFF structure; 1 when unreadable.
int tiff_orientation(std::span<const std::uint8_t> t) {
  if (t.size() < 8) return 1;
  bool big_endian = false;
  if (t[0] == 'M' && t[1] == 'M') {
    big_endian = true;
  } else if (t[0] != 'I' || t[1] != 'I') {
    return 1;
  }
  const auto u16 = [&](std::size_t o) { return big_endian ? be16(&t[o]) : le16(&t[o]); };
  const auto u32 = [&](std::size_t o) {
    return big_endian ? be32(&t[o]) : (le16(&t[o]) | (le16(&t[o + 2]) << 16));
  };
  if (u16(2) != 42) return 1;
  const std::uint64_t ifd = u32(4);
  if (ifd > t.size() || t.size() - ifd < 2) return 1;
  const std::uint32_t entries = u16(static_cast<std::size_t>(ifd));
  for (std::uint32_t k = 0; k < entries; ++k) {
    const std::uint64_t e = ifd + 2 + std::uint64_t{12} * k;
    if (e + 12 > t.size()) return 1;
    const auto at = static_cast<std::size_t>(e);
    if (u16(at) != 0x0112) continue;
    if (u16(at + 2) != 3 || u32(at + 4) != 1) return 1;
    const std::uint32_t v = u16(at + 8);
    return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
  }
  return 1;
}

// The orientation from the first APP1 segment that holds Exif data, among the segments before
// the first scan; 1 when there is none or it cannot be read.
int exif_orientation(std::span<const std::uint8_t> d) {
  static constexpr std::uint8_t kExif[6] = {'E', 'x', 'i', 'f', 0, 0};
  if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8) return 1;
  std::size_t i = 2;
  while (i + 4 <= d.size()) {
    if (d[i] != 0xFF) return 1;
    const std::uint8_t m = d[i + 1];
    if (m == 0xFF) {  // a fill byte before the marker
      i += 1;
      continue;
    }
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {  // markers without a segment
      i += 2;
      continue;
    }
    if (m == 0xDA || m == 0xD9) return 1;
    const std::size_t len = be16(&d[i + 2]);
    if (len < 2 || len > d.size() - i - 2) return 1;
    if (m == 0xE1 && len >= 2 + sizeof kExif && std::memcmp(&d[i + 4], kExif, sizeof kExif) == 0)
      return tiff_orientation(d.subspan(i + 4 + sizeof kExif, len - 2 - sizeof kExif));
    i += 2 + len;
  }
  return 1;
}

// Where a decoded pixel goes in the upright raster: the stored pixel (x, y) of a w x h picture
// lands at pixel index base + x * dx + y * dy. Orientations 5 to 8 swap width and height.
struct Placement {
  std::int64_t base = 0;
  std::int64_t dx = 1;
  std::int64_t dy = 0;
  bool turned = false;
};

Placement placement(int orientation, std::uint32_t w, std::uint32_t h) {
  const std::int64_t W = w;
  const std::int64_t H = h;
  switch (orientation) {
    case 2:  // mirrored left to right
      return {W - 1, -1, W, false};
    case 3:  // turned half round
      return {(H - 1) * W + W - 1, -1, -W, false};
    case 4:  // mirrored top to bottom
      return {(H - 1) * W, 1, -W, false};
    case 5:  // mirrored along the main diagonal
      return {0, H, 1, true};
    case 6:  // to be turned a quarter clockwise
      return {H - 1, H, -1, true};
    case 7:  // mirrored along the other diagonal
      return {(W - 1) * H + H - 1, -H, -1, true};
    case 8:  // to be turned a quarter anticlockwise
      return {(W - 1) * H, -H, 1, true};
    default:
      return {0, 1, W, false};
  }
}

// The colours of a decoded JPEG row: RGB, or CMYK inks. Adobe's writers store CMYK (and the
// CMYK that YCCK decodes to) inverted, 255 meaning no ink, and say so with their marker; CMYK
// without that marker is stored as plain ink amounts.
enum class Inks { None, Inverted, Plain };

template <Inks kInks>
void put_pixel(const std::uint8_t* s, std::uint8_t* d) {
  if constexpr (kInks == Inks::None) {
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
  } else {
    // What is left of white after the ink: (1 - colour) * (1 - black).
    const auto left = [](unsigned v) { return kInks == Inks::Inverted ? v : 255 - v; };
    const unsigned k = left(s[3]);
    for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>((left(s[c]) * k + 127) / 255);
  }
}

// Places `count` decoded rows (the stored rows from `y0` on, `w` pixels each) into the upright
// raster `out`. For a quarter turn the band is walked across, so that each stored column
// becomes one run of the band's height in one row of the raster.
template <Inks kInks>
void place_rows_as(JSAMPARRAY rows, std::uint32_t count, std::uint32_t y0, std::uint32_t w,
                   const Placement& p, std::uint8_t* out) {
  constexpr std::size_t kComps = kInks == Inks::None ? 3 : 4;
  const auto at = [&](std::uint32_t x, std::uint32_t y) {
    return out + 3 * (p.base + p.dx * x + p.dy * y);
  };
  if (!p.turned) {
    const std::ptrdiff_t step = 3 * p.dx;
    for (std::uint32_t r = 0; r < count; ++r) {
      const std::uint8_t* s = rows[r];
      std::uint8_t* d = at(0, y0 + r);
      for (std::uint32_t x = 0; x < w; ++x, s += kComps, d += step) put_pixel<kInks>(s, d);
    }
  } else {
    const std::ptrdiff_t step = 3 * p.dy;
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* d = at(x, y0);
      const std::size_t sx = std::size_t{x} * kComps;
      for (std::uint32_t r = 0; r < count; ++r, d += step) put_pixel<kInks>(rows[r] + sx, d);
    }
  }
}

void place_rows(Inks inks, JSAMPARRAY rows, std::uint32_t count, std::uint32_t y0, std::uint32_t w,
                const Placement& p, std::uint8_t* out) {
  switch (inks) {
    case Inks::None:
      return place_rows_as<Inks::None>(rows, count, y0, w, p, out);
    case Inks::Inverted:
      return place_rows_as<Inks::Inverted>(rows, count, y0, w, p, out);
    case Inks::Plain:
      return place_rows_as<Inks::Plain>(rows, count, y0, w, p, out);
  }
}

struct Decoded {
  // Declared before the raster so that the raster is freed before its bytes are given back.
  DecodeBudget::Lease lease;
  Rgb rgb;
  Dimensions full;  // the image's own size; `rgb` may be smaller after DCT scaling
};
using DecodeResult = std::expected<Decoded, std::string>;

// What a thumbnail allocates beside the decoded raster of `decoded`: the resampler's filter
// taps and its one row of sums, the thumbnail's raster and its JPEG.
std::uint64_t thumbnail_working_bytes(Dimensions decoded) {
  const Dimensions t = thumbnail_size(decoded);
  const auto taps = [](std::uint64_t in, std::uint64_t out) {
    const std::uint64_t per =
        std::min<std::uint64_t>(in, 6 * (in / std::max<std::uint64_t>(out, 1) + 1) + 1);
    return out * per * (sizeof(float) + sizeof(std::uint32_t));
  };
  const std::uint64_t out_raster = std::uint64_t{t.width} * t.height * 3;
  return taps(decoded.width, t.width) + taps(decoded.height, t.height) +
         std::uint64_t{decoded.width} * 3 * sizeof(float) + 2 * out_raster;
}

// Reserves `raster` bytes of decoded pixels (plus, for a thumbnail, its working memory) before
// they are allocated; no budget means no reservation.
void reserve(DecodeBudget* budget, DecodeBudget::Lease* lease, std::uint64_t bytes,
             Dimensions decoded, bool for_thumbnail) {
  if (!budget) return;
  *lease = budget->acquire(bytes + (for_thumbnail ? thumbnail_working_bytes(decoded) : 0));
}

DecodeResult decode_png(std::span<const std::uint8_t> bytes, bool for_thumbnail,
                        DecodeBudget* budget) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size()))
    return std::unexpected(std::string("png: ") + img.message);
  if (too_many_pixels(img.width, img.height)) {
    png_image_free(&img);
    return std::unexpected("png: image too large to decode");
  }
  const bool alpha = (img.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  img.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  const std::size_t channels = alpha ? 4 : 3;
  const Dimensions full{img.width, img.height};
  Decoded d;
  d.full = full;
  reserve(budget, &d.lease, std::uint64_t{full.width} * full.height * channels, full,
          for_thumbnail);
  Rgb& out = d.rgb;
  out.width = img.width;
  out.height = img.height;
  out.pixels.resize(std::size_t{img.width} * img.height * channels);
  if (!png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::unexpected(std::string("png: ") + img.message);
  }
  if (alpha) {
    // The alpha channel is dropped in place. The buffer keeps its capacity: shrinking it would
    // copy the whole raster into a second allocation while the first is still held.
    const std::size_t n = std::size_t{out.width} * out.height;
    for (std::size_t i = 0; i < n; ++i) {
      out.pixels[i * 3] = out.pixels[i * 4];
      out.pixels[i * 3 + 1] = out.pixels[i * 4 + 1];
      out.pixels[i * 3 + 2] = out.pixels[i * 4 + 2];
    }
    out.pixels.resize(n * 3);
  }
  return d;
}

// ---- JPEG: libjpeg reports errors by longjmp, so the frames it jumps over hold no C++ objects.

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}
void jpeg_quiet(j_common_ptr, int) {}

// Progressive files with endless scans are a known way to burn time in a decoder.
void jpeg_scan_limit(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > 500) {
    std::snprintf(reinterpret_cast<JpegError*>(cinfo->err)->message, JMSG_LENGTH_MAX,
                  "too many scans");
    std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
  }
}

constexpr long kJpegMemory = 256L * 1024 * 1024;

// Rows decoded at a time when they are turned or converted on their way into the raster.
constexpr std::uint32_t kJpegBandRows = 16;

// Returns false with `err->message` set. `out` is sized here, after the header is known and its
// bytes have been reserved in `lease`. `orientation` (1 to 8) is applied as the rows arrive, so
// `full` and `got` are the upright sizes. Nothing with a destructor lives in this frame:
// libjpeg leaves it by longjmp.
bool jpeg_decode_into(std::span<const std::uint8_t> bytes, bool for_thumbnail, int orientation,
                      JpegError* err, std::vector<std::uint8_t>* out, Dimensions* full,
                      Dimensions* got, DecodeBudget* budget, DecodeBudget::Lease* lease) {
  jpeg_decompress_struct cinfo;
  jpeg_progress_mgr progress{};
  cinfo.err = jpeg_std_error(&err->mgr);
  err->mgr.error_exit = jpeg_fail;
  err->mgr.emit_message = jpeg_quiet;
  err->message[0] = '\0';
  if (setjmp(err->jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = kJpegMemory;
  progress.progress_monitor = jpeg_scan_limit;
  cinfo.progress = &progress;
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (too_many_pixels(cinfo.image_width, cinfo.image_height)) {
    std::snprintf(err->message, JMSG_LENGTH_MAX, "image too large to decode");
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  const Dimensions stored{cinfo.image_width, cinfo.image_height};
  // libjpeg turns YCCK into CMYK but has no conversion of CMYK to RGB: that is done here.
  Inks inks = Inks::None;
  if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
    cinfo.out_color_space = JCS_CMYK;
    inks = cinfo.saw_Adobe_marker ? Inks::Inverted : Inks::Plain;
  } else {
    cinfo.out_color_space = JCS_RGB;
  }
  if (for_thumbnail) {
    // Let the decoder's scaled transform do the coarse shrinking while at least twice the
    // thumbnail's pixels remain for the Lanczos filter.
    const Dimensions target = thumbnail_size(stored);
    unsigned denom = 8;
    while (denom > 1 && (cinfo.image_width / denom < 2 * target.width ||
                         cinfo.image_height / denom < 2 * target.height))
      denom /= 2;
    cinfo.scale_num = 1;
    cinfo.scale_denom = denom;
  }
  jpeg_calc_output_dimensions(&cinfo);
  const bool banded = orientation != 1 || inks != Inks::None;
  const Placement place = placement(orientation, cinfo.output_width, cinfo.output_height);
  *full = place.turned ? Dimensions{stored.height, stored.width} : stored;
  *got = place.turned ? Dimensions{cinfo.output_height, cinfo.output_width}
                      : Dimensions{cinfo.output_width, cinfo.output_height};
  {
    // A multi-scan file keeps every coefficient of the whole image until its last scan.
    std::uint64_t coefficients = 0;
    if (jpeg_has_multiple_scans(&cinfo))
      for (int c = 0; c < cinfo.num_components; ++c)
        coefficients += std::uint64_t{cinfo.comp_info[c].width_in_blocks} *
                        cinfo.comp_info[c].height_in_blocks * DCTSIZE2 * sizeof(JCOEF);
    const std::uint64_t band = banded ? std::uint64_t{cinfo.output_width} *
                                            static_cast<std::uint64_t>(cinfo.output_components) *
                                            kJpegBandRows
                                      : 0;
    reserve(budget, lease, std::uint64_t{got->width} * got->height * 3 + coefficients + band, *got,
            for_thumbnail);
  }
  jpeg_start_decompress(&cinfo);
  if (cinfo.output_components != (inks == Inks::None ? 3 : 4)) {
    std::snprintf(err->message, JMSG_LENGTH_MAX, "unexpected component count");
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  const std::size_t stride = std::size_t{cinfo.output_width} * 3;
  out->resize(stride * cinfo.output_height);
  if (!banded) {
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = out->data() + stride * cinfo.output_scanline;
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
  } else {
    // The band lives in libjpeg's pool, which jpeg_destroy_decompress frees on every path.
    JSAMPARRAY band = (*cinfo.mem->alloc_sarray)(
        reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
        cinfo.output_width * static_cast<JDIMENSION>(cinfo.output_components), kJpegBandRows);
    while (cinfo.output_scanline < cinfo.output_height) {
      const JDIMENSION y0 = cinfo.output_scanline;
      JDIMENSION rows = 0;
      while (rows < kJpegBandRows && cinfo.output_scanline < cinfo.output_height) {
        const JDIMENSION n = jpeg_read_scanlines(&cinfo, band + rows, kJpegBandRows - rows);
        if (n == 0) break;
        rows += n;
      }
      if (rows == 0) break;  // the rest of the raster stays black
      place_rows(inks, band, rows, y0, cinfo.output_width, place, out->data());
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

DecodeResult decode_jpeg(std::span<const std::uint8_t> bytes, bool for_thumbnail,
                         DecodeBudget* budget) {
  // A thumbnail stands as viewers show the photo; a plain decode keeps the stored pixels.
  const int orientation = for_thumbnail ? exif_orientation(bytes) : 1;
  JpegError err;
  Decoded d;
  Dimensions got;
  if (!jpeg_decode_into(bytes, for_thumbnail, orientation, &err, &d.rgb.pixels, &d.full, &got,
                        budget, &d.lease))
    return std::unexpected(std::string("jpeg: ") + err.message);
  d.rgb.width = got.width;
  d.rgb.height = got.height;
  return d;
}

// ---- GIF: the first frame over its canvas.

struct GifSource {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
};

int gif_read(GifFileType* g, GifByteType* buf, int n) {
  auto* src = static_cast<GifSource*>(g->UserData);
  const std::size_t take =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(n, 0)), src->bytes.size() - src->pos);
  std::memcpy(buf, src->bytes.data() + src->pos, take);
  src->pos += take;
  return static_cast<int>(take);
}

struct GifClose {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};

DecodeResult decode_gif(std::span<const std::uint8_t> bytes, bool for_thumbnail,
                        DecodeBudget* budget) {
  GifSource src{bytes};
  int err = 0;
  std::unique_ptr<GifFileType, GifClose> g(DGifOpen(&src, gif_read, &err));
  if (!g) return std::unexpected("gif: not a GIF");
  const auto cw = static_cast<std::uint32_t>(std::max(g->SWidth, 0));
  const auto ch = static_cast<std::uint32_t>(std::max(g->SHeight, 0));
  if (too_many_pixels(cw, ch)) return std::unexpected("gif: bad canvas size");
  Decoded d;
  d.full = {cw, ch};
  reserve(budget, &d.lease, std::uint64_t{cw} * ch * 3, d.full, for_thumbnail);
  d.rgb = blank(cw, ch);
  Rgb& out = d.rgb;
  if (g->SColorMap && g->SBackGroundColor < g->SColorMap->ColorCount) {
    const GifColorType c = g->SColorMap->Colors[g->SBackGroundColor];
    for (std::size_t i = 0; i < out.pixels.size(); i += 3) {
      out.pixels[i] = c.Red;
      out.pixels[i + 1] = c.Green;
      out.pixels[i + 2] = c.Blue;
    }
  }
  int transparent = -1;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(g.get(), &type) == GIF_ERROR) return std::unexpected("gif: damaged");
    if (type == TERMINATE_RECORD_TYPE) return std::unexpected("gif: no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g.get(), &code, &ext) == GIF_ERROR)
        return std::unexpected("gif: damaged");
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4)
        transparent = (ext[1] & 1) ? ext[4] : -1;
      while (ext)
        if (DGifGetExtensionNext(g.get(), &ext) == GIF_ERROR)
          return std::unexpected("gif: damaged");
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g.get()) == GIF_ERROR) return std::unexpected("gif: damaged");
    const GifImageDesc& desc = g->Image;
    const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : g->SColorMap;
    if (!map) return std::unexpected("gif: no colour map");
    if (desc.Width <= 0 || desc.Height <= 0 || desc.Left < 0 || desc.Top < 0 ||
        too_many_pixels(static_cast<std::uint64_t>(desc.Width),
                        static_cast<std::uint64_t>(desc.Height)))
      return std::unexpected("gif: bad frame size");
    // A frame may reach past the canvas; only the part inside it is drawn.
    std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
    const auto draw = [&](int row) -> bool {
      if (DGifGetLine(g.get(), line.data(), desc.Width) == GIF_ERROR) return false;
      const std::int64_t y = std::int64_t{desc.Top} + row;
      if (y >= ch) return true;
      for (int x = 0; x < desc.Width; ++x) {
        const std::int64_t cx = std::int64_t{desc.Left} + x;
        if (cx >= cw) break;
        const int idx = line[static_cast<std::size_t>(x)];
        if (idx == transparent || idx >= map->ColorCount) continue;
        const GifColorType c = map->Colors[idx];
        std::uint8_t* p =
            &out.pixels[(static_cast<std::size_t>(y) * cw + static_cast<std::size_t>(cx)) * 3];
        p[0] = c.Red;
        p[1] = c.Green;
        p[2] = c.Blue;
      }
      return true;
    };
    if (desc.Interlace) {
      static constexpr int kStart[4] = {0, 4, 2, 1};
      static constexpr int kStep[4] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int r = kStart[pass]; r < desc.Height; r += kStep[pass])
          if (!draw(r)) return std::unexpected("gif: damaged frame");
    } else {
      for (int r = 0; r < desc.Height; ++r)
        if (!draw(r)) return std::unexpected("gif: damaged frame");
    }
    return d;
  }
}

// What libwebp allocates of its own while it decodes a still picture of `pixels` pixels: the
// lossless decoder works on a 32-bit pixel of its own for every output pixel; a lossy image
// with alpha decodes its alpha plane whole. A file that does not say counts as lossless.
std::uint64_t webp_internal_bytes(const WebPBitstreamFeatures& f, std::uint64_t pixels) {
  if (f.format != 1) return pixels * 4;
  return f.has_alpha ? pixels : 0;
}

struct WebpDemuxFree {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};

struct WebpFrameIterator {
  WebPIterator it{};
  ~WebpFrameIterator() { WebPDemuxReleaseIterator(&it); }
};

// An animation's first frame, drawn where it lies on its canvas; the rest of the canvas is
// black, as a transparent canvas is once its alpha is dropped.
DecodeResult decode_webp_first_frame(std::span<const std::uint8_t> bytes, bool for_thumbnail,
                                     DecodeBudget* budget) {
  const WebPData data{bytes.data(), bytes.size()};
  const std::unique_ptr<WebPDemuxer, WebpDemuxFree> demux(WebPDemux(&data));
  if (!demux) return std::unexpected("webp: damaged animation");
  const std::uint32_t cw = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
  const std::uint32_t ch = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
  if (too_many_pixels(cw, ch)) return std::unexpected("webp: image too large to decode");
  WebpFrameIterator frame;
  const WebPIterator& it = frame.it;
  if (!WebPDemuxGetFrame(demux.get(), 1, &frame.it)) return std::unexpected("webp: no frame");
  if (it.width <= 0 || it.height <= 0 || it.x_offset < 0 || it.y_offset < 0 ||
      static_cast<std::uint64_t>(it.x_offset) + static_cast<std::uint64_t>(it.width) > cw ||
      static_cast<std::uint64_t>(it.y_offset) + static_cast<std::uint64_t>(it.height) > ch)
    return std::unexpected("webp: frame outside its canvas");
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(it.fragment.bytes, it.fragment.size, &features) != VP8_STATUS_OK ||
      features.width != it.width || features.height != it.height)
    return std::unexpected("webp: damaged frame");
  const std::uint64_t frame_pixels =
      static_cast<std::uint64_t>(it.width) * static_cast<std::uint64_t>(it.height);
  Decoded d;
  d.full = {cw, ch};
  reserve(budget, &d.lease,
          std::uint64_t{cw} * ch * 3 + webp_internal_bytes(features, frame_pixels), d.full,
          for_thumbnail);
  d.rgb = blank(cw, ch);
  const std::size_t at =
      (static_cast<std::size_t>(it.y_offset) * cw + static_cast<std::size_t>(it.x_offset)) * 3;
  if (!WebPDecodeRGBInto(it.fragment.bytes, it.fragment.size, d.rgb.pixels.data() + at,
                         d.rgb.pixels.size() - at, static_cast<int>(cw * 3)))
    return std::unexpected("webp: damaged frame");
  return d;
}

DecodeResult decode_webp(std::span<const std::uint8_t> bytes, bool for_thumbnail,
                         DecodeBudget* budget) {
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK)
    return std::unexpected("webp: not a WebP");
  if (features.has_animation) return decode_webp_first_frame(bytes, for_thumbnail, budget);
  const int w = features.width;
  const int h = features.height;
  if (w <= 0 || h <= 0 ||
      too_many_pixels(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)))
    return std::unexpected("webp: image too large to decode");
  const std::uint64_t pixels = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h);
  const std::uint64_t internal = webp_internal_bytes(features, pixels);
  Decoded d;
  d.full = {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  reserve(budget, &d.lease, pixels * 3 + internal, d.full, for_thumbnail);
  d.rgb = blank(d.full.width, d.full.height);
  if (!WebPDecodeRGBInto(bytes.data(), bytes.size(), d.rgb.pixels.data(), d.rgb.pixels.size(),
                         w * 3))
    return std::unexpected("webp: damaged");
  return d;
}

DecodeResult decode_any(std::span<const std::uint8_t> b, bool for_thumbnail, DecodeBudget* budget) {
  static constexpr std::uint8_t kPng[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (b.size() >= 8 && std::memcmp(b.data(), kPng, 8) == 0)
    return decode_png(b, for_thumbnail, budget);
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF)
    return decode_jpeg(b, for_thumbnail, budget);
  if (b.size() >= 6 &&
      (std::memcmp(b.data(), "GIF87a", 6) == 0 || std::memcmp(b.data(), "GIF89a", 6) == 0))
    return decode_gif(b, for_thumbnail, budget);
  if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 &&
      std::memcmp(b.data() + 8, "WEBP", 4) == 0)
    return decode_webp(b, for_thumbnail, budget);
  return std::unexpected("unknown image format");
}

double lanczos3(double x) {
  if (x == 0.0) return 1.0;
  if (x <= -3.0 || x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// The filter taps of each output sample along one axis: a start index into the input and a
// fixed number of weights (zero-padded), normalised to sum to one.
struct Taps {
  std::size_t count = 0;
  std::vector<std::uint32_t> start;
  std::vector<float> weight;  // out_size * count
};

Taps make_taps(std::uint32_t in, std::uint32_t out) {
  const double scale = static_cast<double>(in) / out;
  const double stretch = std::max(scale, 1.0);
  const double support = 3.0 * stretch;
  Taps t;
  t.count = static_cast<std::size_t>(std::ceil(support * 2.0)) + 1;
  t.count = std::min<std::size_t>(t.count, in);
  t.start.resize(out);
  t.weight.assign(std::size_t{out} * t.count, 0.0f);
  for (std::uint32_t i = 0; i < out; ++i) {
    const double center = (i + 0.5) * scale;
    auto lo = static_cast<std::int64_t>(std::floor(center - support + 0.5));
    auto hi = static_cast<std::int64_t>(std::floor(center + support + 0.5));
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min<std::int64_t>(hi, in);
    if (hi - lo > static_cast<std::int64_t>(t.count)) hi = lo + static_cast<std::int64_t>(t.count);
    // Keep the window inside the input with room for all taps.
    std::int64_t first = std::min<std::int64_t>(lo, static_cast<std::int64_t>(in - t.count));
    t.start[i] = static_cast<std::uint32_t>(first);
    double sum = 0.0;
    float* w = &t.weight[std::size_t{i} * t.count];
    for (std::int64_t j = lo; j < hi; ++j) {
      const double v = lanczos3((static_cast<double>(j) + 0.5 - center) / stretch);
      w[j - first] = static_cast<float>(v);
      sum += v;
    }
    if (sum != 0.0)
      for (std::size_t k = 0; k < t.count; ++k) w[k] = static_cast<float>(w[k] / sum);
  }
  return t;
}

std::uint8_t to_byte(float v) {
  return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

std::optional<Dimensions> image_dimensions(std::string_view mime, std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t kPng[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (mime == "image/png") {
    if (b.size() < 24 || std::memcmp(b.data(), kPng, 8) != 0) return std::nullopt;
    return Dimensions{be32(&b[16]), be32(&b[20])};
  }
  if (mime == "image/gif") {
    if (b.size() < 10) return std::nullopt;
    return Dimensions{le16(&b[6]), le16(&b[8])};
  }
  if (mime == "image/webp") {
    if (b.size() < 30 || std::memcmp(&b[12], "VP8X", 4) != 0) return std::nullopt;
    return Dimensions{1 + le24(&b[24]), 1 + le24(&b[27])};
  }
  if (mime == "image/jpeg") return jpeg_dimensions(b);
  return std::nullopt;
}

std::expected<Rgb, std::string> decode_image(std::span<const std::uint8_t> bytes) {
  auto d = decode_any(bytes, false, nullptr);
  if (!d) return std::unexpected(d.error());
  return std::move(d->rgb);
}

Dimensions thumbnail_size(Dimensions in) {
  if (in.width == 0 || in.height == 0) return {};
  const double factor = std::min(static_cast<double>(kThumbnailSide) / in.width,
                                 static_cast<double>(kThumbnailSide) / in.height);
  const auto side = [&](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(v * factor)));
  };
  return {side(in.width), side(in.height)};
}

Rgb resample_lanczos3(const Rgb& in, std::uint32_t out_w, std::uint32_t out_h) {
  const Taps tx = make_taps(in.width, out_w);
  const Taps ty = make_taps(in.height, out_h);
  Rgb out;
  out.width = out_w;
  out.height = out_h;
  const std::size_t out_stride = std::size_t{out_w} * 3;
  out.pixels.resize(out_stride * out_h);
  // One output row at a time. Its vertical pass first: a weighted sum of whole input rows, a
  // loop over contiguous samples that the compiler vectorises, so a large shrink costs about one
  // multiply-add per input sample per tap. Then its horizontal pass over that one row of sums,
  // which is all the intermediate there is: an intermediate image of every output row would
  // hold the input's full width times the output's height in floats.
  const std::size_t in_stride = std::size_t{in.width} * 3;
  std::vector<float> sums(in_stride);
  for (std::uint32_t y = 0; y < out_h; ++y) {
    float* acc = sums.data();
    std::fill(sums.begin(), sums.end(), 0.0f);
    const float* wy = &ty.weight[std::size_t{y} * ty.count];
    for (std::size_t k = 0; k < ty.count; ++k) {
      const float wk = wy[k];
      if (wk == 0.0f) continue;
      const std::uint8_t* row = &in.pixels[(std::size_t{ty.start[y]} + k) * in_stride];
      for (std::size_t i = 0; i < in_stride; ++i) acc[i] += wk * static_cast<float>(row[i]);
    }
    const float* src = acc;
    std::uint8_t* dst = &out.pixels[std::size_t{y} * out_stride];
    for (std::uint32_t x = 0; x < out_w; ++x) {
      const float* w = &tx.weight[std::size_t{x} * tx.count];
      const float* s = src + std::size_t{tx.start[x]} * 3;
      float r = 0;
      float g = 0;
      float b = 0;
      for (std::size_t k = 0; k < tx.count; ++k) {
        r += w[k] * s[k * 3];
        g += w[k] * s[k * 3 + 1];
        b += w[k] * s[k * 3 + 2];
      }
      dst[x * 3] = to_byte(r);
      dst[x * 3 + 1] = to_byte(g);
      dst[x * 3 + 2] = to_byte(b);
    }
  }
  return out;
}

namespace {

bool jpeg_encode_into(const Rgb& img, JpegError* err, unsigned char** buf, unsigned long* size) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&err->mgr);
  err->mgr.error_exit = jpeg_fail;
  err->mgr.emit_message = jpeg_quiet;
  err->message[0] = '\0';
  if (setjmp(err->jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, buf, size);
  cinfo.image_width = img.width;
  cinfo.image_height = img.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  // Quality 82 scales each standard table entry to (entry * 36 + 50) / 100, clamped to 1..255
  // for a baseline file; the standard Huffman tables stay (no optimised coding).
  jpeg_set_quality(&cinfo, 82, TRUE);
  cinfo.optimize_coding = FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = std::size_t{img.width} * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    auto* row = const_cast<JSAMPROW>(img.pixels.data() + stride * cinfo.next_scanline);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const Rgb& img) {
  if (img.width == 0 || img.height == 0 || img.width > 65535 || img.height > 65535)
    return std::unexpected("thumbnail size out of range");
  if (img.pixels.size() != std::size_t{img.width} * img.height * 3)
    return std::unexpected("raster size mismatch");
  JpegError err;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  const bool ok = jpeg_encode_into(img, &err, &buf, &size);
  std::vector<std::uint8_t> out;
  if (ok) out.assign(buf, buf + size);
  std::free(buf);
  if (!ok) return std::unexpected(std::string("jpeg: ") + err.message);
  return out;
}

std::expected<Thumbnail, std::string> make_thumbnail(std::span<const std::uint8_t> bytes,
                                                     DecodeBudget& budget) {
  Rgb img;
  {
    auto decoded = decode_any(bytes, true, &budget);
    if (!decoded) return std::unexpected(decoded.error());
    const Dimensions full = decoded->full;
    if (full.width == kThumbnailSide && full.height == kThumbnailSide) {
      img = std::move(decoded->rgb);
    } else {
      const Dimensions t = thumbnail_size(full);
      img = resample_lanczos3(decoded->rgb, t.width, t.height);
    }
  }  // the decoded raster is freed here, then its reservation is given back
  auto jpeg = encode_jpeg(img);
  if (!jpeg) return std::unexpected(jpeg.error());
  return Thumbnail{std::move(*jpeg), img.width, img.height};
}

}  // namespace velomink::workspace::files
