/*
 * Checks the QR code of a pairing link as terminal text and as a PNG, and the notice for a window
 * too small to show it. Coloured text is read back into modules by canvas_of and compared with the
 * encoded code, while uncoloured text is painted as a picture by draw_glyphs_as_png and then
 * decoded. PNG output is compared pixel by pixel or decoded, and a decoded text must equal
 * pairing_url() of the same material. Failures are checked by their message and the length of
 * their error chain.
 */
#include <png.h>

#include <cstring>
#include <regex>

#include <gtest/gtest.h>

#include "pairing_fixtures.hpp"
#include "relay/pairing/link.hpp"
#include "relay/pairing/qr.hpp"
#include "support/test_app.hpp"

namespace velomink::relay::pairing {
namespace {

using cli::testing::ScopedEnv;
using cli::testing::TempDir;
using testing::sample_material;

// Reads the terminal rendering back into its canvas of modules (true = dark), checking the
// exact cell sequences on the way.
std::vector<std::vector<bool>> canvas_of(const std::string& text, int n) {
  // A cell's background is its upper module and its foreground the opposite colour, in which the
  // lower half block is painted. So a half block means that the lower module differs from the
  // upper one, and a space that both are equal: dark_cell with a half block is dark above light.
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
    // With an odd n the last line has only an upper row: for n = 25 the line at y = 24 holds row
    // 24, and its lower half lies outside the canvas.
    if (y + 1 < n) {
      rows.push_back(lower);
    } else {
      for (bool b : lower) EXPECT_FALSE(b) << "missing lower half counts as light";
    }
  }
  // The cells must account for the whole text, with nothing after the last line feed.
  EXPECT_EQ(p, text.size());
  return rows;
}

TEST(PairingQr, TerminalTextDrawsEveryModuleWithATwoModuleBorder) {
  const auto code = encode_qr("HELLO").value();
  ASSERT_EQ(code.size, 21);  // version 1
  const std::string text = render_qr_text(code, QrColor::Palette256);
  // 21 modules and a border of 2 on each side make 25 rows; at two rows to a line that takes 13
  // lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13);
  const auto canvas = canvas_of(text, 25);
  ASSERT_EQ(canvas.size(), 25u);
  for (int y = 0; y < 25; ++y)
    for (int x = 0; x < 25; ++x)
      ASSERT_EQ(canvas[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)],
                code.at(x - 2, y - 2))
          << x << "," << y;
}

