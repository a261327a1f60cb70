// A relay's copy buffer, whose size may change with the traffic: what it held is not kept across
// a change of size, and nothing is cleared, since every read overwrites what it gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace velmora::agent::relay_detail {

class CopyBuffer {
 public:
  explicit CopyBuffer(std::size_t size) { resize(size); }

  std::uint8_t* data() { return bytes_.get(); }
  std::size_t size() const { return size_; }

  // A buffer of `size` bytes; allocates only when the size changes.
  void resize(std::size_t size) {
    if (size == size_) return;
    bytes_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    size_ = size;
  }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

}  // namespace velmora::agent::relay_detail
