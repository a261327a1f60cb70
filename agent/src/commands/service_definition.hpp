// What `service install` registers, as text: the systemd user unit on Linux and the Task
// Scheduler definition on Windows. Pure functions, so the exact files are tested on any system.
// Paths are outside input: they are quoted so that no character in them changes what runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/local_ports.hpp"
#include "velmora/base/error.hpp"

namespace velmora::agent {

// The unit is "velmora-agent.service"; the task is "velmora-agent".
inline constexpr std::string_view SERVICE_NAME = "velmora-agent";
inline constexpr std::string_view SYSTEMD_UNIT_FILE = "velmora-agent.service";

// The program and the arguments the service starts it with.
struct ServiceLaunch {
  std::filesystem::path program;   // absolute
  std::vector<std::string> args;   // "run", "--config", "/abs/agent.json", ...
};

// The arguments of `run` on the saved configuration at `config`, with the log also written to
// `log_file` and only the ports of `local_ports` used, when given.
std::vector<std::string> service_run_args(const std::filesystem::path& config,
                                          const std::optional<std::filesystem::path>& log_file,
                                          const std::optional<LocalPortList>& local_ports = std::nullopt);

// Where the user unit lives: $XDG_CONFIG_HOME/systemd/user, else $HOME/.config/systemd/user.
// Absent when neither variable is set to an absolute path.
std::optional<std::filesystem::path> systemd_unit_path(std::optional<std::string_view> xdg_config_home,
                                                       std::optional<std::string_view> home);

// One word of an ExecStart= line: in double quotes, with "\", "\"" escaped and the unit-file
// specifiers "%" and "$" doubled. Fails on control characters, which a unit file cannot carry.
Result<std::string> systemd_word(std::string_view text);

// The user unit: restarts the launch 5 seconds after a failure, and is wanted by the user's
// default target (each login, or boot with lingering). It waits for no network target: a user
// manager cannot see the system's, and `run` retries until the Edge answers anyway.
Result<std::string> systemd_unit(const ServiceLaunch& launch);

// The Task Scheduler definition of a task that starts the launch when `user` logs on, with that
// user's rights only (no administrator needed), restarts it every minute after a failure and never
// stops it for running long. UTF-8 text; schtasks reads it converted to UTF-16.
std::string logon_task_xml(const ServiceLaunch& launch, std::string_view user);

// The state `schtasks /Query /FO LIST` gives a task, the value of its "Status:" line ("Running",
// "Ready", "Disabled"), or empty when the listing has none.
std::string schtasks_status(std::string_view listing);

// The state of a task that runs now.
inline constexpr std::string_view SCHTASKS_RUNNING = "Running";

}  // namespace velmora::agent
