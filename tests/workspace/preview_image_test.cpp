// Image headers, thumbnails and the image half of the preview decision.

#include <cstddef>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include <zlib.h>

#include <chrono>
#include <csetjmp>
#include <cstring>
#include <numeric>

#include "preview_image_support.hpp"
#include "preview_support.hpp"
#include "workspace/files/image.hpp"

namespace velomink::workspace::test {
namespace {

using files::Dimensions;
using protocol::FilePreview;
using Bytes = std::vector<std::uint8_t>;

// Stops right after the two big-endian sizes, 24 bytes in all: an 8-byte signature, the length 13,
// the type IHDR, width and height. Bit depth, colour type and CRC are absent, so the result serves
// only code that reads the size from the header and cannot be decoded.
Bytes png_header(std::uint32_t w, std::uint32_t h) {
  Bytes b = {137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
  return b;
}

// SOI, an APP0 segment, stray non-marker bytes, then an SOF0 of height 3000 and width 4000.
Bytes jpeg_with_sof(std::uint8_t sof = 0xC0) {
  // The APP0 length of 6 counts its own two bytes and the four letters, so the segment ends at
  // index 10. The stray 00 12 34 there must be skipped to reach the SOF marker at index 13. Its
  // sizes are big-endian with the height first: 0x0BB8 is 3000 and 0x0FA0 is 4000.
  Bytes b = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x06, 'J',  'F',  'I',  'F',  0x00, 0x12,
             0x34, 0xFF, sof,  0x00, 0x11, 0x08, 0x0B, 0xB8, 0x0F, 0xA0, 0x03};
  // The zeros give the frame header bytes after it, so a scanner's check against the end of the
  // file is not what decides the result.
  b.resize(b.size() + 16, 0);
  return b;
}

TEST(ImageDimensions, FromHeaderOnly) {
  // GIF sizes are little-endian: 20 03 is 0x0320, or 800, and 58 02 is 0x0258, or 600. These ten
  // bytes are the least that gives a size, as the case one byte shorter shows.
  Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 0x20, 0x03, 0x58, 0x02};
  // VP8X stores each canvas side less one in three little-endian bytes: 9F 0F 00 is 3999 for a
  // width of 4000, and B7 0B 00 is 2999 for a height of 3000.
  Bytes webp_x = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E',  'B',  'P',  'V',  'P',  '8',
                  'X', 0,   0,   0,   0, 0, 0, 0, 0,   0x9F, 0x0F, 0x00, 0xB7, 0x0B, 0x00};
  Bytes webp_simple = webp_x;
  // Byte 15 is the last letter of the chunk type, so "VP8X" becomes "VP8 ". The size then has to
  // be reported as unknown, not read from the VP8X positions.
  webp_simple[15] = ' ';
  Bytes png_short = png_header(10, 10);
  png_short.pop_back();
  Bytes png_bad_sig = png_header(10, 10);
  png_bad_sig[0] = 0;
  Bytes jpeg_len_too_small = jpeg_with_sof();
  // A segment length counts its own two bytes, so 1 is impossible. A scanner that stepped by it
  // would land inside the length field.
  jpeg_len_too_small[5] = 0x01;
  // The length 0x4000 points far beyond these 13 bytes, so the scan has to end without a size.
  Bytes jpeg_seg_past_end = {0xFF, 0xD8, 0xFF, 0xE1, 0x40, 0x00, 0, 0, 0, 0, 0, 0, 0};
  Bytes jpeg_sof_at_end = jpeg_with_sof();
  jpeg_sof_at_end.resize(22);  // the frame header's width bytes lie past i + 8
  // SOI has no length field. Reading one after the second SOI would take FF C2 as a length and
  // jump over the frame header, which holds height 0x10 and width 0x20.
  Bytes jpeg_repeated_soi = {0xFF, 0xD8, 0xFF, 0xD8, 0xFF, 0xC2, 0x00, 0x11, 0x08,
                             0x00, 0x10, 0x00, 0x20, 3,    0,    0,    0,    0,
                             0,    0,    0,    0,    0,    0,    0,    0,    0};

