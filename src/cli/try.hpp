#pragma once
// VM_TRY is a statement expression; __extension__ marks it as intended, so it stays quiet
// under -Wpedantic.

#include "base/error.hpp"

#define CLI_TRY(expr) (__extension__ VM_TRY(expr))
