#include <png.h>

#include <cstring>
#include <regex>

#include <gtest/gtest.h>

#include "relay/pairing/link.hpp"
#include "relay/pairing/qr.hpp"
#include "support/test_app.hpp"
#include "pairing_fixtures.hpp"

namespace velomink::relay::pairing {
namespace {

using cli::testing::ScopedEnv;
using cli::testing::TempDir;
using testing::sample_material;

// Reads the terminal rendering back into its canvas of modules (true = dark), checking the
// exact cell sequences on the way.
std::vector<std::vector<bool>> canvas_of(const std::string& text, int n) {
  const std::string dark_cell = "\x1b[48;5;0m\x1b[38;5;15m";
  const std::string light_cell = "\x1b[48;5;15m\x1b[38;5;0m";
  const std::string reset = "\x1b[49m\x1b[39m";
  const std::string half = "\u2584";
  std::vector<std::vector<bool>> rows;
  std::size_t p = 0;
  for (int y = 0; y < n; y += 2) {
    std::vector<bool> upper, lower;
    for (int x = 0; x < n; ++x) {
      bool up;
      if (text.compare(p, dark_cell.size(), dark_cell) == 0) {
        up = true;
      } else {
        EXPECT_EQ(text.compare(p, light_cell.size(), light_cell), 0) << "cell " << x << "," << y;
        up = false;
      }
      p += dark_cell.size();  // both cell prefixes have the same length
      bool low = up;
      if (text.compare(p, half.size(), half) == 0) {
        low = !up;
        p += half.size();
      } else {
        EXPECT_EQ(text[p], ' ');
        p += 1;
      }
      EXPECT_EQ(text.compare(p, reset.size(), reset), 0);
      p += reset.size();
      upper.push_back(up);
      lower.push_back(low);
    }
    EXPECT_EQ(text[p], '\n');
    ++p;
    rows.push_back(upper);
    if (y + 1 < n) {
      rows.push_back(lower);
    } else {
      for (bool b : lower) EXPECT_FALSE(b) << "missing lower half counts as light";
    }
  }
  EXPECT_EQ(p, text.size());
  return rows;
}

TEST(PairingQr, TerminalTextDrawsEveryModuleWithATwoModuleBorder) {
  const auto code = encode_qr("HELLO").value();
  ASSERT_EQ(code.size, 21);  // version 1
  const std::string text = render_qr_text(code, QrColor::Palette256);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13);
  const auto canvas = canvas_of(text, 25);
  ASSERT_EQ(canvas.size(), 25u);
  for (int y = 0; y < 25; ++y)
    for (int x = 0; x < 25; ++x)
      ASSERT_EQ(canvas[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)], code.at(x - 2, y - 2))
          << x << "," << y;
}

TEST(PairingQr, NoColorDropsOnlyTheColourParameters) {
  const PairingMaterial m = sample_material();
  ScopedEnv env;
  env.set("NO_COLOR", std::nullopt);
  const std::string coloured = render_pairing_qr(m).value();
  EXPECT_EQ(render_pairing_qr(m).value(), coloured);  // the same on every call
  env.set("NO_COLOR", "");
  EXPECT_EQ(render_pairing_qr(m).value(), coloured);  // empty means unset
  env.set("NO_COLOR", "1");
  const std::string plain = render_pairing_qr(m).value();
  EXPECT_EQ(plain.find("5;"), std::string::npos);
  EXPECT_NE(plain.find("\x1b[m\x1b[m\u2584\x1b[m\x1b[m"), std::string::npos);
  const std::regex sgr("\x1b\\[[0-9;]*m");
  EXPECT_EQ(std::regex_replace(plain, sgr, ""), std::regex_replace(coloured, sgr, ""));
}

TEST(PairingQr, TextTooLongForAnyVersionFails) {
  const auto r = encode_qr(std::string(3000, '\x01'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to build pairing QR code");
  EXPECT_EQ(r.error().chain().size(), 2u);
  PairingMaterial m = sample_material(std::string(3000, 'r'));
  EXPECT_EQ(render_pairing_qr(m).error().message(), "failed to build pairing QR code");
  TempDir dir;
  EXPECT_EQ(write_pairing_qr_png(m, dir / "x.png").error().message(), "failed to build pairing QR code");
  EXPECT_FALSE(std::filesystem::exists(dir / "x.png"));
}

TEST(PairingQr, PngHasAFourModuleQuietZoneAndWholePixelModules) {
  const auto code = encode_qr("HELLO").value();
  const auto png = encode_qr_png(code).value();
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  ASSERT_NE(png_image_begin_read_from_memory(&image, png.data(), png.size()), 0);
  image.format = PNG_FORMAT_GRAY;
  ASSERT_EQ(image.width, 522u);  // 29 modules of 18 pixels
  ASSERT_EQ(image.height, 522u);
  std::vector<std::uint8_t> px(PNG_IMAGE_SIZE(image));
  ASSERT_NE(png_image_finish_read(&image, nullptr, px.data(), 0, nullptr), 0);
  for (int y = 0; y < 522; ++y)
    for (int x = 0; x < 522; ++x)
      ASSERT_EQ(px[static_cast<std::size_t>(y * 522 + x)], code.at(x / 18 - 4, y / 18 - 4) ? 0 : 255)
          << x << "," << y;
}

TEST(PairingQr, PngFileDecodesToTheExactLink) {
  TempDir dir;
  for (const std::string relay : {"https://relay.example.com:8443/v1", "ws://127.0.0.1:41234"}) {
    const PairingMaterial m = sample_material(relay);
    const auto path = dir / "pair.png";
    ASSERT_TRUE(write_pairing_qr_png(m, path));
    EXPECT_EQ(test_support::decode_qr_png(path).value(), pairing_url(m));
  }
}

TEST(PairingQr, PngWriteFailureNamesThePath) {
  TempDir dir;
  const auto path = dir / "missing" / "x.png";
  const auto r = write_pairing_qr_png(sample_material(), path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to write pairing QR PNG " + path.string());
  EXPECT_EQ(r.error().chain().size(), 2u);
}

}  // namespace
}  // namespace velomink::relay::pairing
