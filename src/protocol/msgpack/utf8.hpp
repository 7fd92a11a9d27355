#pragma once
// UTF-8 as the decoder needs it: base's validation (with the error position and length the
// decoder reports) and lossy conversion, and the decoder's text for an invalid sequence.

#include <string>

#include "base/utf8.hpp"

namespace velomink::protocol::msgpack {

using base::utf8_lossy;
using base::Utf8Error;
using base::validate_utf8;

// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index
// I".
std::string describe(const Utf8Error& e);

}  // namespace velomink::protocol::msgpack
