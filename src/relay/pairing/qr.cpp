/*
 * Builds the QR code of a pairing link and puts it out as terminal text or as a greyscale PNG.
 * encode_qr makes the module grid, and both renderers read it through the bounds-checked `at`,
 * getting their light border by asking for modules outside the code. The terminal path takes its
 * colours from the environment, and a separate check compares the text's size with the window. The
 * two PNG writers share one template and differ only in how the bytes reach the file.
 */
#include "relay/pairing/qr.hpp"

#include <png.h>

#include <cstdlib>
#include <cstring>
#include <exception>

#include <fmt/format.h>
#include <qrcodegen/qrcodegen.hpp>

#include "base/text.hpp"

#include "cli/store_file.hpp"
#include "relay/log/velomink_dir.hpp"
#include "relay/pairing/link.hpp"

namespace velomink::relay::pairing {
namespace {

constexpr int kTerminalBorder = 2;
constexpr int kPngQuietZone = 4;
constexpr int kPngTargetPixels = 512;

struct CellColors {
  std::string_view bg_dark, bg_light, fg_dark, fg_light, bg_reset, fg_reset;
};

constexpr CellColors kPalette256{"\x1b[48;5;0m",  "\x1b[48;5;15m", "\x1b[38;5;0m",
                                 "\x1b[38;5;15m", "\x1b[49m",      "\x1b[39m"};

// Without colours a cell can only tell its two modules apart by the glyph's shape, drawn in
// the terminal's own foreground on its own background. The light modules are the ones drawn
// (as a terminal shows light text on a dark background), so on such a terminal the code has
// its usual polarity; on a light background it is inverted, which scanners read as well.
std::string_view block_glyph(bool upper_ink, bool lower_ink) {
  if (upper_ink && lower_ink) return "\u2588";
  if (upper_ink) return "\u2580";
  if (lower_ink) return "\u2584";
  return " ";
}

}  // namespace

base::Result<QrModules> encode_qr(std::string_view text) {
  // qrcodegen throws when the text fits no version; the catch turns that into a failed Result.
  try {
    using qrcodegen::QrCode;
    using qrcodegen::QrSegment;
    std::vector<QrSegment> segs;
    // makeSegments takes a C string and would stop at the first NUL, so text holding one is
    // encoded as raw bytes with its full length.
    if (text.find('\0') == std::string_view::npos) {
      segs = QrSegment::makeSegments(std::string(text).c_str());
    } else {
      segs.push_back(QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end())));
    }
    // Versions 1 to 40 are open and the smallest that fits is taken; -1 lets the encoder choose
    // the mask, and false keeps level M even where a higher one would fit.
    const QrCode qr = QrCode::encodeSegments(segs, QrCode::Ecc::MEDIUM, 1, 40, -1, false);
    QrModules out;
    out.size = qr.getSize();
    out.dark.resize(static_cast<std::size_t>(out.size) * static_cast<std::size_t>(out.size));
    for (int y = 0; y < out.size; ++y)
      for (int x = 0; x < out.size; ++x)
        out.dark[static_cast<std::size_t>(y) * static_cast<std::size_t>(out.size) +
                 static_cast<std::size_t>(x)] = qr.getModule(x, y);
    return out;
  } catch (const std::exception& e) {
    return base::fail(base::Error(e.what()).context("failed to build pairing QR code"));
  }
}

QrColor qr_color_from_env() {
  const char* v = std::getenv("NO_COLOR");
  if (v != nullptr && *v != '\0') return QrColor::NoColor;
  // A terminal that says it has no colours at all.
  const char* term = std::getenv("TERM");
  // An unset TERM still gives colours, and an empty NO_COLOR counts as unset.
  return term != nullptr && std::strcmp(term, "dumb") == 0 ? QrColor::NoColor : QrColor::Palette256;
}

std::string render_qr_text(const QrModules& code, QrColor color) {
  const int n = code.size + 2 * kTerminalBorder;
  // Coordinates start at the border's corner, so border cells fall outside the code and read as
  // light.
  const auto dark = [&](int x, int y) {
    return y < n && code.at(x - kTerminalBorder, y - kTerminalBorder);
  };
  std::string out;
  // One text line covers two module rows. QR sizes are odd, so n is too: a 21-module code gives n
  // = 25 and 13 lines, the last holding row 24 with nothing below it.
  for (int y = 0; y < n; y += 2) {
    for (int x = 0; x < n; ++x) {
      const bool upper = dark(x, y);
      const bool lower = dark(x, y + 1);
      if (color == QrColor::NoColor) {
        // Below the last row of the border there is nothing to draw.
        out += block_glyph(!upper, y + 1 < n && !lower);
        continue;
      }
      const CellColors& c = kPalette256;
      out += upper ? c.bg_dark : c.bg_light;
      // The foreground is the opposite of the upper module, not a reading of the lower one. That
      // is enough, because the lower half block is printed only when the two differ; otherwise a
      // space shows the background alone.
      out += upper ? c.fg_light : c.fg_dark;
      out += upper == lower ? " " : "\u2584";
      // Resetting after each cell keeps the colours from running past the end of the line.
      out += c.bg_reset;
      out += c.fg_reset;
    }
    out += '\n';
  }
  return out;
}

