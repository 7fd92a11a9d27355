#pragma once
// Results of keyed workspace requests, so that a request the app repeats after it has finished
// is answered without running again. An entry is found by the idempotency key together with a
// digest of the encoded operation: a key reused for another operation does not get the other
// operation's answer. Entries live 600 s; at most 256 keys are kept, the oldest going first.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/bytes.hpp"
#include "protocol/workspace/response.hpp"

namespace velomink::workspace {

class IdempotencyCache {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kLifetime{600};
  static constexpr std::size_t kMaxKeys = 256;

  // What identifies a stored result: the key and the operation's encoded bytes, digested.
  struct Key {
    std::string key;
    std::uint64_t digest = 0;  // 64-bit FNV-1a of the encoded operation
    std::uint64_t length = 0;  // the encoded operation's length
    bool operator==(const Key&) const = default;
  };
  static Key make_key(std::string key, base::ByteView encoded_operation);

  IdempotencyCache();

  // Sweeps entries 600 s old or older, then answers the stored result for `key`, if any.
  std::optional<protocol::WorkspaceResult> lookup(const Key& key, Instant now);
  // Stores (or replaces) the result; the key keeps its first place in the order.
  void store(const Key& key, Instant now, const protocol::WorkspaceResult& result);

 private:
  struct Hash {
    std::uint64_t seed;
    std::size_t operator()(const Key& k) const;
  };
  struct Entry {
    Instant stored;
    protocol::WorkspaceResult result;
  };

  std::mutex entries_mutex_;
  std::unordered_map<Key, Entry, Hash> entries_;
  std::mutex order_mutex_;
  std::deque<Key> order_;
};

}  // namespace velomink::workspace
