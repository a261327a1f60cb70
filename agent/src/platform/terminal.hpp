// The console as the full-screen interface uses it: raw input, the alternate screen, the cursor,
// its size, blocking reads of the input bytes and complete writes of the output bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "velmora/base/error.hpp"

namespace velmora::platform {

struct TerminalSize {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

// Switches the console to raw input (no echo, no line editing, Ctrl+C as a byte), remembering the
// mode it had. Calling it again while raw mode is on changes nothing.
Result<void> enter_raw_mode();
// Puts back the mode `enter_raw_mode` found; nothing when raw mode is off.
Result<void> leave_raw_mode();

// Switches to the alternate screen (and back): the user's scrollback stays untouched.
Result<void> enter_alternate_screen();
Result<void> leave_alternate_screen();

// Writes all of `bytes` to standard output, continuing short writes.
Result<void> write_output(std::string_view bytes);

// The console's current size in character cells.
Result<TerminalSize> terminal_size();

// Waits at most `timeout` for input and reads what is there into `buffer`: the number of bytes, 0
// when nothing arrived in time. Fails when the input ends or cannot be read.
Result<std::size_t> read_input(std::span<char> buffer, std::chrono::milliseconds timeout);

// Makes an abnormal end of the process (std::terminate, a fatal signal such as SIGTERM or SIGHUP)
// leave raw mode and the alternate screen and show the cursor before the previous handling runs.
void restore_terminal_on_abnormal_end();

}  // namespace velmora::platform
