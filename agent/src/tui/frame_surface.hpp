// Where frames go: the terminal in the program, a recorder in tests.
#pragma once

#include "platform/terminal.hpp"
#include "tui/cell_grid.hpp"
#include "velmora/base/error.hpp"

namespace velmora::agent::tui {

class FrameSurface {
 public:
  virtual ~FrameSurface() = default;
  // The size the next frame is drawn at.
  virtual Result<platform::TerminalSize> size() = 0;
  // Shows `frame`; an error ends the interface.
  virtual Result<void> present(const Grid& frame) = 0;
};

}  // namespace velmora::agent::tui
