#pragma once
#include <string>

#include "termplane/screen.hpp"

namespace velomink::termplane {

// Checks the model's invariants (README.md); returns the first violation found, or an empty
// string when the screen is sound. For tests and fuzzing: it reads every cell.
std::string check_invariants(const Screen& screen);

}  // namespace velomink::termplane
