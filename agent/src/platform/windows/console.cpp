#ifdef _WIN32
#include "platform/console.hpp"

#include <windows.h>

namespace velmora::platform {
namespace {

bool is_console(DWORD which) {
  HANDLE handle = ::GetStdHandle(which);
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && handle != nullptr && ::GetConsoleMode(handle, &mode) != 0;
}

}  // namespace

bool stdin_is_terminal() { return is_console(STD_INPUT_HANDLE); }
bool stdout_is_terminal() { return is_console(STD_OUTPUT_HANDLE); }

// Older consoles show the sequences as text unless virtual-terminal processing is switched on for
// the console's output device; without that, colour stays off.
bool enable_console_control_sequences() {
  HANDLE out = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  bool ok = ::GetConsoleMode(out, &mode) != 0;
  if (ok && (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0) {
    ok = ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  }
  ::CloseHandle(out);
  return ok;
}

}  // namespace velmora::platform
#endif
