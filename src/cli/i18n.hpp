#pragma once
// The user's language: English or Chinese, chosen from the locale variables. It selects texts
// only; options, limits and files are the same in both. Error messages stay English.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velomink::cli::i18n {

enum class CliLanguage { English, Chinese };

// Looks up one environment variable; nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The first of LC_ALL, LC_MESSAGES and LANG that is set, valid UTF-8 and not empty decides:
// Chinese when it starts with "zh" in any ASCII case, else English. English when none does.
CliLanguage language_from_env(const EnvLookup& lookup);
CliLanguage from_system_locale();

// The text of the language.
inline std::string_view pick(CliLanguage lang, std::string_view english, std::string_view chinese) {
  return lang == CliLanguage::Chinese ? chinese : english;
}

}  // namespace velomink::cli::i18n
