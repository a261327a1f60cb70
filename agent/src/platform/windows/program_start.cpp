#ifdef _WIN32
#include "platform/program_start.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "platform/windows/wide_text.hpp"

namespace velmora::platform {
namespace {

UINT saved_output_code_page = 0;
UINT saved_input_code_page = 0;

void restore_code_pages() {
  if (saved_output_code_page != 0) ::SetConsoleOutputCP(saved_output_code_page);
  if (saved_input_code_page != 0) ::SetConsoleCP(saved_input_code_page);
}

// How long the handler keeps the process alive after a close for the clean end to finish; Windows
// ends the process itself some seconds after the window has gone.
constexpr DWORD CLOSE_GRACE_MS = 4000;

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
    case CTRL_BREAK_EVENT:
      // The C runtime's signal handling sees only Ctrl+C and Ctrl+Break; the others become the
      // termination request that `run` watches. Without a handler for it the process just exits.
      std::raise(SIGTERM);
      if (event == CTRL_BREAK_EVENT) return TRUE;
      // Returning would let Windows end the process at once: give the program the time to close
      // its connection. Its exit ends this thread too.
      ::Sleep(CLOSE_GRACE_MS);
      return TRUE;
    default:
      return FALSE;  // Ctrl+C: the C runtime's handler (SIGINT), or the default end
  }
}

}  // namespace

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(utf8_from_wide(wide[i]));
  ::LocalFree(wide);
  return args;
}

void prepare_process() {
  // Texts are written byte for byte: the same bytes on every system, and nothing breaks a
  // multi-byte character or a control sequence apart.
  (void)_setmode(_fileno(stdout), _O_BINARY);
  (void)_setmode(_fileno(stderr), _O_BINARY);
  // Without a console (output to a pipe, say) the code pages are 0 and nothing needs them.
  if (::GetConsoleOutputCP() != 0) {
    saved_output_code_page = ::GetConsoleOutputCP();
    saved_input_code_page = ::GetConsoleCP();
    if (saved_output_code_page != CP_UTF8) ::SetConsoleOutputCP(CP_UTF8);
    if (saved_input_code_page != CP_UTF8) ::SetConsoleCP(CP_UTF8);
    std::atexit(restore_code_pages);
  }
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace velmora::platform
#endif
