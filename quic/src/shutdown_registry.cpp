#include "shutdown_registry.hpp"

#include <asio/execution/context.hpp>
#include <asio/query.hpp>

#include <utility>

namespace velmora::quic::detail {

asio::execution_context::id ShutdownRegistry::id;

ShutdownRegistry& ShutdownRegistry::of(const asio::any_io_executor& executor) {
  return asio::use_service<ShutdownRegistry>(asio::query(executor, asio::execution::context));
}

void ShutdownRegistry::add(std::weak_ptr<Parker> parker) {
  std::lock_guard lock(mutex_);
  if (live_.size() >= 2 * pruned_at_ + 16) {
    std::erase_if(live_, [](const auto& weak) { return weak.expired(); });
    pruned_at_ = live_.size();
  }
  live_.push_back(std::move(parker));
}

void ShutdownRegistry::shutdown() {
  // No thread runs the context any more. Releasing what was parked may end coroutines whose
  // handles post their last steps; those are dropped by the context's own shutdown that follows.
  for (;;) {
    std::vector<std::weak_ptr<Parker>> live;
    {
      std::lock_guard lock(mutex_);
      live.swap(live_);
      pruned_at_ = 0;
    }
    if (live.empty()) {
      return;
    }
    std::vector<std::shared_ptr<void>> parked;
    for (const auto& weak : live) {
      if (auto parker = weak.lock()) {
        parker->take_parked(parked);
        parked.push_back(std::move(parker));
      }
    }
    parked.clear();
  }
}

}  // namespace velmora::quic::detail
