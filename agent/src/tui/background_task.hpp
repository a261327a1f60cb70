// The interface's background tasks (the session, the login, the status watch): task handles on
// strands of their own, whose failure is logged under a name.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <string_view>

#include "velmora/base/task_handle.hpp"

namespace velmora::agent::tui {

using BackgroundTask = TaskHandle<void>;

// Starts `task` on a new strand of `executor`. An exception escaping it is logged under `name` and
// swallowed; a cancellation is the normal way for these tasks to end and is not logged.
BackgroundTask start_background_task(const asio::any_io_executor& executor, asio::awaitable<void> task,
                                     std::string_view name);

}  // namespace velmora::agent::tui
