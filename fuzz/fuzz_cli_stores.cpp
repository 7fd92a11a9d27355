// The two JSON files of the configuration directory, read from a file as the program reads
// them. Byte 0 chooses: even `config.json`, odd `recent.json`. A settings file that loads is
// written out and loads again to the same settings; a recent store that loads has unique ids
// and can be listed and looked up.
#include <cstddef>
#include <cstdint>
#include <set>

#include "cli/config.hpp"
#include "cli/recent_store.hpp"
#include "fuzz_input.hpp"

namespace {

using velomink::fuzz::check;
using velomink::fuzz::MemFile;

void config_file(std::string_view text) {
  namespace vc = velomink::cli::config;
  const MemFile file(text);
  const auto config = vc::Config::load(file.path());
  if (!config) {
    check(!config.error().message().empty(), "an error without a message");
    return;
  }
  const auto written = config->to_json_text();
  if (!written) return;
  const MemFile again_file(*written + "\n");
  const auto again = vc::Config::load(again_file.path());
  check(again.has_value(), "written settings do not load");
  check(*again == *config, "written settings load as other settings");
}

void recent_file(std::string_view text) {
  namespace vr = velomink::cli::recent_store;
  const MemFile file(text);
  const auto store = vr::RecentStore::load(file.path());
  if (!store) {
    check(!store.error().message().empty(), "an error without a message");
    return;
  }
  std::set<std::string> ids;
  for (const auto& r : store->records()) check(ids.insert(r.id).second, "an id given twice");
  for (auto lang :
       {velomink::cli::i18n::CliLanguage::English, velomink::cli::i18n::CliLanguage::Chinese})
    (void)vr::format_recent_list_for_language(*store, lang);
  if (!store->records().empty()) {
    (void)store->resolve_target("1");
    (void)store->resolve_target(store->records().back().id);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view text = velomink::fuzz::as_text(data + 1, size - 1);
  if (data[0] % 2 == 0)
    config_file(text);
  else
    recent_file(text);
  return 0;
}
