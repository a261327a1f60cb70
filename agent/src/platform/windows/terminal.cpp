#ifdef _WIN32
#include "platform/terminal.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <exception>
#include <string>

#include "platform/alternate_screen.hpp"
#include "platform/windows/console_keys.hpp"
#include "platform/windows/wide_text.hpp"

namespace velmora::platform {
namespace {

std::atomic<bool> raw_on{false};
DWORD saved_input_mode = 0;
DWORD saved_output_mode = 0;

HANDLE input_handle() { return ::GetStdHandle(STD_INPUT_HANDLE); }
HANDLE output_handle() { return ::GetStdHandle(STD_OUTPUT_HANDLE); }

std::terminate_handler previous_terminate = nullptr;

void emergency_restore() {
  if (take_alternate_screen()) {
    DWORD written = 0;
    ::WriteFile(output_handle(), EMERGENCY_RESET, sizeof EMERGENCY_RESET - 1, &written, nullptr);
  }
  if (raw_on.exchange(false)) {
    ::SetConsoleMode(input_handle(), saved_input_mode);
    ::SetConsoleMode(output_handle(), saved_output_mode);
  }
}

void on_terminate() {
  emergency_restore();
  if (previous_terminate) previous_terminate();
  std::abort();
}

// Ctrl+C as the key record the console gives with processed input off.
bool put_back_ctrl_c() {
  INPUT_RECORD record{};
  record.EventType = KEY_EVENT;
  record.Event.KeyEvent.bKeyDown = TRUE;
  record.Event.KeyEvent.wRepeatCount = 1;
  record.Event.KeyEvent.wVirtualKeyCode = 'C';
  record.Event.KeyEvent.uChar.UnicodeChar = 0x03;
  record.Event.KeyEvent.dwControlKeyState = LEFT_CTRL_PRESSED;
  DWORD written = 0;
  return ::WriteConsoleInputW(input_handle(), &record, 1, &written) && written == 1;
}

// Ctrl+Break, a log-off or the window closing end the process: the console (which may outlive it,
// as the console of the shell that started it) first gets back its mode. Ctrl+C is a key here;
// a console that signals it anyway (Wine's does) gets it back as that key, so that the interface
// ends as on its own Ctrl+C, restoring the screen.
BOOL WINAPI restore_on_console_event(DWORD event) {
  if (event == CTRL_C_EVENT && raw_on.load() && put_back_ctrl_c()) return TRUE;
  emergency_restore();
  return FALSE;  // the process's own handling (the end of the program) follows
}

}  // namespace

Result<void> enter_raw_mode() {
  if (raw_on.load()) return {};
  if (!::GetConsoleMode(input_handle(), &saved_input_mode)) return fail(last_windows_error("cannot read the console input mode"));
  if (!::GetConsoleMode(output_handle(), &saved_output_mode)) return fail(last_windows_error("cannot read the console output mode"));
  // Key and size records only: no echo, no line editing, and Ctrl+C as a key because processed
  // input is off. Quick-edit selection stays as the user set it.
  const DWORD input = ENABLE_WINDOW_INPUT | (saved_input_mode & (ENABLE_EXTENDED_FLAGS | ENABLE_QUICK_EDIT_MODE));
  if (!::SetConsoleMode(input_handle(), input)) return fail(last_windows_error("cannot switch the console to raw mode"));
  const DWORD output = saved_output_mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING | ENABLE_PROCESSED_OUTPUT;
  if (!::SetConsoleMode(output_handle(), output)) {
    ::SetConsoleMode(input_handle(), saved_input_mode);
    return fail(last_windows_error("cannot enable control sequences on the console"));
  }
  raw_on.store(true);
  return {};
}

Result<void> leave_raw_mode() {
  if (!raw_on.load()) return {};
  const bool in_ok = ::SetConsoleMode(input_handle(), saved_input_mode) != 0;
  const bool out_ok = ::SetConsoleMode(output_handle(), saved_output_mode) != 0;
  raw_on.store(false);
  if (!in_ok || !out_ok) return fail(last_windows_error("cannot restore the console mode"));
  return {};
}

Result<void> write_output(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = bytes.size() > 1u << 20 ? 1u << 20 : static_cast<DWORD>(bytes.size());
    if (!::WriteFile(output_handle(), bytes.data(), chunk, &written, nullptr)) return fail(last_windows_error("cannot write to the console"));
    bytes.remove_prefix(written);
  }
  return {};
}

Result<TerminalSize> terminal_size() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!::GetConsoleScreenBufferInfo(output_handle(), &info)) return fail(last_windows_error("cannot read the console size"));
  return TerminalSize{static_cast<std::uint16_t>(info.srWindow.Right - info.srWindow.Left + 1),
                      static_cast<std::uint16_t>(info.srWindow.Bottom - info.srWindow.Top + 1)};
}

Result<std::size_t> read_input(std::span<char> buffer, std::chrono::milliseconds timeout) {
  // Bytes of keys that did not fit the caller's buffer last time; one reader thread only.
  static std::string held;
  static ConsoleKeyTranslator translator;
  HANDLE in = input_handle();
  if (held.empty()) {
    const DWORD waited = ::WaitForSingleObject(in, static_cast<DWORD>(timeout.count()));
    if (waited == WAIT_TIMEOUT) return std::size_t{0};
    if (waited != WAIT_OBJECT_0) return fail(last_windows_error("cannot wait for console input"));
    // Everything waiting now. A size record gives no bytes: the caller looks at the size after
    // every read. Mouse, focus and menu records are skipped.
    INPUT_RECORD records[64];
    DWORD count = 0;
    if (!::ReadConsoleInputW(in, records, static_cast<DWORD>(std::size(records)), &count)) {
      return fail(last_windows_error("cannot read console input"));
    }
    for (DWORD i = 0; i < count; ++i) {
      if (records[i].EventType == KEY_EVENT) held += translator.bytes(records[i].Event.KeyEvent);
    }
  }
  const std::size_t n = std::min(held.size(), buffer.size());
  std::copy_n(held.data(), n, buffer.data());
  held.erase(0, n);
  return n;
}

void restore_terminal_on_abnormal_end() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  previous_terminate = std::set_terminate(on_terminate);
  ::SetConsoleCtrlHandler(restore_on_console_event, TRUE);
}

}  // namespace velmora::platform
#endif
