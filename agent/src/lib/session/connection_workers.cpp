#include "lib/session/connection_workers.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "velmora/base/as_value.hpp"

namespace velmora::agent {

void ConnectionWorkers::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  tasks_.push_back(TaskHandle<void>::start(new_relay_strand(executor), std::move(task)));
}

void ConnectionWorkers::cancel() {
  for (const auto& task : tasks_) task.cancel();
}

asio::awaitable<void> ConnectionWorkers::wait() const { return wait_all(tasks_); }

asio::awaitable<void> ConnectionWorkers::stop(std::chrono::milliseconds grace) {
  using namespace asio::experimental::awaitable_operators;
  cancel();
  asio::steady_timer timer(co_await asio::this_coro::executor, grace);
  auto ended = wait();
  auto waiting = timer.async_wait(as_value);
  (void)co_await (std::move(ended) || std::move(waiting));
}

}  // namespace velmora::agent
