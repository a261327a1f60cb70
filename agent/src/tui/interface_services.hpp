// What the interface calls outside itself: pairing, settings, the Edge session, the saved file
// and the desktop tools. The program passes the real ones; tests pass fakes.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "doctor/doctor_report.hpp"
#include "config/edge_settings.hpp"
#include "config/run_args.hpp"
#include "config/saved_agent_config.hpp"
#include "session/session_status.hpp"
#include "pairing/pairing.hpp"
#include "pairing/saved_config.hpp"
#include "tui/desktop_actions.hpp"
#include "tui/interface_state.hpp"
#include "velmora/base/error.hpp"

namespace velmora::agent::tui {

struct InterfaceServices {
  // start_pairing(control_url, agent_name).
  std::function<asio::awaitable<Result<PendingPairing>>(std::string, std::string)> start_pairing;
  // poll_pairing(interval, control_url, pending, config_path): saves and gives the credentials.
  std::function<asio::awaitable<Result<SavedAgentConfig>>(std::chrono::milliseconds, std::string, PendingPairing,
                                                          std::filesystem::path)>
      poll_pairing;
  // resolve_edge_settings(args, saved).
  std::function<asio::awaitable<Result<EdgeSettings>>(RunArgs, std::optional<SavedAgentConfig>)> resolve_settings;
  // run_edge_session(settings, status): never completes by itself.
  std::function<asio::awaitable<void>(EdgeSettings, SessionStatusSender)> run_session;
  // load_startup_config(path): the configuration, or none and why when a file was there.
  std::function<StartupConfig(const std::filesystem::path&)> load_config;
  // run_doctor(config_path, own_session): the doctor's checks on the saved configuration; the
  // interface's own authenticated connection, when it has one, stands in for a second one.
  std::function<asio::awaitable<doctor::DoctorReport>(std::filesystem::path, std::optional<protocol::frames::AuthOk>)>
      run_doctor;
  DesktopTools desktop;
  // The wait of the run task between two attempts to resolve the settings.
  std::chrono::milliseconds settings_retry_delay = SETTINGS_RETRY_DELAY;
};

// Where the interface reads its settings from: given by `main`.
struct InterfaceSettings {
  std::string control_url;            // the control plane for pairing
  std::filesystem::path config_path;  // the saved configuration
  std::string agent_name;             // the name the pairing asks for
};

}  // namespace velmora::agent::tui
