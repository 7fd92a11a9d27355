/*
 * Runs each chunk of bytes through the long-lived parser into a performer built for that call.
 */
#include "termplane/parser.hpp"

#include "termplane/perform/performer.hpp"

namespace velomink::termplane {

void Parser::process(std::span<const std::uint8_t> bytes) {
  perform::Performer performer(screen_, callbacks_);
  vt_.feed(bytes, performer);
}

}  // namespace velomink::termplane
