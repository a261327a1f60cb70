// The system's own way of starting the agent unattended: a systemd user unit on Linux, a logon
// task of the Task Scheduler on Windows. Each back end writes what it did, and what the user still
// has to do, to `out`, and gives the exit status.
#pragma once

#include <ostream>
#include <string>

#include "commands/service_definition.hpp"
#include "platform/service_state.hpp"
#include "velmora/base/error.hpp"

namespace velmora::agent {

// Registers `launch` to start now and at every logon, restarted after a failure, replacing an
// earlier registration (another program path or configuration). Where the service manager cannot
// be reached, the definition is still written and the commands that finish the job are printed.
// Status 1 when the service manager was reached and the service does not run after its start.
Result<int> install_service(const ServiceLaunch& launch, std::ostream& out);

// Stops and removes it; saying so when it was not installed is no error (status 0).
Result<int> uninstall_service(std::ostream& out);

// Whether it is installed and whether it runs, with the sentence `service status` prints.
Result<ServiceState> service_state();

}  // namespace velmora::agent
