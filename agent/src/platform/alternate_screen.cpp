/*
 * Switches the terminal to the alternate screen and back, with one atomic flag ensuring that a
 * single caller undoes each switch.
 */
#include "platform/alternate_screen.hpp"

#include <atomic>
#include <string_view>

#include "platform/terminal.hpp"

namespace velmora::platform {
namespace {

constexpr std::string_view ENTER_ALTERNATE = "\x1b[?1049h";
constexpr std::string_view LEAVE_ALTERNATE = "\x1b[?1049l";

std::atomic<bool> alternate_on{false};
// A lock-based atomic could deadlock a signal handler that interrupted the lock's holder.
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace

Result<void> enter_alternate_screen() {
  if (auto written = write_output(ENTER_ALTERNATE); !written) return written;
  // Set only after a successful write, so a failed entry leaves nothing to undo.
  alternate_on.store(true);
  return {};
}

Result<void> leave_alternate_screen() {
  if (!alternate_on.exchange(false)) return {};
  return write_output(LEAVE_ALTERNATE);
}

bool take_alternate_screen() { return alternate_on.exchange(false); }

}  // namespace velmora::platform
