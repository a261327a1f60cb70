#ifndef _WIN32
#include "platform/console.hpp"

#include <unistd.h>

namespace velmora::platform {

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }
bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

// Terminals on POSIX systems understand the sequences as they are.
bool enable_console_control_sequences() { return true; }

}  // namespace velmora::platform
#endif
