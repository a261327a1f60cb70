/*
 * Sorts out the exception that ended a task: one function turns it into an Error to report, the
 * other tells whether it was a cancellation. Both rethrow the pointer to match its type, so it
 * must not be null.
 */
#include "velmora/base/task_handle.hpp"

#include <asio/error.hpp>

#include <system_error>

namespace velmora::detail {

namespace {
constexpr std::string_view TASK_FAILED = "task ended by an exception";
constexpr std::string_view TASK_FAILED_UNKNOWN = "task ended by an exception of unknown type";
}  // namespace

Error task_exception_error(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return Error(e.what()).context(std::string(TASK_FAILED));
  } catch (...) {
    return Error(std::string(TASK_FAILED_UNKNOWN));
  }
}

bool is_cancellation(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::system_error& e) {
    // Equal only when value and category both match, so other system errors count as failures.
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace velmora::detail
