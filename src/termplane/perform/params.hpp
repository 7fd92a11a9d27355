#pragma once
// Reading CSI parameters the way the sequences define their defaults.

#include <cstdint>
#include <utility>

#include "vt/params.hpp"

namespace velomink::termplane::perform {

// First value of the first group; `def` when there is none or it is 0.
std::uint16_t canonicalize_params_1(const vt::Params& params, std::uint16_t def);
// First values of the first two groups, each `def1` / `def2` when missing or 0.
std::pair<std::uint16_t, std::uint16_t> canonicalize_params_2(const vt::Params& params,
                                                              std::uint16_t def1,
                                                              std::uint16_t def2);
// DECSTBM (top, bottom), 1-based: top at least 1, bottom `rows` when missing or 0.
std::pair<std::uint16_t, std::uint16_t> canonicalize_params_decstbm(const vt::Params& params,
                                                                    std::uint16_t rows);

}  // namespace velomink::termplane::perform
