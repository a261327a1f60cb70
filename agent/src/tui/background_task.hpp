// A background task that can be aborted: a coroutine on its own strand with a cancellation signal.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/strand.hpp>

#include <memory>
#include <string_view>

namespace velmora::agent::tui {

class BackgroundTask {
 public:
  // Starts `task` on a new strand of `executor`. An exception escaping it is logged under `name`
  // and swallowed.
  static BackgroundTask spawn(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string_view name);

  // Requests the end of the task, honoured at its next suspension point. Safe from any thread.
  void abort();
  // True until the task has finished.
  bool running() const;

 private:
  struct Shared;
  explicit BackgroundTask(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace velmora::agent::tui
