// The relay's health document: read into its four fields or refused, then judged against this
// CLI's version; the verdict always carries a message.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.hpp"
#include "relay/transport/compatibility.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace vc = velomink::relay::compatibility;
  using velomink::fuzz::check;
  const auto health = vc::parse_relay_health(velomink::fuzz::as_text(data, size));
  if (!health) {
    check(!health.error().message().empty(), "an error without a message");
    return 0;
  }
  const auto verdict = vc::evaluate_relay_health(*health, vc::kCliVersion);
  check(!verdict.message.empty(), "a verdict without a message");
  if (verdict.outcome == vc::RelayCompatibilityOutcome::Incompatible) {
    for (auto lang :
         {velomink::cli::i18n::CliLanguage::English, velomink::cli::i18n::CliLanguage::Chinese})
      check(!vc::upgrade_message(verdict, lang).empty(), "an empty upgrade message");
  }
  return 0;
}
