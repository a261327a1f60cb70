#include "commands/service_command.hpp"

#include <fmt/format.h>

#include <system_error>

#include "velmora/base/text_file.hpp"
#include "commands/service_manager.hpp"
#include "pairing/saved_config.hpp"
#include "platform/program.hpp"

namespace velmora::agent {
namespace {

constexpr std::string_view NO_SAVED_CONFIG =
    "no saved configuration at {}: pair this machine first with `velmora-agent login`, then install the service";
constexpr std::string_view UNUSABLE_SAVED_CONFIG =
    "the saved configuration {} cannot be used, so the service would only fail: pair this machine again with "
    "`velmora-agent login`, then install the service";
#ifdef _WIN32
// A logon task has no console anybody reads: its lines go to a file beside the configuration.
constexpr std::string_view SERVICE_LOG_FILE = "agent.log";
#endif

Result<ServiceLaunch> launch_for(const std::optional<std::filesystem::path>& config,
                                 const std::optional<LocalPortList>& local_ports) {
  std::error_code error;
  // The service starts in another working directory: the path must not depend on this one.
  const std::filesystem::path path = std::filesystem::absolute(config ? *config : default_config_path(), error);
  if (error || !std::filesystem::is_regular_file(path, error)) {
    return fail(fmt::format(NO_SAVED_CONFIG, path_text(config ? *config : default_config_path())));
  }
  if (auto loaded = load_saved_config(path); !loaded) {
    return fail(std::move(loaded.error()).context(fmt::format(UNUSABLE_SAVED_CONFIG, path_text(path))));
  }
  auto program = platform::executable_path();
  if (!program) return fail(std::move(program.error()));
  std::optional<std::filesystem::path> log_file;
#ifdef _WIN32
  log_file = path.parent_path() / SERVICE_LOG_FILE;
#endif
  return ServiceLaunch{*program, service_run_args(path, log_file, local_ports)};
}

// `service status`: the state's sentence, and status 0 only when the service runs.
Result<int> print_service_status(std::ostream& out) {
  auto state = service_state();
  if (!state) return fail(std::move(state.error()));
  out << state->text;
  out.flush();
  return state->running == ServiceState::Running::Yes ? 0 : 1;
}

}  // namespace

Result<int> service_command(const ServiceArgs& args, std::ostream& out) {
  switch (args.action) {
    case ServiceAction::Install: {
      auto launch = launch_for(args.config, args.local_ports);
      if (!launch) return fail(std::move(launch.error()));
      return install_service(*launch, out);
    }
    case ServiceAction::Uninstall: return uninstall_service(out);
    case ServiceAction::Status: return print_service_status(out);
  }
  return 0;
}

}  // namespace velmora::agent
