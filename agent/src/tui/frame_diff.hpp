// Turning one frame into the terminal bytes that show it, writing only what changed.
#pragma once

#include <string>

#include "tui/cell_grid.hpp"

namespace velmora::agent::tui {

// The ANSI sequences that turn a screen showing `previous` into one showing `next`: a cursor move
// and the cells of every run of changed cells, with colour changes between them. When `previous`
// is null or of another size the screen is cleared first and all of `next` is written. Ends with
// the default style, so nothing written later by anyone else inherits a colour. Empty when
// nothing changed.
std::string frame_diff(const Grid* previous, const Grid& next);

}  // namespace velmora::agent::tui
