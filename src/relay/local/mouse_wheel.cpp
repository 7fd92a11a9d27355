#include "relay/local/mouse_wheel.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "relay/local/escape_scan.hpp"
#include "relay/local/output_filter.hpp"

namespace velomink::relay::local::mouse_wheel {
namespace {

namespace esc = escape_scan;

// At most this many bytes between "[<" and a wheel report's 'M'.
constexpr std::size_t kMaxReportText = 16;

struct WheelReport {
  std::uint16_t button = 0;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::size_t length = 0;  // ESC through 'M'
};

// The SGR wheel report starting at `at` (an ESC), if it is one.
std::optional<WheelReport> wheel_report_at(std::string_view d, std::size_t at) {
  if (d.substr(at, 3) != "\x1b[<") return std::nullopt;
  const std::size_t from = at + 3;
  // Only an 'M' within reach can end the report, so the search stops there: searching on to
  // the end of the input at every ESC "[<" would make a long run of them cost the square of
  // its length, all of it on the session's strand.
  const std::size_t in_reach = d.substr(from, kMaxReportText + 1).find('M');
  if (in_reach == std::string_view::npos) return std::nullopt;
  const std::size_t m = from + in_reach;
  const std::string_view text = d.substr(from, m - from);
  std::array<std::uint16_t, 3> fields{};
  std::size_t start = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    const std::size_t semi = text.find(';', start);
    if ((k == 2) != (semi == std::string_view::npos)) return std::nullopt;
    const auto v = output_filter::parse_u16_param(
        text.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    if (!v) return std::nullopt;
    fields[k] = *v;
    start = semi + 1;
  }
  if (fields[0] != 64 && fields[0] != 65) return std::nullopt;
  return WheelReport{fields[0], std::max<std::uint16_t>(fields[1], 1),
                     std::max<std::uint16_t>(fields[2], 1), m + 1 - at};
}

}  // namespace

std::string_view wheel_encoding_name(WheelEncoding e) {
  switch (e) {
    case WheelEncoding::Disabled:
      return "Disabled";
    case WheelEncoding::Sgr:
      return "Sgr";
    case WheelEncoding::Urxvt:
      return "Urxvt";
    case WheelEncoding::X10:
      return "X10";
  }
  return "Disabled";
}

WheelEncoding MouseReportModes::current_wheel_encoding() const {
  if (!tracking) return WheelEncoding::Disabled;
  if (sgr) return WheelEncoding::Sgr;
  if (urxvt) return WheelEncoding::Urxvt;
  return WheelEncoding::X10;
}

WheelRewrite rewrite_app_wheel_reports(std::string_view input, WheelEncoding encoding) {
  WheelRewrite out;
  out.bytes.reserve(input.size());
  std::size_t copied = 0;  // the input before this is in out.bytes
  std::size_t i = 0;
  while ((i = esc::next_esc(input, i)) < input.size()) {
    const auto r = wheel_report_at(input, i);
    if (!r) {
      ++i;
      continue;
    }
    // What lies between reports is copied in one piece.
    out.bytes.append(input.substr(copied, i - copied));
    ++out.rewritten;
    const std::string b = std::to_string(r->button);
    const std::string xy = std::to_string(r->x) + ';' + std::to_string(r->y) + 'M';
    switch (encoding) {
      case WheelEncoding::Disabled:
        break;
      case WheelEncoding::Sgr:
        out.bytes += "\x1b[<" + b + ';' + xy;
        break;
      case WheelEncoding::Urxvt:
        out.bytes += "\x1b[" + std::to_string(r->button + 32) + ';' + xy;
        break;
      case WheelEncoding::X10:
        out.bytes += "\x1b[M";
        out.bytes += static_cast<char>(r->button + 32);
        out.bytes += static_cast<char>(std::min<int>(r->x, 223) + 32);
        out.bytes += static_cast<char>(std::min<int>(r->y, 223) + 32);
        break;
    }
    i += r->length;
    copied = i;
  }
  out.bytes.append(input.substr(copied));
  return out;
}

}  // namespace velomink::relay::local::mouse_wheel
