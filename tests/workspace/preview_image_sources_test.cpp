// Thumbnails as a viewer shows the picture: photos turned by their EXIF orientation, CMYK and
// YCCK JPEGs in their colours, and the first frame of an animated WebP.

#include <cstring>
#include <string>
#include <vector>

#include "preview_image_support.hpp"
#include "preview_support.hpp"
#include "workspace/files/image.hpp"

namespace velomink::workspace::test {
namespace {

using files::Dimensions;
using protocol::FilePreview;
using Bytes = std::vector<std::uint8_t>;

// A blue picture whose top-left corner (a quarter of each side) is red.
files::Rgb red_top_left(std::uint32_t w, std::uint32_t h) {
  files::Rgb img = flat(w, h, 40, 90, 200);
  paint(img, 0, 0, w / 4, h / 4, 220, 30, 30);
  return img;
}

bool is_red(std::array<int, 3> p) {
  return p[0] > 150 && p[1] < 100 && p[2] < 110;
}

// The corners of `img` that are red, sampled an eighth of each side in from the corner.
std::string red_corners(const files::Rgb& img) {
  const std::uint32_t l = img.width / 8;
  const std::uint32_t r = img.width - 1 - img.width / 8;
  const std::uint32_t t = img.height / 8;
  const std::uint32_t b = img.height - 1 - img.height / 8;
  std::string out;
  const std::pair<const char*, std::array<int, 3>> corners[] = {
      {"top-left", pixel_at(img, l, t)},
      {"top-right", pixel_at(img, r, t)},
      {"bottom-left", pixel_at(img, l, b)},
      {"bottom-right", pixel_at(img, r, b)},
  };
  for (const auto& [name, px] : corners)
    if (is_red(px)) out += (out.empty() ? "" : "+") + std::string(name);
  return out.empty() ? "none" : out;
}

struct Shown {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string red;
};

Shown thumbnail_shows(const Bytes& file) {
  const auto t = files::make_thumbnail(file);
  if (!t) return {0, 0, "thumbnail failed: " + t.error()};
  const auto back = files::decode_image(t->jpeg);
  if (!back) return {0, 0, "thumbnail unreadable"};
  EXPECT_EQ(back->width, t->width);
  EXPECT_EQ(back->height, t->height);
  return {t->width, t->height, red_corners(*back)};
}

bool holds(const Bytes& bytes, std::string_view what) {
  return std::search(bytes.begin(), bytes.end(), what.begin(), what.end()) != bytes.end();
}

// The stored picture is landscape with its first pixel's corner red; each orientation puts
// that corner where a viewer draws it, and turns the thumbnail's shape for 5 to 8. Large
// sources are shrunk by the decoder first, small ones are not.
TEST(ImageOrientation, EveryOrientationLandsWhereViewersShowIt) {
  struct Case {
    std::uint16_t orientation;
    bool turned;
    const char* red;
  };
  const Case cases[] = {
      {1, false, "top-left"},    {2, false, "top-right"},  {3, false, "bottom-right"},
      {4, false, "bottom-left"}, {5, true, "top-left"},    {6, true, "top-right"},
      {7, true, "bottom-right"}, {8, true, "bottom-left"},
  };
  for (const Dimensions size : {Dimensions{800, 400}, Dimensions{2400, 1200}}) {
    const Bytes jpeg = *files::encode_jpeg(red_top_left(size.width, size.height));
    for (const auto& c : cases) {
      const bool big_endian = (c.orientation + size.width / 800) % 2 == 0;
      SCOPED_TRACE(::testing::Message() << size.width << "x" << size.height << " orientation "
                                        << c.orientation << (big_endian ? " MM" : " II"));
      const Shown s =
          thumbnail_shows(with_app1(jpeg, exif_orientation_tiff(c.orientation, big_endian)));
      EXPECT_EQ(s.width, c.turned ? 256u : 512u);
      EXPECT_EQ(s.height, c.turned ? 512u : 256u);
      EXPECT_EQ(s.red, c.red);
    }
  }
}

// Only an orientation read from IFD0 of the first Exif segment counts; anything unreadable is
// taken as upright.
TEST(ImageOrientation, WhereTheTagIsReadAndWhereNot) {
  const Bytes jpeg = *files::encode_jpeg(red_top_left(800, 400));
  Bytes bad_magic = exif_orientation_tiff(6);
  bad_magic[3] = 43;
  Bytes ifd_outside = exif_orientation_tiff(6);
  ifd_outside[4] = 0x7F;
  Bytes value_outside = exif_orientation_tiff(6);
  value_outside.resize(30);  // the orientation entry is cut off by the segment's end
  const Bytes xmp_first =
      with_app1(with_app1(jpeg, exif_orientation_tiff(6)), exif_orientation_tiff(3),
                std::string("http://ns.adobe.com/xap/1.0/\0", 29));
  const Bytes two_exif =
      with_app1(with_app1(jpeg, exif_orientation_tiff(3)), exif_orientation_tiff(6));
  const Bytes jfif = *files::encode_jpeg(red_top_left(800, 400));  // SOI, then its APP0
  Bytes after_app0(jfif.begin(), jfif.begin() + 20);
  const Bytes exif = with_app1(Bytes{0xFF, 0xD8}, exif_orientation_tiff(8));
  after_app0.insert(after_app0.end(), exif.begin() + 2, exif.end());
  after_app0.insert(after_app0.end(), jfif.begin() + 20, jfif.end());
  ASSERT_EQ(jfif[2], 0xFF);
  ASSERT_EQ(jfif[3], 0xE0);
  ASSERT_EQ(jfif[5], 16);  // the APP0 segment ends at byte 20

  struct Case {
    const char* what;
    Bytes file;
    bool turned;
    const char* red;
  };
  const Case cases[] = {
      {"no Exif segment", jpeg, false, "top-left"},
      {"orientation 0", with_app1(jpeg, exif_orientation_tiff(0)), false, "top-left"},
      {"orientation 9", with_app1(jpeg, exif_orientation_tiff(9)), false, "top-left"},
      {"not a TIFF header", with_app1(jpeg, bad_magic), false, "top-left"},
      {"IFD beyond the segment", with_app1(jpeg, ifd_outside), false, "top-left"},
      {"entry cut short", with_app1(jpeg, value_outside), false, "top-left"},
      {"in an XMP segment",
       with_app1(jpeg, exif_orientation_tiff(6), "http://ns.adobe.com/xap/1.0/"), false,
       "top-left"},
      {"Exif after XMP", xmp_first, true, "top-right"},
      {"the first of two Exif segments", two_exif, true, "top-right"},
      {"Exif after JFIF", after_app0, true, "bottom-left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Shown s = thumbnail_shows(c.file);
    EXPECT_EQ(s.width, c.turned ? 256u : 512u);
    EXPECT_EQ(s.height, c.turned ? 512u : 256u);
    EXPECT_EQ(s.red, c.red);
  }
}

// A portrait phone photo stored landscape: the thumbnail is upright with the upright size and
// no orientation of its own; `original` is the file as it is.
TEST(ImageOrientation, PreviewAnswersTheUprightPicture) {
  TempProject p;
  const Bytes sideways =
      with_app1(*files::encode_jpeg(red_top_left(1280, 960)), exif_orientation_tiff(6));
  p.write("portrait.jpg", sideways);
  const auto r = p.read("portrait.jpg");
  const auto* img = as<FilePreview::Image>(r);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->mime, "image/jpeg");
  EXPECT_EQ(img->width, 384u);
  EXPECT_EQ(img->height, 512u);
  EXPECT_EQ(files::image_dimensions("image/jpeg", img->bytes), (Dimensions{384, 512}));
  EXPECT_FALSE(holds(img->bytes, std::string_view("Exif\0", 5)));
  const auto back = files::decode_image(img->bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(red_corners(*back), "top-right");

  const auto o = p.read("portrait.jpg", 1u << 30, protocol::ImageVariant::Original);
  const auto* orig = as<FilePreview::Image>(o);
  ASSERT_NE(orig, nullptr);
  EXPECT_EQ(orig->mime, "image/jpeg");
  EXPECT_EQ(orig->bytes, sideways);
  EXPECT_EQ(orig->width, 1280u);
  EXPECT_EQ(orig->height, 960u);
}

// Three bands of ink: magenta and yellow (red), cyan and magenta (blue), half black (grey).
std::vector<std::uint8_t> ink_bands(std::uint32_t w, std::uint32_t h, bool inverted) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t ink[4] = {0, 0, 0, 128};
      if (x < w / 3) {
        ink[0] = 0, ink[1] = 255, ink[2] = 255, ink[3] = 0;
      } else if (x < 2 * w / 3) {
        ink[0] = 255, ink[1] = 255, ink[2] = 0, ink[3] = 0;
      }
      for (int c = 0; c < 4; ++c)
        px[(std::size_t{y} * w + x) * 4 + c] =
            inverted ? static_cast<std::uint8_t>(255 - ink[c]) : ink[c];
    }
  return px;
}

TEST(ImageFourComponentJpeg, CmykAndYcckInTheirColours) {
  struct Case {
    const char* what;
    J_COLOR_SPACE space;
    bool adobe;  // written with the Adobe marker, and then with inverted values as Adobe does
  };
  const Case cases[] = {
      {"Adobe CMYK", JCS_CMYK, true},
      {"Adobe YCCK", JCS_YCCK, true},
      {"CMYK without the Adobe marker", JCS_CMYK, false},
  };
  TempProject p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes file =
        write_four_component_jpeg(960, 720, ink_bands(960, 720, c.adobe), c.space, c.adobe);
    const auto t = files::make_thumbnail(file);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->width, 512u);
    EXPECT_EQ(t->height, 384u);
    const auto back = files::decode_image(t->jpeg);
    ASSERT_TRUE(back);
    const std::pair<std::uint32_t, std::array<int, 3>> bands[] = {
        {85, {255, 0, 0}}, {256, {0, 0, 255}}, {427, {127, 127, 127}}};
    for (const auto& [x, want] : bands) {
      const auto got = pixel_at(*back, x, 192);
      for (int ch = 0; ch < 3; ++ch)
        EXPECT_NEAR(got[ch], want[ch], 14) << "x " << x << " ch " << ch;
    }
    p.write("print.jpg", file);
    const auto r = p.read("print.jpg");
    const auto* img = as<FilePreview::Image>(r);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->mime, "image/jpeg");
    EXPECT_EQ(img->width, 512u);
    EXPECT_NE(img->bytes, file);
  }
}