  // The MIME type picks the parser, not the bytes: a valid PNG header under image/tiff gives no
  // size. An empty `want` means that no size can be read.
  struct Case {
    const char* what;
    const char* mime;
    Bytes bytes;
    std::optional<Dimensions> want;
  };
  // The DHT marker 0xC4 lies among the SOF codes 0xC0 to 0xCF but starts a Huffman table, so a
  // plain range check on the marker would wrongly find a frame here.
  const Case cases[] = {
      {"png", "image/png", png_header(4000, 3000), Dimensions{4000, 3000}},
      {"png 23 bytes", "image/png", png_short, std::nullopt},
      {"png bad signature", "image/png", png_bad_sig, std::nullopt},
      {"gif", "image/gif", gif, Dimensions{800, 600}},
      {"gif 9 bytes", "image/gif", Bytes(gif.begin(), gif.end() - 1), std::nullopt},
      {"webp VP8X", "image/webp", webp_x, Dimensions{4000, 3000}},
      {"webp simple form", "image/webp", webp_simple, std::nullopt},
      {"jpeg SOF0", "image/jpeg", jpeg_with_sof(), Dimensions{4000, 3000}},
      {"jpeg SOF2", "image/jpeg", jpeg_with_sof(0xC2), Dimensions{4000, 3000}},
      {"jpeg DHT is no frame", "image/jpeg", jpeg_with_sof(0xC4), std::nullopt},
      {"jpeg length below 2", "image/jpeg", jpeg_len_too_small, std::nullopt},
      {"jpeg segment past end", "image/jpeg", jpeg_seg_past_end, std::nullopt},
      {"jpeg frame cut short", "image/jpeg", jpeg_sof_at_end, std::nullopt},
      {"jpeg repeated SOI", "image/jpeg", jpeg_repeated_soi, Dimensions{32, 16}},
      {"jpeg 10 bytes", "image/jpeg", Bytes{0xFF, 0xD8, 0xFF, 0xC0, 0, 0x11, 8, 0, 1, 0},
       std::nullopt},
      {"unknown mime", "image/tiff", png_header(1, 1), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(files::image_dimensions(c.mime, c.bytes), c.want) << c.what;
}

// The longer side becomes 512 and the other follows in proportion, also when that enlarges: 100 x
// 50 gives 512 x 256. For 600 x 599 the short side is 599 * 512 / 600 = 511.1, so 511. For 1025 x
// 1 it would be about 0.5, and the result must still be at least 1.
TEST(ImageThumbnail, SizeFitsTheBox) {
  const std::pair<Dimensions, Dimensions> cases[] = {
      {{4000, 3000}, {512, 384}}, {{3000, 4000}, {384, 512}}, {{600, 599}, {512, 511}},
      {{2000, 2000}, {512, 512}}, {{1025, 1}, {512, 1}},      {{100, 50}, {512, 256}},
  };
  for (auto [in, want] : cases)
    EXPECT_EQ(files::thumbnail_size(in), want) << in.width << "x" << in.height;
}

// Filter weights that did not add up to one would shift a flat colour, so each sample must stay
// exactly 77. The local `flat` hides the helper function of that name within this test.
TEST(ImageThumbnail, LanczosKeepsFlatAreasAndOrder) {
  files::Rgb flat;
  flat.width = 700;
  flat.height = 300;
  flat.pixels.assign(700 * 300 * 3, 77);
  const files::Rgb f = files::resample_lanczos3(flat, 512, 219);
  ASSERT_EQ(f.pixels.size(), 512u * 219 * 3);
  for (auto v : f.pixels) ASSERT_EQ(v, 77);

  // A horizontal ramp stays a ramp: monotonic, ends near the source's ends.
  const files::Rgb ramp = photo_like(1200, 40);
  const files::Rgb r = files::resample_lanczos3(ramp, 300, 10);
  const auto red = [&](std::uint32_t x) { return r.pixels[(5 * 300 + x) * 3]; };
  // The added 1 lets rounding take a sample one level below its left neighbour; a larger step back
  // would mean ringing or misplaced columns.
  for (std::uint32_t x = 1; x < 300; ++x) EXPECT_GE(red(x) + 1, red(x - 1)) << x;
  EXPECT_LE(red(0), 3);
  EXPECT_GE(red(299), 251);

  // Growing works too (a thumbnail of a tiny image fills the box).
  const files::Rgb up = files::resample_lanczos3(photo_like(4, 2), 512, 256);
  EXPECT_EQ(up.width, 512u);
  EXPECT_EQ(up.height, 256u);
}

// Reads back a JPEG's frame type and its first quantisation entries.
struct JpegFacts {
  bool ok = false;
  // Starts as true so that a header that could not be read does not pass for a baseline file.
  bool progressive = true;
  int components = 0;
  unsigned width = 0;
  unsigned height = 0;
  std::uint16_t luma[64]{};
  std::uint16_t chroma[64]{};
};

// `mgr` has to stay the first member: libjpeg hands back only a pointer to it, and jump_out casts
// that pointer to the whole struct to find `jump`.
struct ErrJump {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};
// libjpeg requires that error_exit does not return, and its default handler ends the process. The
// jump goes back to the setjmp in jpeg_facts_into, which must still be running.
void jump_out(j_common_ptr c) {
  std::longjmp(reinterpret_cast<ErrJump*>(c->err)->jump, 1);
}

// The results and the jump buffer belong to the caller, because locals changed after setjmp have
// indeterminate values once longjmp returns. The file must define two quantisation tables, since
// both are read without a null check.
void jpeg_facts_into(const Bytes& b, JpegFacts* f, ErrJump* err) {
  jpeg_decompress_struct c;
  c.err = jpeg_std_error(&err->mgr);
  err->mgr.error_exit = jump_out;
  // Set before the first libjpeg call that can fail. On an error control comes back here with a
  // nonzero value, the decoder is released, and `ok` stays false.
  if (setjmp(err->jump)) {
    jpeg_destroy_decompress(&c);
    return;
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, b.data(), b.size());
  jpeg_read_header(&c, TRUE);
  f->progressive = c.progressive_mode;
  f->components = c.num_components;
  f->width = c.image_width;
  f->height = c.image_height;
  for (int i = 0; i < 64; ++i) {
    f->luma[i] = c.quant_tbl_ptrs[0]->quantval[i];
    f->chroma[i] = c.quant_tbl_ptrs[1]->quantval[i];
  }
  // Set last, so an error in any earlier step leaves it false.
  f->ok = true;
  jpeg_destroy_decompress(&c);
}

JpegFacts jpeg_facts(const Bytes& b) {
  JpegFacts f;
  ErrJump err;
  jpeg_facts_into(b, &f, &err);
  return f;
}

// Quality 82 gives libjpeg's scale of 200 - 2 * 82 = 36 percent. Each standard entry is scaled and
// rounded, so 16 becomes (576 + 50) / 100 = 6 and 99 becomes 36. Another quality or other base
// tables would change these numbers.
TEST(ImageThumbnail, BaselineJpegAtQuality82) {
  const auto thumb = files::make_thumbnail(write_png(photo_like(1024, 768)));
  ASSERT_TRUE(thumb) << thumb.error();
  EXPECT_EQ(thumb->width, 512u);
  EXPECT_EQ(thumb->height, 384u);
  const JpegFacts f = jpeg_facts(thumb->jpeg);
  ASSERT_TRUE(f.ok);
  EXPECT_FALSE(f.progressive);
  EXPECT_EQ(f.components, 3);
  EXPECT_EQ(f.width, 512u);
  // Standard tables scaled by 36%: luminance 16, 11, 61 and chrominance 17, 99 (natural order).
  EXPECT_EQ(f.luma[0], (16 * 36 + 50) / 100);
  EXPECT_EQ(f.luma[1], (11 * 36 + 50) / 100);
  EXPECT_EQ(f.luma[7], (61 * 36 + 50) / 100);
  EXPECT_EQ(f.chroma[0], (17 * 36 + 50) / 100);
  EXPECT_EQ(f.chroma[63], (99 * 36 + 50) / 100);
  // Baseline frames carry the SOF0 marker.
  const Bytes& j = thumb->jpeg;
  bool sof0 = false;
  // In the coded image data a 0xFF value is followed by a zero byte, so that data cannot imitate
  // the marker.
  for (std::size_t i = 0; i + 1 < j.size(); ++i) sof0 = sof0 || (j[i] == 0xFF && j[i + 1] == 0xC0);
  EXPECT_TRUE(sof0);

  // The thumbnail looks like its source: mean absolute difference against a direct resample.
  const auto back = files::decode_image(thumb->jpeg);
  ASSERT_TRUE(back);
  const files::Rgb ref = files::resample_lanczos3(photo_like(1024, 768), 512, 384);
  double diff = 0;
  for (std::size_t i = 0; i < ref.pixels.size(); ++i)
    diff += std::abs(int(ref.pixels[i]) - int(back->pixels[i]));
  EXPECT_LT(diff / static_cast<double>(ref.pixels.size()), 3.0);
}

// The 3:2 source gives 600 * 512 / 900 = 341.3, so 341 rows whichever decoder ran. The 512 x 512
// source already fills the box, and two bytes of no known format must come back as an error.
TEST(ImageThumbnail, EveryDecoderAndTheExactBox) {
  const files::Rgb src = photo_like(900, 600);
  const auto jpeg = files::encode_jpeg(src);
  ASSERT_TRUE(jpeg);
  const std::pair<const char*, Bytes> inputs[] = {
      {"png", write_png(src)},
      {"jpeg", *jpeg},
      {"webp", write_webp(src)},
      {"gif", write_gif(900, 600, 0, 0, 900, 600)},
  };
  for (const auto& [what, bytes] : inputs) {
    const auto t = files::make_thumbnail(bytes);
    ASSERT_TRUE(t) << what << ": " << t.error();
    EXPECT_EQ(t->width, 512u) << what;
    EXPECT_EQ(t->height, 341u) << what;
    EXPECT_TRUE(jpeg_facts(t->jpeg).ok) << what;
  }
  const auto square = files::make_thumbnail(write_png(photo_like(512, 512)));
  ASSERT_TRUE(square);
  EXPECT_EQ(square->width, 512u);
  EXPECT_EQ(square->height, 512u);
  EXPECT_FALSE(files::make_thumbnail(Bytes{'h', 'i'}));
}

TEST(ImagePreview, VariantsAndFallbacks) {
  TempProject p;
  const Bytes big = write_png(photo_like(4000, 3000));
  ASSERT_LT(big.size(), 1'048'576u);
  p.write("photo.png", big);
  p.write("small.png", write_png(photo_like(300, 200)));
  p.write("fake.png", "just some text");
  // A header that claims 100,000 x 100,000: never decoded, the file goes out as it is.
  Bytes huge = png_header(100'000, 100'000);
  // Padding without any valid chunk: only the size in the first 24 bytes means anything.
  huge.resize(200, 0x55);
  p.write("huge.png", huge);

  {
    const auto r = p.read("photo.png");
    const auto* img = as<FilePreview::Image>(r);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->mime, "image/jpeg");
    EXPECT_EQ(img->width, 512u);
    EXPECT_EQ(img->height, 384u);
    EXPECT_EQ(files::image_dimensions("image/jpeg", img->bytes), (Dimensions{512, 384}));
  }
  {
    const auto r = p.read("photo.png", 1u << 30, protocol::ImageVariant::Original);
    const auto* img = as<FilePreview::Image>(r);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->mime, "image/png");
    EXPECT_EQ(img->width, 4000u);
    EXPECT_EQ(img->bytes, big);
  }
  // An image that fits the box goes out unchanged, although thumbnail_size alone would enlarge it.
  // The text file gets its type from its name and the size 0 x 0, as no header can be read.
  const std::tuple<const char*, const char*, std::uint32_t, std::uint32_t> originals[] = {
      {"small.png", "image/png", 300, 200},
      {"fake.png", "image/png", 0, 0},
      {"huge.png", "image/png", 100'000, 100'000},
  };
  for (auto [name, mime, w, h] : originals) {
    const auto r = p.read(name);
    const auto* img = as<FilePreview::Image>(r);
    ASSERT_NE(img, nullptr) << name;
    EXPECT_EQ(img->mime, mime) << name;
    EXPECT_EQ(img->width, w) << name;
    EXPECT_EQ(img->height, h) << name;
    const std::string file = slurp(p.root() / name);
    EXPECT_EQ(img->bytes, Bytes(file.begin(), file.end())) << name;
    EXPECT_FALSE(img->truncated);
  }
}

