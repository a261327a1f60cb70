/*
 * Switches the terminal into drawing mode, writes frames to it as differences and puts it back.
 * Clean-up has two halves: destroying the TerminalScreen shows the cursor, while restore_terminal
 * leaves raw mode and the alternate screen.
 */
#include "tui/terminal_screen.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "platform/terminal.hpp"
#include "tui/frame_diff.hpp"

namespace velmora::agent::tui {
namespace {

constexpr std::string_view HIDE_CURSOR = "\x1b[?25l";
constexpr std::string_view SHOW_CURSOR = "\x1b[?25h";

void print_problem(std::string_view what, const Error& error) {
  const std::string text = fmt::format("{}: {}\n", what, format_error_chain(error));
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Result<platform::TerminalSize> TerminalScreen::size() { return platform::terminal_size(); }

Result<void> TerminalScreen::present(const Grid& frame) {
  const std::string bytes = frame_diff(shown_ ? &*shown_ : nullptr, frame);
  if (!bytes.empty()) {
    if (auto written = platform::write_output(bytes); !written) {
      // What reached the screen is unknown now: the next frame is written whole.
      shown_.reset();
      return written;
    }
  }
  // Remembered only once the write succeeded, as the next difference is computed against it.
  shown_ = frame;
  return {};
}

TerminalScreen::~TerminalScreen() {
  if (auto shown = platform::write_output(SHOW_CURSOR); !shown) print_problem("Failed to show the cursor", shown.error());
}

Result<std::unique_ptr<TerminalScreen>> open_terminal() {
  // Installed before any mode changes, so an abnormal end halfway through opening is covered too.
  platform::restore_terminal_on_abnormal_end();
  // The lambda stops at the first step that fails and gives all three one shared clean-up.
  auto opened = [&]() -> Result<void> {
    if (auto raw = platform::enter_raw_mode(); !raw) return raw;
    if (auto alternate = platform::enter_alternate_screen(); !alternate) return alternate;
    return platform::write_output(HIDE_CURSOR);
  }();
  if (!opened) {
    // Left half-open, the user's shell would be unusable after the error report.
    restore_terminal();
    return fail(opened.error().context(std::string(OPEN_TERMINAL_ERROR)));
  }
  return std::make_unique<TerminalScreen>();
}

void restore_terminal() {
  // Both steps run before either is reported: one failing does not skip the other, and the
  // messages come after the attempt to leave the alternate screen.
  auto raw = platform::leave_raw_mode();
  auto alternate = platform::leave_alternate_screen();
  if (!raw) print_problem("Failed to restore terminal", raw.error());
  if (!alternate) print_problem("Failed to restore terminal", alternate.error());
}

}  // namespace velmora::agent::tui
