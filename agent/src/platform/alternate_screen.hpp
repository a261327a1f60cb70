// The alternate screen's state, shared by the terminal back ends: `enter_alternate_screen` and
// `leave_alternate_screen` (terminal.hpp) keep it, and the restore on an abnormal end takes it.
#pragma once

namespace velmora::platform {

// What an abnormal end writes: leave the alternate screen, reset colours, show the cursor.
inline constexpr char EMERGENCY_RESET[] = "\x1b[0m\x1b[?25h\x1b[?1049l";

// Whether the alternate screen was on, marking it off. Lock-free, so a signal handler may call it.
bool take_alternate_screen();

}  // namespace velmora::platform