// The first frame over its canvas, whatever the frames after it hold.
TEST(ImageAnimatedWebp, FirstFrameIsTheThumbnail) {
  files::Rgb halves = flat(640, 480, 30, 40, 230);
  paint(halves, 0, 0, 320, 480, 230, 30, 30);
  const files::Rgb green = flat(640, 480, 30, 220, 30);
  struct Case {
    const char* what;
    Bytes file;
    bool left_red;  // else only the right half is known: red
  };
  const Case cases[] = {
      {"lossy", write_animated_webp(640, 480, {{halves}, {green}}), true},
      {"lossless", write_animated_webp(640, 480, {{halves}, {green}}, true), true},
      {"first frame on the right half",
       write_animated_webp(640, 480, {{flat(320, 480, 230, 30, 30), 320, 0}, {green}}), false},
  };
  TempProject p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.file.empty());
    const auto t = files::make_thumbnail(c.file);
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->width, 512u);
    EXPECT_EQ(t->height, 384u);
    const auto back = files::decode_image(t->jpeg);
    ASSERT_TRUE(back);
    const auto left = pixel_at(*back, 128, 192);
    const auto right = pixel_at(*back, 384, 192);
    EXPECT_LT(left[1], 100);  // never the second frame's green
    if (c.left_red) {
      EXPECT_TRUE(is_red(left));
      EXPECT_GT(right[2], 180);
      EXPECT_LT(right[0], 80);
    } else {
      EXPECT_TRUE(is_red(right));
    }
    p.write("anim.webp", c.file);
    const auto r = p.read("anim.webp");
    const auto* img = as<FilePreview::Image>(r);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->mime, "image/jpeg");
    EXPECT_EQ(img->width, 512u);
    EXPECT_EQ(img->height, 384u);
  }
}

}  // namespace
}  // namespace velomink::workspace::test
