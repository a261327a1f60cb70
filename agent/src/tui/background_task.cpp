/*
 * Wraps a task in a coroutine that absorbs its exceptions, then starts that wrapper through the
 * shared task handle, so a failure ends as a debug log entry instead of reaching the handle.
 */
#include "tui/background_task.hpp"

#include <string>

#include "velmora/base/log.hpp"

namespace velmora::agent::tui {

namespace {

constexpr std::string_view BACKGROUND_TASK_FAILED = "background task failed";

// `name` is an owned string because the coroutine may outlive the text behind the caller's view.
asio::awaitable<void> logging_failure(asio::awaitable<void> task, std::string name) {
  std::exception_ptr thrown;
  try {
    co_await std::move(task);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (!thrown || detail::is_cancellation(thrown)) co_return;
  log::debug(log::targets::tui, BACKGROUND_TASK_FAILED,
             {{"task", name}, {"error", format_error_chain(detail::task_exception_error(thrown))}});
}

}  // namespace

BackgroundTask start_background_task(const asio::any_io_executor& executor, asio::awaitable<void> task,
                                     std::string_view name) {
  return BackgroundTask::start(executor, logging_failure(std::move(task), std::string(name)));
}

}  // namespace velmora::agent::tui
