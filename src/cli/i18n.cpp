/*
 * Chooses the language from the locale variables through a lookup that the caller can replace.
 */
#include "cli/i18n.hpp"

#include <cstdlib>
#include "base/utf8.hpp"

namespace velomink::cli::i18n {

CliLanguage language_from_env(const EnvLookup& lookup) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = lookup(name);
    // An unusable value passes the choice on, so an empty LC_ALL defers to LC_MESSAGES; a usable
    // "C" ends the search with English.
    if (!value || value->empty() || !base::is_valid_utf8(*value)) continue;
    const std::string& v = *value;
    bool zh = v.size() >= 2 && (v[0] == 'z' || v[0] == 'Z') && (v[1] == 'h' || v[1] == 'H');
    return zh ? CliLanguage::Chinese : CliLanguage::English;
  }
  return CliLanguage::English;
}

CliLanguage from_system_locale() {
  return language_from_env([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace velomink::cli::i18n
