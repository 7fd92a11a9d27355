/*
 * Turns raw CSI parameters into the values handlers use, replacing a missing or zero one with the
 * caller's default. Upper limits are not applied here, so callers receive large values unchanged.
 */
#include "termplane/perform/params.hpp"

namespace velomink::termplane::perform {
namespace {
std::uint16_t or_default(std::uint16_t v, std::uint16_t def) {
  return v == 0 ? def : v;
}
}  // namespace

std::uint16_t canonicalize_params_1(const vt::Params& params, std::uint16_t def) {
  return or_default(params.first(0), def);
}

std::pair<std::uint16_t, std::uint16_t> canonicalize_params_2(const vt::Params& params,
                                                              std::uint16_t def1,
                                                              std::uint16_t def2) {
  return {or_default(params.first(0), def1), or_default(params.first(1), def2)};
}

// With 24 rows, parameters 0;10 give 1 and 10, while 5 alone gives 5 and 24.
std::pair<std::uint16_t, std::uint16_t> canonicalize_params_decstbm(const vt::Params& params,
                                                                    std::uint16_t rows) {
  return {or_default(params.first(0), 1), or_default(params.first(1), rows)};
}

}  // namespace velomink::termplane::perform
