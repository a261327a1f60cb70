/*
 * Holds the task handles of one connection's workers, so that they can be cancelled and awaited as
 * a group.
 */
#include "session/connection_workers.hpp"

#include "velmora/base/within.hpp"

namespace velmora::agent {

void ConnectionWorkers::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  tasks_.push_back(TaskHandle<void>::start(new_relay_executor(executor), std::move(task)));
}

void ConnectionWorkers::cancel() {
  for (const auto& task : tasks_) task.cancel();
}

asio::awaitable<void> ConnectionWorkers::wait() const { return wait_all(tasks_); }

asio::awaitable<void> ConnectionWorkers::stop(std::chrono::milliseconds grace) {
  // The request must precede the wait, which would otherwise spend the grace on workers nobody had
  // asked to end.
  cancel();
  auto ended = within(wait(), grace);
  (void)co_await std::move(ended);
}

}  // namespace velmora::agent
