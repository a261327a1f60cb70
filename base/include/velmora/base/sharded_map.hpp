// A concurrent hash map split into shards, each behind its own reader-writer lock, so that lookups
// from many relay tasks and the occasional update by the session rarely meet on the same lock.
//
// Every operation locks one shard at a time and never holds a lock when it returns; values are
// copied out, never referenced. Callbacks run under a shard's lock: they must not wait, and must
// not call back into the same map.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora {

template <class Key, class Value, class Hash = std::hash<Key>>
class ShardedMap {
 public:
  // Four shards per hardware thread, rounded up to a power of two and at least 2.
  static std::size_t default_shard_count() {
    std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
    return std::bit_ceil(std::max<std::size_t>(2, threads * 4));
  }

  // `shard_count` is rounded up to a power of two, at least 2.
  explicit ShardedMap(std::size_t shard_count = default_shard_count())
      : shards_(std::bit_ceil(std::max<std::size_t>(2, shard_count))),
        shift_(64 - std::countr_zero(shards_.size())) {}

  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  std::size_t shard_count() const { return shards_.size(); }

  // A copy of the value under `key`, if any.
  std::optional<Value> get(const Key& key) const {
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end()) return std::nullopt;
    return it->second;
  }

  bool contains(const Key& key) const {
    const Shard& shard = shard_for(key);
    std::shared_lock lock(shard.mutex);
    return shard.entries.contains(key);
  }

  // Stores `value` under `key`, replacing any earlier value. True when the key was new.
  bool insert_or_assign(const Key& key, Value value) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    return shard.entries.insert_or_assign(key, std::move(value)).second;
  }

  // Removes the entry under `key`. True when there was one.
  bool erase(const Key& key) {
    Shard& shard = shard_for(key);
    std::unique_lock lock(shard.mutex);
    return shard.entries.erase(key) != 0;
  }

  // Removes every entry for which `keep(key, value)` is false, shard by shard, each under its write
  // lock. Readers see each shard either before or after its sweep.
  template <class Predicate>
  void retain(Predicate keep) {
    for (Shard& shard : shards_) {
      std::unique_lock lock(shard.mutex);
      std::erase_if(shard.entries, [&](const auto& entry) { return !keep(entry.first, entry.second); });
    }
  }

  // Calls `visit(key, value)` for every entry, shard by shard under the shard's read lock.
  template <class Visitor>
  void for_each(Visitor visit) const {
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      for (const auto& [key, value] : shard.entries) visit(key, value);
    }
  }

  // Copies of all entries, in no particular order. Consistent per shard, not across shards.
  std::vector<std::pair<Key, Value>> snapshot() const {
    std::vector<std::pair<Key, Value>> out;
    for_each([&](const Key& key, const Value& value) { out.emplace_back(key, value); });
    return out;
  }

  // The number of entries, summed shard by shard.
  std::size_t size() const {
    std::size_t total = 0;
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      total += shard.entries.size();
    }
    return total;
  }

  bool empty() const { return size() == 0; }

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<Key, Value, Hash> entries;
  };

  // Small integer keys (tunnel ids) hash to themselves in common standard libraries; the
  // multiplication spreads them over the top bits, which pick the shard, so the buckets inside a
  // shard (chosen from the low bits) stay evenly used.
  std::size_t index_of(const Key& key) const {
    std::uint64_t h = static_cast<std::uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> shift_);
  }
  Shard& shard_for(const Key& key) { return shards_[index_of(key)]; }
  const Shard& shard_for(const Key& key) const { return shards_[index_of(key)]; }

  std::vector<Shard> shards_;
  int shift_;
};

}  // namespace velmora