// `type` must have four characters. The length counts the data alone, while the CRC covers type
// and data, which is why `start` is taken after the length is written. An empty chunk such as IEND
// still gets a CRC over its type.
void png_chunk(Bytes& out, const char* type, const Bytes& data) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(data.size() >> s));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  const uLong crc = crc32(0, out.data() + start, static_cast<uInt>(out.size() - start));
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(crc >> s));
}

// A real decompression bomb: a well-formed 10,000 x 10,000 PNG whose IDAT is deflated zeros,
// under 1 MiB on disk and 300 MB as pixels. The header alone refuses it, quickly.
TEST(ImagePreview, DecompressionBombIsNeverDecoded) {
  Bytes png = {137, 80, 78, 71, 13, 10, 26, 10};
  Bytes ihdr;
  for (std::uint32_t v : {10'000u, 10'000u})
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> s));
  // Eight bits per sample and colour type 2 (RGB), then compression, filter and interlace methods
  // of 0. With the two sizes this makes the 13 bytes IHDR needs.
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  png_chunk(png, "IHDR", ihdr);
  const Bytes zeros(20'000'000, 0);
  uLongf packed_len = compressBound(zeros.size());
  Bytes packed(packed_len);
  ASSERT_EQ(compress2(packed.data(), &packed_len, zeros.data(), zeros.size(), 9), Z_OK);
  // compress2 takes the capacity in `packed_len` and replaces it with the size used, so the unused
  // rest of the worst-case buffer is dropped here.
  packed.resize(packed_len);
  png_chunk(png, "IDAT", packed);
  png_chunk(png, "IEND", {});
  ASSERT_LT(png.size(), 1'048'576u);

  // The clock starts after the file is built, so deflating the zeros does not count towards the
  // limit.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(files::make_thumbnail(png));
  TempProject p;
  p.write("bomb.png", png);
  const auto r = p.read("bomb.png");
  const auto* img = as<FilePreview::Image>(r);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->mime, "image/png");
  EXPECT_EQ(img->width, 10'000u);
  EXPECT_EQ(img->bytes, png);
  // The refused thumbnail shows that nothing was inflated; this only bounds a hang.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
}

