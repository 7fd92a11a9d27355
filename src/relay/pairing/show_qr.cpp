/*
 * Reprints a stored pairing session's link and terminal QR code, and on request writes its PNG
 * files. One overload does the work, passing text to a sink step by step; the other runs it with
 * sinks that append to two strings. Callers supply the time, so the freshness test never reads the
 * clock itself.
 */
#include "relay/pairing/show_qr.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli/stdio.hpp"
#include "cli/store_file.hpp"
#include "relay/log/log.hpp"
#include "relay/pairing/link.hpp"
#include "relay/pairing/qr.hpp"
#include "relay/pairing/session_store.hpp"

namespace velomink::relay::pairing {

std::optional<std::uint64_t> system_unix_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  if (s < 0) return std::nullopt;
  return static_cast<std::uint64_t>(s);
}

base::Result<bool> show_stored_pairing(const std::filesystem::path& project, std::string_view kind,
                                       bool png, cli::i18n::CliLanguage lang,
                                       std::optional<std::uint64_t> now_unix,
                                       const PairingShowSink& sink) {
  using cli::i18n::pick;
  // No session log is open here: an ignored file is reported on standard error as well.
  const auto warn = [](std::string_view message) {
    logging::log_warn(message);
    // The print result is dropped on purpose: a failed warning must not stop the load.
    [[maybe_unused]] auto printed = cli::stdio::print_err(
        logging::format_log_line(logging::local_timestamp(), "WARN", message) + "\n");
  };
  auto stored =
      VM_TRY(pairing_store::load_session(pairing_store::session_file_path(project, kind), warn));
  if (!stored) return false;
  bool fresh = true;
  if (now_unix) {
    // Unsigned subtraction would wrap if the clock was set back: created at 1000 and read at 990
    // gives age 0, so the session stays fresh.
    const std::uint64_t age =
        *now_unix > stored->created_at_unix ? *now_unix - stored->created_at_unix : 0;
    // An age equal to the lifetime already counts as expired.
    fresh = age < pairing_store::kPairingQrPngLifetimeSeconds;
  }
  if (!fresh) {
    // Only a warning: the link and QR code of an expired session are still printed below.
    VM_TRY_VOID(sink.err(
        std::string(pick(lang,
                         "warning: this pairing session has expired and will be regenerated "
                         "on the next `velomink` run",
                         "警告：这个配对会话已过期，将在下次运行 `velomink` 时重新生成")) +
        "\n"));
  }
  const PairingMaterial material = stored->material();
  VM_TRY_VOID(sink.out(pairing_url(material) + "\n"));
  const std::string qr = VM_TRY(render_pairing_qr(material));
  VM_TRY_VOID(sink.out(qr + "\n"));
  // An expired session gets no PNG files, even when they were asked for.
  if (png && fresh) {
    auto path =
        VM_TRY(pairing_store::write_pairing_qr_pngs(project, material, now_unix.value_or(0)));
    VM_TRY_VOID(
        sink.out(fmt::format("{}: {}\n", pick(lang, "pairing QR PNG", "配对二维码 PNG"),
                             base::without_control_characters(cli::store_file::display(path)))));
  }
  return true;
}

base::Result<std::optional<StoredPairingShow>> show_stored_pairing(
    const std::filesystem::path& project, std::string_view kind, bool png,
    cli::i18n::CliLanguage lang, std::optional<std::uint64_t> now_unix) {
  StoredPairingShow show;
  const auto append_to = [](std::string& text) {
    // Holds a reference to the string, so `show` must outlive the sinks.
    return [&text](std::string_view piece) -> base::Status {
      text += piece;
      return {};
    };
  };
  // An error returns from here and discards the text collected so far, unlike with a direct sink.
  const bool found =
      VM_TRY(show_stored_pairing(project, kind, png, lang, now_unix,
                                 PairingShowSink{append_to(show.out), append_to(show.err)}));
  if (!found) return std::optional<StoredPairingShow>();
  return std::optional<StoredPairingShow>(std::move(show));
}

}  // namespace velomink::relay::pairing