// A terminal's picture of uncoloured QR text: each glyph two modules of `scale` pixels, its
// drawn parts in the foreground grey, the rest and the margin around it in the background.
// Fails the test on any byte that is not a block glyph, a space or a line end.
void draw_glyphs_as_png(const std::string& text, std::uint8_t fg, std::uint8_t bg,
                        const std::filesystem::path& path) {
  constexpr int kScale = 8, kMargin = 8;
  // One row is open from the start and each line feed opens the next, so a text that ends with a
  // line feed leaves an empty row, which is checked and removed after the loop.
  std::vector<std::vector<std::pair<bool, bool>>> lines(1);
  for (std::size_t p = 0; p < text.size();) {
    const auto glyph = [&](std::string_view g) { return text.compare(p, g.size(), g) == 0; };
    if (text[p] == '\n') {
      lines.emplace_back();
      p += 1;
    } else if (text[p] == ' ') {
      lines.back().push_back({false, false});
      p += 1;
    } else if (glyph("\u2588")) {
      // The block glyphs take 3 bytes each in UTF-8.
      lines.back().push_back({true, true});
      p += 3;
    } else if (glyph("\u2580")) {
      lines.back().push_back({true, false});
      p += 3;
    } else if (glyph("\u2584")) {
      lines.back().push_back({false, true});
      p += 3;
    } else {
      ADD_FAILURE() << "not a block glyph at byte " << p << ": "
                    << int(static_cast<unsigned char>(text[p]));
      // ADD_FAILURE does not leave the function, and p has not moved here: without the return the
      // loop would never end.
      return;
    }
  }
  ASSERT_TRUE(lines.back().empty()) << "every line ends with a line feed";
  lines.pop_back();
  // For a text without a single line at() throws, where [0] would be undefined.
  const int cols = static_cast<int>(lines.at(0).size());
  const int w = (cols + 2 * kMargin) * kScale;
  // A line is two modules high: 25 columns and 13 lines give 41 by 42 modules with the margin, or
  // 328 by 336 pixels.
  const int h = (2 * static_cast<int>(lines.size()) + 2 * kMargin) * kScale;
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), bg);
  for (std::size_t row = 0; row < lines.size(); ++row) {
    ASSERT_EQ(static_cast<int>(lines[row].size()), cols) << "line " << row;
    for (int x = 0; x < cols; ++x)
      for (int half = 0; half < 2; ++half) {
        const auto [upper, lower] = lines[row][static_cast<std::size_t>(x)];
        if (!(half == 0 ? upper : lower)) continue;
        const int top = (2 * static_cast<int>(row) + half + kMargin) * kScale;
        const int left = (x + kMargin) * kScale;
        for (int py = top; py < top + kScale; ++py)
          for (int pxl = left; pxl < left + kScale; ++pxl)
            px[static_cast<std::size_t>(py) * static_cast<std::size_t>(w) +
               static_cast<std::size_t>(pxl)] = fg;
      }
  }
  png_image image;
  // libpng's simplified API wants the structure zeroed and its version set before the first call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  image.format = PNG_FORMAT_GRAY;
  // A row stride of 0 tells libpng that the rows are packed, here one byte for each pixel.
  ASSERT_NE(png_image_write_to_file(&image, path.c_str(), 0, px.data(), 0, nullptr), 0)
      << image.message;
}

TEST(PairingQr, WithoutColoursTheGlyphsAloneScan) {
  const PairingMaterial m = sample_material();
  ScopedEnv env;
  env.set("TERM", "xterm-256color");
  env.set("NO_COLOR", std::nullopt);
  const std::string coloured = render_pairing_qr(m).value();
  EXPECT_EQ(render_pairing_qr(m).value(), coloured);  // the same on every call
  env.set("NO_COLOR", "");
  EXPECT_EQ(render_pairing_qr(m).value(), coloured);  // empty means unset
  TempDir dir;
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"NO_COLOR", "1"}, {"TERM", "dumb"}}) {
    SCOPED_TRACE(name + "=" + value);
    env.set(name, value);
    const std::string plain = render_pairing_qr(m).value();
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    // Light text on a dark background (on a light one the code is the same, inverted).
    const auto png = dir / "glyphs.png";
    // Grey 230 for the drawn parts and 20 for the rest, margin included, as on a dark terminal.
    draw_glyphs_as_png(plain, 230, 20, png);
    auto decoded = test_support::decode_qr_png(png);
    ASSERT_TRUE(decoded) << decoded.error().one_line();
    EXPECT_EQ(*decoded, pairing_url(m));
    // Unset again, so that TERM=dumb is tried without NO_COLOR and has to switch the colours off
    // by itself.
    env.set(name, std::nullopt);
  }
}

