// The end of the io_context an endpoint runs on. An operation parked in a connection holds the
// coroutine that waits for it, and that coroutine holds the connection's handles: nothing ends
// the cycle once no thread runs the context, and the connection and its endpoint (the socket)
// would outlive it. This service of the context knows the live endpoints and connections, and its
// shutdown (when the context is destroyed) drops what they park, which ends the cycles.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace velmora::quic::detail {

class ShutdownRegistry final : public asio::execution_context::service {
 public:
  // What holds parked operations: it moves them (and whatever else it keeps alive that may hold it)
  // into `out`, which is released once every part has given up its own.
  class Parker {
   public:
    virtual void take_parked(std::vector<std::shared_ptr<void>>& out) = 0;

   protected:
    ~Parker() = default;
  };

  static asio::execution_context::id id;

  explicit ShutdownRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}
  // The registry of the context `executor` runs on (made on first use).
  static ShutdownRegistry& of(const asio::any_io_executor& executor);

  // Any thread.
  void add(std::weak_ptr<Parker> parker);

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::vector<std::weak_ptr<Parker>> live_;
  std::size_t pruned_at_ = 0;  // live_.size() after the last pruning of ended ones
};

}  // namespace velmora::quic::detail