base::Result<base::Bytes> encode_qr_png(const QrModules& code) {
  const int modules = code.size + 2 * kPngQuietZone;
  // Rounds up to whole pixels per module, so modules are equally wide and the image is at least
  // 512 pixels across. A 33-module code is 41 with its quiet zone: (512 + 40) / 41 = 13 pixels
  // each, 533 in all.
  const int scale = std::max(1, (kPngTargetPixels + modules - 1) / modules);
  const int side = modules * scale;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side) * static_cast<std::size_t>(side));
  // Dividing by the scale maps a pixel back to its module. At scale 13, pixels 0 to 51 give
  // negative coordinates, the quiet zone, and pixel 52 is the first of the code.
  for (int py = 0; py < side; ++py)
    for (int px = 0; px < side; ++px)
      pixels[static_cast<std::size_t>(py) * static_cast<std::size_t>(side) +
             static_cast<std::size_t>(px)] =
          code.at(px / scale - kPngQuietZone, py / scale - kPngQuietZone) ? 0 : 255;

  png_image image;
  // libpng's simplified API needs the struct zeroed and its version set before the first call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(side);
  image.height = static_cast<png_uint_32>(side);
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // With a null buffer this call only works out the size needed. The row stride of 0 means rows
  // lie back to back, as in `pixels`.
  if (png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr) == 0) {
    std::string msg = image.message;
    png_image_free(&image);
    return base::fail(msg);
  }
  base::Bytes out(size);
  if (png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr) == 0) {
    std::string msg = image.message;
    png_image_free(&image);
    return base::fail(msg);
  }
  // The second call sets `size` to the bytes really written, so the buffer is trimmed to that.
  out.resize(size);
  png_image_free(&image);
  return out;
}

// Must agree with the loops of render_qr_text, including the rounding up for an odd row count:
// size 21 gives 25 columns and 13 rows.
TerminalCells qr_text_cells(int size) {
  const int side = size + 2 * kTerminalBorder;
  return {side, (side + 1) / 2};
}

std::string qr_does_not_fit_notice(TerminalCells needed, TerminalCells terminal,
                                   const std::optional<std::filesystem::path>& png,
                                   cli::i18n::CliLanguage lang) {
  if (terminal.cols >= needed.cols && terminal.rows >= needed.rows) return {};
  using cli::i18n::pick;
  // fmt::runtime skips the compile-time check of the format, so both languages must keep four
  // placeholders in this order.
  const std::string head = fmt::format(
      fmt::runtime(pick(lang, "The QR code needs {}x{} characters and this terminal is {}x{}",
                        "二维码需要 {}x{} 个字符，当前终端只有 {}x{}")),
      needed.cols, needed.rows, terminal.cols, terminal.rows);
  if (!png)
    return head + std::string(
                      pick(lang, "; enlarge the window to scan it.\n", "；请放大窗口后再扫描。\n"));
  // Control characters are dropped so that a directory's name cannot send escape sequences to the
  // terminal.
  return head + fmt::format(fmt::runtime(pick(lang, "; scan the image instead: {}\n",
                                              "；请改为扫描图片：{}\n")),
                            base::without_control_characters(cli::store_file::display(*png)));
}

base::Result<std::string> render_pairing_qr(const PairingMaterial& material) {
  auto code = VM_TRY(encode_qr(pairing_url(material)));
  return render_qr_text(code, qr_color_from_env());
}

namespace {

// Encodes the link's image and hands its bytes to `write`; failures name `shown`.
template <class Write>
base::Status write_qr_png_with(const PairingMaterial& material, const std::filesystem::path& shown,
                               const Write& write) {
  auto code = VM_TRY(encode_qr(pairing_url(material)));
  // Gives context to PNG and write failures only; a failed encode_qr has already returned with its
  // own message.
  const auto failed = [&](base::Error e) {
    return base::fail(
        std::move(e).context("failed to write pairing QR PNG " + cli::store_file::display(shown)));
  };
  auto png = encode_qr_png(code);
  if (!png) return failed(std::move(png).error());
  // The image carries the pairing token, so it is kept private like the session file.
  auto written = write(std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
  if (!written) return failed(std::move(written).error());
  return {};
}

}  // namespace

base::Status write_pairing_qr_png(const PairingMaterial& material,
                                  const std::filesystem::path& path) {
  // Capturing `path` by reference is enough, as the callback runs before write_qr_png_with
  // returns.
  return write_qr_png_with(
      material, path, [&](std::string_view bytes) { return write_whole_file(path, bytes, 0600); });
}

base::Status write_pairing_qr_png_at(const PairingMaterial& material, int dir,
                                     std::string_view name, const std::filesystem::path& shown) {
  return write_qr_png_with(material, shown, [&](std::string_view bytes) {
    return write_whole_file_at(dir, name, bytes, 0600);
  });
}

}  // namespace velomink::relay::pairing
