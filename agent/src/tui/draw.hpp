// One frame of the interface: the main area for the current screen, the flash row and the hints.
#pragma once

#include "tui/cell_grid.hpp"
#include "tui/interface_state.hpp"

namespace velmora::agent::tui {

// Draws `state` at `now` into `frame`, whose size is the terminal's. Reads the status once and
// the log once; writes to `state` only the list selection (clamped) and the flash (expired).
void draw(InterfaceState& state, Grid& frame, Clock::time_point now);

}  // namespace velmora::agent::tui