TEST(PairingQr, TextTooLongForAnyVersionFails) {
  // The largest QR code holds 2953 bytes, and \x01 belongs to none of the character sets that are
  // packed more tightly.
  const auto r = encode_qr(std::string(3000, '\x01'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to build pairing QR code");
  EXPECT_EQ(r.error().chain().size(), 2u);
  // "r" is not escaped in the link, so the relay alone already exceeds the limit.
  PairingMaterial m = sample_material(std::string(3000, 'r'));
  EXPECT_EQ(render_pairing_qr(m).error().message(), "failed to build pairing QR code");
  TempDir dir;
  EXPECT_EQ(write_pairing_qr_png(m, dir / "x.png").error().message(),
            "failed to build pairing QR code");
  EXPECT_FALSE(std::filesystem::exists(dir / "x.png"));
}

TEST(PairingQr, PngHasAFourModuleQuietZoneAndWholePixelModules) {
  const auto code = encode_qr("HELLO").value();
  const auto png = encode_qr_png(code).value();
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  ASSERT_NE(png_image_begin_read_from_memory(&image, png.data(), png.size()), 0);
  // Set before the buffer is sized, as PNG_IMAGE_SIZE depends on the format.
  image.format = PNG_FORMAT_GRAY;
  ASSERT_EQ(image.width, 522u);  // 29 modules of 18 pixels
  ASSERT_EQ(image.height, 522u);
  std::vector<std::uint8_t> px(PNG_IMAGE_SIZE(image));
  ASSERT_NE(png_image_finish_read(&image, nullptr, px.data(), 0, nullptr), 0);
  // Dividing by 18 finds the module and subtracting 4 skips the quiet zone: pixels 72 to 89 belong
  // to module 0, while pixels 0 to 71 give -4 to -1, which must be white.
  for (int y = 0; y < 522; ++y)
    for (int x = 0; x < 522; ++x)
      ASSERT_EQ(px[static_cast<std::size_t>(y * 522 + x)],
                code.at(x / 18 - 4, y / 18 - 4) ? 0 : 255)
          << x << "," << y;
}

TEST(PairingQr, PngFileDecodesToTheExactLink) {
  TempDir dir;
  for (const std::string relay : {"https://relay.example.com:8443/v1", "ws://127.0.0.1:41234"}) {
    const PairingMaterial m = sample_material(relay);
    // Both passes use the same path, so the second write must replace the first image or the old
    // link would be decoded.
    const auto path = dir / "pair.png";
    ASSERT_TRUE(write_pairing_qr_png(m, path));
    EXPECT_EQ(test_support::decode_qr_png(path).value(), pairing_url(m));
  }
}

TEST(PairingQr, PngWriteFailureNamesThePath) {
  TempDir dir;
  // The parent directory does not exist, and the write is expected to fail rather than create it.
  const auto path = dir / "missing" / "x.png";
  const auto r = write_pairing_qr_png(sample_material(), path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to write pairing QR PNG " + path.string());
  EXPECT_EQ(r.error().chain().size(), 2u);
}

// A code that the window cannot show whole is said so in one line, naming the image to scan.
TEST(PairingQr, AWindowTooSmallForTheCodeIsToldWhatToScanInstead) {
  // 49 modules (version 8): 53 columns and 27 lines with the border.
  EXPECT_EQ(qr_text_cells(49), (TerminalCells{53, 27}));
  EXPECT_EQ(qr_text_cells(21), (TerminalCells{25, 13}));
  const TerminalCells code{53, 27};
  const std::filesystem::path png = "/p/.velomink/pairing/shell-R.png";
  using cli::i18n::CliLanguage;
  // 80 columns are enough, but 24 lines are fewer than the 27 needed; one short side is enough for
  // the notice.
  EXPECT_EQ(qr_does_not_fit_notice(code, {80, 24}, png, CliLanguage::English),
            "The QR code needs 53x27 characters and this terminal is 80x24; scan the image "
            "instead: /p/.velomink/pairing/shell-R.png\n");
  // Here a single column is missing. Without an image to name, the advice is to enlarge the
  // window.
  EXPECT_EQ(qr_does_not_fit_notice(code, {52, 40}, std::nullopt, CliLanguage::English),
            "The QR code needs 53x27 characters and this terminal is 52x40; enlarge the window to "
            "scan it.\n");
  EXPECT_EQ(qr_does_not_fit_notice(code, {80, 24}, png, CliLanguage::Chinese),
            "二维码需要 53x27 个字符，当前终端只有 80x24；请改为扫描图片：/p/.velomink/pairing/"
            "shell-R.png\n");
  // An exact fit counts as fitting, and the empty string means that there is nothing to tell.
  EXPECT_EQ(qr_does_not_fit_notice(code, {53, 27}, png, CliLanguage::English), "");
  EXPECT_EQ(qr_does_not_fit_notice(code, {120, 40}, png, CliLanguage::English), "");
}

}  // namespace
}  // namespace velomink::relay::pairing
