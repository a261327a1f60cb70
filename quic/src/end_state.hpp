// How a connection ended, once it has: set once on the strand, read from any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "velmora/base/error.hpp"

namespace velmora::quic::detail {

class EndState {
 public:
  bool ended() const { return ended_.load(std::memory_order_acquire); }

  // The error that ended the connection; nothing before the end.
  std::optional<Error> error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

  // Ends with `error`: false (and nothing changes) when it had ended already.
  bool end(Error error) {
    std::lock_guard lock(mutex_);
    if (error_) {
      return false;
    }
    error_ = std::move(error);
    ended_.store(true, std::memory_order_release);
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Error> error_;
  std::atomic<bool> ended_{false};
};

}  // namespace velmora::quic::detail
