/*
 * Stores stream bytes in pooled chunks and finds each byte by its distance from base_, the offset
 * of the first chunk's first byte. Appending moves end_ forward, while reading and consuming move
 * begin_; chunks wholly behind begin_ return to the pool. The order base_ <= begin_ <= end_ must
 * hold for the index arithmetic to work.
 */
#include "chunk_queue.hpp"

#include <algorithm>
#include <cstring>

namespace velmora::quic::detail {

std::unique_ptr<Chunk> ChunkPool::take() {
  in_use_.fetch_add(1, std::memory_order_relaxed);
  if (idle_.empty()) {
    // The new chunk is left uninitialised, and a recycled one still holds old bytes; append writes
    // a range before end_ covers it.
    return std::make_unique_for_overwrite<Chunk>();
  }
  auto chunk = std::move(idle_.back());
  idle_.pop_back();
  return chunk;
}

void ChunkPool::give(std::unique_ptr<Chunk> chunk) {
  in_use_.fetch_sub(1, std::memory_order_relaxed);
  // With enough spares already kept, the chunk is freed when the parameter goes out of scope.
  if (idle_.size() < max_idle_) {
    idle_.push_back(std::move(chunk));
  }
}

void ChunkQueue::append(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const std::uint64_t capacity_end = base_ + chunks_.size() * CHUNK_SIZE;
    if (end_ == capacity_end) {
      chunks_.push_back(pool_->take());
      continue;
    }
    const std::size_t index = static_cast<std::size_t>((end_ - base_) / CHUNK_SIZE);
    const std::size_t within = static_cast<std::size_t>((end_ - base_) % CHUNK_SIZE);
    // With base_ 0, end_ 16000 and 1000 bytes to add, 384 fill the first chunk and the next pass
    // puts 616 in a second.
    const std::size_t len = std::min(CHUNK_SIZE - within, data.size());
    std::memcpy(chunks_[index]->bytes.data() + within, data.data(), len);
    end_ += len;
    data = data.subspan(len);
  }
}

std::size_t ChunkQueue::read(std::span<std::uint8_t> out) {
  std::size_t copied = 0;
  while (copied < out.size() && begin_ < end_) {
    const std::size_t within = static_cast<std::size_t>((begin_ - base_) % CHUNK_SIZE);
    const std::size_t index = static_cast<std::size_t>((begin_ - base_) / CHUNK_SIZE);
    const std::size_t len = static_cast<std::size_t>(
        std::min<std::uint64_t>({CHUNK_SIZE - within, end_ - begin_, out.size() - copied}));
    std::memcpy(out.data() + copied, chunks_[index]->bytes.data() + within, len);
    copied += len;
    // This may release the chunk just copied from and move base_, so it must follow the copy, and
    // the positions are recomputed on each pass.
    consume_to(begin_ + len);
  }
  return copied;
}

void ChunkQueue::consume_to(std::uint64_t offset) {
  offset = std::min(offset, end_);
  // Offsets already passed are ignored, so begin_ never moves back.
  if (offset <= begin_) {
    return;
  }
  begin_ = offset;
  if (begin_ == end_) {
    // Nothing left: hand every chunk back and let the next byte start a fresh chunk.
    clear();
    return;
  }
  // With base_ 0 and begin_ 40000, two chunks go back and base_ becomes 32768.
  while (!chunks_.empty() && begin_ >= base_ + CHUNK_SIZE) {
    pool_->give(std::move(chunks_.front()));
    chunks_.pop_front();
    base_ += CHUNK_SIZE;
  }
}

void ChunkQueue::clear() {
  for (auto& chunk : chunks_) {
    pool_->give(std::move(chunk));
  }
  chunks_.clear();
  // Offsets carry on from end_ instead of restarting at 0, so stream positions stay absolute.
  begin_ = end_;
  base_ = end_;
}

}  // namespace velmora::quic::detail
