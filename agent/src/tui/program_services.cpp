/*
 * Fills the set of functions through which the interface reaches pairing, settings, the Edge
 * session and the saved file. run_interface takes the result as a parameter and hands it to its
 * controller.
 */
#include "tui/program_services.hpp"

#include "session/edge_session.hpp"
#include "pairing/pairing.hpp"
#include "pairing/saved_config.hpp"

namespace velmora::agent::tui {

InterfaceServices program_interface_services() {
  InterfaceServices services;
  // Arguments arrive by value and are moved on, so the lambda itself makes no further copy.
  services.start_pairing = [](std::string control_url, std::string agent_name) {
    return start_pairing(std::move(control_url), std::move(agent_name));
  };
  services.poll_pairing = [](std::chrono::milliseconds interval, std::string control_url, PendingPairing pending,
                             std::filesystem::path config_path) {
    return poll_pairing(interval, std::move(control_url), std::move(pending), std::move(config_path));
  };
  services.resolve_settings = [](RunArgs args, std::optional<SavedAgentConfig> saved) {
    return resolve_edge_settings(std::move(args), std::move(saved));
  };
  services.run_session = [](EdgeSettings settings, SessionStatusSender status) {
    return run_edge_session(std::move(settings), std::move(status));
  };
  services.load_config = [](const std::filesystem::path& path) { return load_startup_config(path); };
  // Fetched once, while the set is built; the entries above do their work when called.
  services.desktop = platform_desktop_tools();
  return services;
}

}  // namespace velmora::agent::tui
