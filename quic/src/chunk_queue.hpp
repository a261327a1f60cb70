// A byte FIFO made of fixed-size chunks drawn from a per-connection pool.
//
// Stream data lives here twice: bytes received and not yet read by the application, and bytes
// written by the application and not yet acknowledged by the peer. ngtcp2 keeps pointers into the
// send side until the bytes are acknowledged, so a chunk never moves once written; whole chunks go
// back to the pool as soon as the front of the queue passes them. Only the connection's strand
// touches a queue or its pool.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace velmora::quic::detail {

inline constexpr std::size_t CHUNK_SIZE = 16 * 1024;

struct Chunk {
  std::array<std::uint8_t, CHUNK_SIZE> bytes;
};

// Recycles chunks so that steady traffic allocates nothing; keeps at most `max_idle` spare chunks.
class ChunkPool {
 public:
  explicit ChunkPool(std::size_t max_idle = 256) : max_idle_(max_idle) {}
  std::unique_ptr<Chunk> take();
  void give(std::unique_ptr<Chunk> chunk);
  std::size_t idle() const { return idle_.size(); }
  // Chunks handed out and not yet given back; read from any thread.
  std::size_t in_use() const { return in_use_.load(std::memory_order_relaxed); }

 private:
  std::size_t max_idle_;
  std::atomic<std::size_t> in_use_{0};
  std::vector<std::unique_ptr<Chunk>> idle_;
};

// Bytes addressed by absolute stream offsets: [begin(), end()).
class ChunkQueue {
 public:
  explicit ChunkQueue(ChunkPool& pool) : pool_(&pool) {}
  ~ChunkQueue() { clear(); }
  ChunkQueue(const ChunkQueue&) = delete;
  ChunkQueue& operator=(const ChunkQueue&) = delete;

  std::uint64_t begin() const { return begin_; }
  std::uint64_t end() const { return end_; }
  std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }
  bool empty() const { return begin_ == end_; }

  // Copies `data` to the end.
  void append(std::span<const std::uint8_t> data);
  // Copies up to out.size() bytes from the front into `out` and drops them; gives the count.
  std::size_t read(std::span<std::uint8_t> out);
  // Drops every byte before `offset` (clamped to end()).
  void consume_to(std::uint64_t offset);
  // Fills `out` with views of the bytes from `offset` to the end, at most out.size() pieces;
  // gives the number of pieces. The views stay valid until the bytes are consumed.
  template <class Vec>
  std::size_t view_from(std::uint64_t offset, std::span<Vec> out) const;
  // Returns every chunk to the pool.
  void clear();

 private:
  ChunkPool* pool_;
  std::deque<std::unique_ptr<Chunk>> chunks_;
  std::uint64_t base_ = 0;  // offset of chunks_.front()->bytes[0]
  std::uint64_t begin_ = 0;
  std::uint64_t end_ = 0;
};

template <class Vec>
std::size_t ChunkQueue::view_from(std::uint64_t offset, std::span<Vec> out) const {
  std::size_t n = 0;
  if (offset < begin_) {
    offset = begin_;
  }
  while (offset < end_ && n < out.size()) {
    const std::size_t index = static_cast<std::size_t>((offset - base_) / CHUNK_SIZE);
    const std::size_t within = static_cast<std::size_t>((offset - base_) % CHUNK_SIZE);
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK_SIZE - within, end_ - offset));
    out[n].base = const_cast<std::uint8_t*>(chunks_[index]->bytes.data() + within);
    out[n].len = len;
    ++n;
    offset += len;
  }
  return n;
}

}  // namespace velmora::quic::detail
