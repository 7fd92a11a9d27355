#pragma once
// The pairing link as a QR code (level M, smallest version, no ECC boost): as coloured
// half-block terminal text or, without colours, block glyphs (2-module light border) and as an
// 8-bit greyscale PNG (4-module quiet zone, about 512 pixels square).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "cli/i18n.hpp"
#include "relay/pairing/material.hpp"

namespace velomink::relay::pairing {

// The modules of one code, row-major, true = dark.
struct QrModules {
  int size = 0;
  std::vector<bool> dark;
  [[nodiscard]] bool at(int x, int y) const {
    return x >= 0 && y >= 0 && x < size && y < size &&
           dark[static_cast<std::size_t>(y) * static_cast<std::size_t>(size) +
                static_cast<std::size_t>(x)];
  }
};

// Fails with "failed to build pairing QR code" (cause: the encoder's message) when the text
// fits no version.
base::Result<QrModules> encode_qr(std::string_view text);

enum class QrColor : std::uint8_t { Palette256, NoColor };
// NoColor when NO_COLOR is set and not empty, or TERM is "dumb".
QrColor qr_color_from_env();

// The terminal rendering of `code`: lines of (size + 4) cells, each ended by "\n". In colour
// each cell is the coloured half-block form; with NoColor it is a block glyph alone (full,
// upper half, lower half or space) whose drawn parts are the cell's light modules.
std::string render_qr_text(const QrModules& code, QrColor color);
// The PNG bytes of `code`.
base::Result<base::Bytes> encode_qr_png(const QrModules& code);

// A size in character cells of a terminal or of what is printed on it.
struct TerminalCells {
  int cols = 0;
  int rows = 0;
  bool operator==(const TerminalCells&) const = default;
};
// What the terminal rendering of a code of `size` modules takes: one column per module of the
// bordered code, one line per two of its rows.
TerminalCells qr_text_cells(int size);
// The one line printed after a code that the terminal cannot show whole (a cut code cannot be
// scanned): it names the image to scan instead, or says to enlarge the window when no image
// was written. Empty when the code fits.
std::string qr_does_not_fit_notice(TerminalCells needed, TerminalCells terminal,
                                   const std::optional<std::filesystem::path>& png,
                                   cli::i18n::CliLanguage lang);

// The link's terminal QR code, colours as NO_COLOR says.
base::Result<std::string> render_pairing_qr(const PairingMaterial& material);
// Writes the link's QR code as a PNG at `path` (created or truncated); failure
// "failed to write pairing QR PNG <path>" with the cause.
base::Status write_pairing_qr_png(const PairingMaterial& material,
                                  const std::filesystem::path& path);
// The same into the entry `name` of the open directory `dir` (a regular file, never reached
// through a symbolic link); `shown` is its path in the failure.
base::Status write_pairing_qr_png_at(const PairingMaterial& material, int dir,
                                     std::string_view name, const std::filesystem::path& shown);

}  // namespace velomink::relay::pairing
