#pragma once
// The pieces the terminal-core benchmarks share: the corpora at a screen size, and one pass of
// the mirror over a corpus the way the relay session's output task drives it.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "protocol/plain_msg.hpp"
#include "terminal_core/core.hpp"
#include "terminal_core_corpus.hpp"

namespace velomink::bench {

struct NamedCorpus {
  const char* name;
  std::string data;
};

// The four corpora; only the redraws depend on the screen size.
inline std::vector<NamedCorpus> terminal_corpora(std::size_t bytes, std::uint16_t cols,
                                                 std::uint16_t rows) {
  std::vector<NamedCorpus> out;
  out.push_back({"plain lines", corpus::plain_lines(bytes)});
  out.push_back({"ls -l colours", corpus::ls_lines(bytes)});
  out.push_back({"run-dense SGR", corpus::run_dense_lines(bytes)});
  out.push_back({"full redraws", corpus::redraws(bytes, cols, rows)});
  return out;
}

template <class Feed>
void feed_chunks(const std::string& data, std::size_t chunk, Feed&& feed) {
  for (std::size_t pos = 0; pos < data.size(); pos += chunk) {
    const std::size_t n = std::min(chunk, data.size() - pos);
    feed(reinterpret_cast<const std::uint8_t*>(data.data()) + pos, n);
  }
}

// One pass of the mirror: each feed's batch serialized message by message into `buf`, handed
// to `on_message`, then acknowledged as the app does after rendering. The app lists
// incremental attributes. `on_feed` runs before each feed with its index.
template <class OnMessage, class OnFeed>
void run_mirror(const std::string& data, std::uint16_t cols, std::uint16_t rows, std::size_t chunk,
                OnMessage&& on_message, OnFeed&& on_feed) {
  namespace tc = velomink::terminal_core;
  namespace protocol = velomink::protocol;
  tc::TerminalCore core(tc::TerminalCoreConfig{"bnch", 4096, cols, rows});
  core.incremental_attrs->store(true);
  base::Bytes buf;
  std::size_t index = 0;
  feed_chunks(data, chunk, [&](const std::uint8_t* p, std::size_t n) {
    on_feed(index++);
    auto batch = core.feed_vt_bytes_transport_batch({p, n});
    if (!batch) {
      std::fprintf(stderr, "feed failed: %s\n", batch.error().message.c_str());
      std::abort();
    }
    for (const protocol::PlainMsg& m : std::move(*batch).into_messages()) {
      buf.clear();
      protocol::msgpack::VecWriter w{protocol::msgpack::VecSink(buf)};
      protocol::serialize(w, m);
      on_message(std::span<const std::uint8_t>(buf));
    }
    core.ack_render(protocol::RenderAckV2{"bnch", core.snapshot_id(), core.state_seq()});
  });
  if (core.cursor().row > rows) std::abort();  // keeps the pass from being optimised away
}

}  // namespace velomink::bench
