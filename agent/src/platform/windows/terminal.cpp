#ifdef _WIN32
#include "platform/terminal.hpp"

#include <windows.h>

#include <atomic>
#include <exception>
#include <string>

#include "platform/alternate_screen.hpp"

namespace velmora::platform {
namespace {

std::atomic<bool> raw_on{false};
DWORD saved_input_mode = 0;
DWORD saved_output_mode = 0;

Error last_error(std::string_view what) {
  return Error(std::string(what) + ": Windows error " + std::to_string(::GetLastError()));
}

HANDLE input_handle() { return ::GetStdHandle(STD_INPUT_HANDLE); }
HANDLE output_handle() { return ::GetStdHandle(STD_OUTPUT_HANDLE); }

std::terminate_handler previous_terminate = nullptr;

void on_terminate() {
  if (take_alternate_screen()) {
    DWORD written = 0;
    ::WriteFile(output_handle(), EMERGENCY_RESET, sizeof EMERGENCY_RESET - 1, &written, nullptr);
  }
  if (raw_on.exchange(false)) {
    ::SetConsoleMode(input_handle(), saved_input_mode);
    ::SetConsoleMode(output_handle(), saved_output_mode);
  }
  if (previous_terminate) previous_terminate();
  std::abort();
}

}  // namespace

Result<void> enter_raw_mode() {
  if (raw_on.load()) return {};
  if (!::GetConsoleMode(input_handle(), &saved_input_mode)) return fail(last_error("cannot read the console input mode"));
  if (!::GetConsoleMode(output_handle(), &saved_output_mode)) return fail(last_error("cannot read the console output mode"));
  // Virtual-terminal input gives the same key sequences as on other systems; Ctrl+C arrives as a
  // byte because processed input is off.
  const DWORD input = ENABLE_VIRTUAL_TERMINAL_INPUT | ENABLE_WINDOW_INPUT;
  if (!::SetConsoleMode(input_handle(), input)) return fail(last_error("cannot switch the console to raw mode"));
  const DWORD output = saved_output_mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING | ENABLE_PROCESSED_OUTPUT;
  if (!::SetConsoleMode(output_handle(), output)) {
    ::SetConsoleMode(input_handle(), saved_input_mode);
    return fail(last_error("cannot enable control sequences on the console"));
  }
  raw_on.store(true);
  return {};
}

Result<void> leave_raw_mode() {
  if (!raw_on.load()) return {};
  const bool in_ok = ::SetConsoleMode(input_handle(), saved_input_mode) != 0;
  const bool out_ok = ::SetConsoleMode(output_handle(), saved_output_mode) != 0;
  raw_on.store(false);
  if (!in_ok || !out_ok) return fail(last_error("cannot restore the console mode"));
  return {};
}

Result<void> write_output(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = bytes.size() > 1u << 20 ? 1u << 20 : static_cast<DWORD>(bytes.size());
    if (!::WriteFile(output_handle(), bytes.data(), chunk, &written, nullptr)) return fail(last_error("cannot write to the console"));
    bytes.remove_prefix(written);
  }
  return {};
}

Result<TerminalSize> terminal_size() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!::GetConsoleScreenBufferInfo(output_handle(), &info)) return fail(last_error("cannot read the console size"));
  return TerminalSize{static_cast<std::uint16_t>(info.srWindow.Right - info.srWindow.Left + 1),
                      static_cast<std::uint16_t>(info.srWindow.Bottom - info.srWindow.Top + 1)};
}

Result<std::size_t> read_input(std::span<char> buffer, std::chrono::milliseconds timeout) {
  HANDLE in = input_handle();
  const DWORD waited = ::WaitForSingleObject(in, static_cast<DWORD>(timeout.count()));
  if (waited == WAIT_TIMEOUT) return std::size_t{0};
  if (waited != WAIT_OBJECT_0) return fail(last_error("cannot wait for console input"));
  // Window, focus and mouse records are not text: take them out so the wait does not spin.
  INPUT_RECORD record;
  DWORD count = 0;
  while (::PeekConsoleInputW(in, &record, 1, &count) && count == 1 && record.EventType != KEY_EVENT) {
    ::ReadConsoleInputW(in, &record, 1, &count);
  }
  if (count == 0) return std::size_t{0};
  if (record.EventType == KEY_EVENT && !record.Event.KeyEvent.bKeyDown) {
    ::ReadConsoleInputW(in, &record, 1, &count);
    return std::size_t{0};
  }
  DWORD read = 0;
  if (!::ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) return fail(last_error("cannot read console input"));
  if (read == 0) return fail("console input ended");
  return static_cast<std::size_t>(read);
}

void restore_terminal_on_abnormal_end() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  previous_terminate = std::set_terminate(on_terminate);
}

}  // namespace velmora::platform
#endif
