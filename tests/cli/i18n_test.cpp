/*
 * Checks how the interface language, English or Chinese, is picked from locale variables. The
 * table goes through a lookup over a map and so does not depend on the machine; a second test
 * reads the real process environment.
 */
#include "cli/i18n.hpp"

#include <gtest/gtest.h>

#include <map>

#include "test_support.hpp"

namespace velomink::cli::i18n {
namespace {

TEST(Language, DetectedFromTheFirstUsableLocaleVariable) {
  using Env = std::map<std::string, std::string>;
  // The first variable that is neither empty nor invalid UTF-8 decides alone: LC_ALL "C" gives
  // English despite a Chinese LANG. A leading "zh" in upper or lower case means Chinese; "z" is
  // not enough.
  struct Case {
    Env env;
    CliLanguage expected;
  } cases[] = {
      {{}, CliLanguage::English},
      {{{"LC_MESSAGES", ""}, {"LANG", "zh_CN.UTF-8"}}, CliLanguage::Chinese},
      {{{"LC_ALL", "C"}, {"LANG", "zh_CN.UTF-8"}}, CliLanguage::English},
      {{{"LC_ALL", "zh_TW"}, {"LANG", "en_US.UTF-8"}}, CliLanguage::Chinese},
      {{{"LC_MESSAGES", "zh_HK.UTF-8"}, {"LANG", "en_US.UTF-8"}}, CliLanguage::Chinese},
      {{{"LANG", "ZH_TW"}}, CliLanguage::Chinese},
      {{{"LANG", "Zh"}}, CliLanguage::Chinese},
      {{{"LANG", "zh"}}, CliLanguage::Chinese},
      {{{"LANG", "z"}}, CliLanguage::English},
      {{{"LANG", "en_US.UTF-8"}}, CliLanguage::English},
      {{{"LC_ALL", "\xff\xfe"}, {"LANG", "zh_CN.UTF-8"}}, CliLanguage::Chinese},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", ""}}, CliLanguage::English},
  };
  for (const auto& c : cases) {
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(language_from_env(lookup), c.expected);
  }
}

TEST(Language, SystemLocaleReadsTheProcessEnvironment) {
  testing::ScopedEnv env;
  // LC_ALL and LC_MESSAGES are unset because a value from the machine would outrank LANG.
  env.set("LC_ALL", std::nullopt).set("LC_MESSAGES", std::nullopt).set("LANG", "zh_CN.UTF-8");
  EXPECT_EQ(from_system_locale(), CliLanguage::Chinese);
  env.set("LC_ALL", "C");
  EXPECT_EQ(from_system_locale(), CliLanguage::English);
}

}  // namespace
}  // namespace velomink::cli::i18n
