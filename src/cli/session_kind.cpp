/*
 * Gives a built-in kind the rules of its command, any other the defaults.
 */
#include "cli/session_kind.hpp"

#include "cli/args.hpp"

namespace velomink::cli {

SessionKindRules session_kind_rules(std::string_view kind) {
  if (const args::BuiltinCommand* row = args::find_builtin_kind(kind)) return row->rules;
  return SessionKindRules{};
}

}  // namespace velomink::cli
