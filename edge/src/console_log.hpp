// Log lines of the local Edge on standard output, so a person running the demo sees what happens.
#pragma once

#include "velmora/base/log.hpp"

namespace velmora::edge {

// Installs a sink that writes "time LEVEL target: message key=value" lines to standard output,
// flushed line by line, for events at `min_level` and above.
void install_console_log(log::Level min_level);

}  // namespace velmora::edge
