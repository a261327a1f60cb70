// The interface's services as the program uses them: the real pairing flow, settings, Edge
// session, saved file and desktop tools.
#pragma once

#include "tui/interface_services.hpp"

namespace velmora::agent::tui {

InterfaceServices program_interface_services();

}  // namespace velmora::agent::tui
