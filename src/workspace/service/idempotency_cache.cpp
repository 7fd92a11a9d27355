/*
 * Keeps finished results in a hash map, with a queue of keys beside it that decides which goes
 * first when there are too many. lookup drops expired entries and leaves the queue alone; store
 * updates both, taking the entries lock before the order lock.
 */
#include "workspace/service/idempotency_cache.hpp"

#include <unistd.h>

#include <functional>
#include <random>

namespace velomink::workspace {

namespace {

std::uint64_t fnv1a(base::ByteView bytes, std::uint64_t h = 0xcbf29ce484222325ULL) {
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::uint64_t random_seed() {
  std::uint64_t seed = 0;
  if (::getentropy(&seed, sizeof seed) != 0) seed = std::random_device{}();
  return seed;
}

}  // namespace

IdempotencyCache::Key IdempotencyCache::make_key(std::string key,
                                                 base::ByteView encoded_operation) {
  // Digest and length stand in for the operation's bytes, so a key stays small however large the
  // request was.
  return Key{std::move(key), fnv1a(encoded_operation), encoded_operation.size()};
}

std::size_t IdempotencyCache::Hash::operator()(const Key& k) const {
  // The seed differs per cache and affects bucket choice alone; equality still compares all three
  // fields.
  std::uint64_t h = fnv1a(base::as_bytes(k.key), 0xcbf29ce484222325ULL ^ seed);
  h ^= k.digest + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= k.length + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return static_cast<std::size_t>(h);
}

IdempotencyCache::IdempotencyCache() : entries_(16, Hash{random_seed()}) {}

std::optional<protocol::WorkspaceResult> IdempotencyCache::lookup(const Key& key, Instant now) {
  std::lock_guard lock(entries_mutex_);
  // Swept keys stay in the order queue until they reach its front.
  std::erase_if(entries_, [&](const auto& kv) {
    // The cast drops fractions: an age of 599.9 s counts as 599 and stays.
    return std::chrono::duration_cast<std::chrono::seconds>(now - kv.second.stored) >= kLifetime;
  });
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second.result;
}

void IdempotencyCache::store(const Key& key, Instant now, const protocol::WorkspaceResult& result) {
  // Copies the result before locking, which keeps the locks short.
  Entry entry{now, result};
  std::lock_guard entries_lock(entries_mutex_);
  std::lock_guard order_lock(order_mutex_);
  if (!entries_.contains(key)) order_.push_back(key);
  entries_.insert_or_assign(key, std::move(entry));
  while (order_.size() > kMaxKeys) {
    // Erasing a key that lookup already swept does nothing.
    entries_.erase(order_.front());
    order_.pop_front();
  }
}

}  // namespace velomink::workspace
