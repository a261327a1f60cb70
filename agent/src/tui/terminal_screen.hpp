// The console as the interface's drawing surface: opened with raw mode, the alternate screen and
// a hidden cursor, restored on every way out.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "tui/frame_surface.hpp"

namespace velmora::agent::tui {

inline constexpr std::string_view OPEN_TERMINAL_ERROR = "failed to open the terminal screen";

// Draws frames on standard output, writing only the cells that changed since the last frame.
class TerminalScreen final : public FrameSurface {
 public:
  Result<platform::TerminalSize> size() override;
  Result<void> present(const Grid& frame) override;

  // Shows the cursor again; a failure is printed as "Failed to show the cursor: {}".
  ~TerminalScreen() override;

 private:
  std::optional<Grid> shown_;
};

// Installs the restore hook for abnormal ends, switches to raw mode and the alternate screen and
// hides the cursor. Fails with "failed to open the terminal screen" and the cause; the terminal is
// then already put back.
Result<std::unique_ptr<TerminalScreen>> open_terminal();

// Leaves raw mode and the alternate screen. Never fails: problems are printed as
// "Failed to restore terminal: {}".
void restore_terminal();

}  // namespace velmora::agent::tui
