#include "tui/background_task.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <exception>
#include <string>
#include <system_error>

#include "velmora/base/log.hpp"

namespace velmora::agent::tui {

struct BackgroundTask::Shared {
  explicit Shared(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  std::atomic<bool> running{true};
};

BackgroundTask BackgroundTask::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string_view name) {
  auto shared = std::make_shared<Shared>(asio::make_strand(executor));
  auto done = [shared, name = std::string(name)](std::exception_ptr thrown) {
    shared->running.store(false);
    if (!thrown) return;
    try {
      std::rethrow_exception(thrown);
    } catch (const std::system_error& e) {
      // An abort surfaces as a cancelled operation: the normal way for these tasks to end.
      if (e.code() == asio::error::operation_aborted) return;
      log::debug(log::targets::tui, "background task failed", {{"task", name}, {"error", e.what()}});
    } catch (const std::exception& e) {
      log::debug(log::targets::tui, "background task failed", {{"task", name}, {"error", e.what()}});
    } catch (...) {
      log::debug(log::targets::tui, "background task failed", {{"task", name}});
    }
  };
  auto bound = asio::bind_cancellation_slot(shared->signal.slot(), std::move(done));
  asio::co_spawn(shared->strand, std::move(task), std::move(bound));
  return BackgroundTask(std::move(shared));
}

void BackgroundTask::abort() {
  // The signal belongs to the task's strand: emitting it anywhere else races with the task.
  asio::post(shared_->strand, [shared = shared_] { shared->signal.emit(asio::cancellation_type::terminal); });
}

bool BackgroundTask::running() const { return shared_->running.load(); }

}  // namespace velmora::agent::tui