// Damaged files of every format end in an image preview: a thumbnail when the decoder copes,
// else the file's own bytes with the header's size. Nothing crashes (the sanitizers watch).
TEST(ImagePreview, TruncatedAndBitFlippedFilesOfEveryFormat) {
  TempProject p;
  const files::Rgb src = photo_like(800, 600);
  const std::pair<const char*, Bytes> inputs[] = {
      {"a.png", write_png(src)},
      {"a.jpg", *files::encode_jpeg(src)},
      {"a.webp", write_webp(src)},
      {"a.gif", write_gif(800, 600, 0, 0, 800, 600)},
      // A frame that reaches far past its canvas, and one that starts outside it.
      {"outside.gif", write_gif(600, 600, 500, 500, 300, 300)},
      {"beyond.gif", write_gif(600, 600, 5000, 5000, 10, 10)},
      {"sideways.jpg", with_app1(*files::encode_jpeg(src), exif_orientation_tiff(6))},
      {"ycck.jpg", write_four_component_jpeg(800, 600, std::vector<std::uint8_t>(800 * 600 * 4, 90),
                                             JCS_YCCK, true)},
      {"anim.webp", write_animated_webp(800, 600, {{src}, {photo_like(400, 300), 200, 100}})},
  };
  // A fixed seed makes every run damage the same bits, so a failure can be repeated. The generator
  // is shared by all inputs: adding or reordering one changes the damage done to those after it.
  std::uint32_t seed = 12345;
  const auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (const auto& [name, bytes] : inputs) {
    std::vector<Bytes> variants;
    variants.push_back(bytes);
    // Cuts in the middle of the data and within or near the headers; the minimum keeps a cut
    // inside a file shorter than 40 bytes.
    for (std::size_t cut : {bytes.size() / 2, std::size_t{40}, std::size_t{12}})
      variants.emplace_back(
          bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(cut, bytes.size())));
    for (int k = 0; k < 6; ++k) {
      Bytes flipped = bytes;
      // Flips up to four bits: two draws may hit the same bit and cancel out.
      for (int f = 0; f < 4; ++f)
        flipped[next() % flipped.size()] ^= static_cast<std::uint8_t>(1u << (next() % 8));
      variants.push_back(std::move(flipped));
    }
    for (std::size_t v = 0; v < variants.size(); ++v) {
      p.write(name, variants[v]);
      const auto r = p.read(name);
      const auto* img = as<FilePreview::Image>(r);
      ASSERT_NE(img, nullptr) << name << " variant " << v;
      // The type alone does not tell a thumbnail from an original, since a JPEG source sent
      // unchanged is image/jpeg too. Only differing bytes mark a thumbnail, which must fit the
      // box; anything else has to equal the damaged file exactly.
      if (img->mime == "image/jpeg" && img->bytes != variants[v]) {
        EXPECT_LE(img->width, 512u);
        EXPECT_LE(img->height, 512u);
      } else {
        EXPECT_EQ(img->bytes, variants[v]) << name << " variant " << v;
      }
    }
  }
}

}  // namespace
}  // namespace velomink::workspace::test
