// `service install|uninstall|status`: running `run` unattended, started by the system's own
// service manager (service_manager.hpp).
#pragma once

#include <ostream>

#include "commands/cli.hpp"
#include "velmora/base/error.hpp"

namespace velmora::agent {

// Installs, removes or reports the service. `install` refuses when there is no saved
// configuration yet, or one that cannot be loaded: the service would only fail and restart for ever.
// Gives the exit status (service_manager.hpp).
Result<int> service_command(const ServiceArgs& args, std::ostream& out);

}  // namespace velmora::agent
