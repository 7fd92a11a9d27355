// The parser's feed: parser actions go through a performer built for the call. It sits beside
// the performer so that the screen model, one folder up, never includes perform/.

#include "termplane/parser.hpp"

#include "termplane/perform/performer.hpp"

namespace velomink::termplane {

void Parser::process(std::span<const std::uint8_t> bytes) {
  perform::Performer performer(screen_, callbacks_);
  vt_.feed(bytes, performer);
}

}  // namespace velomink::termplane
