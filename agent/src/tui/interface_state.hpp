// What the full-screen interface knows: the screen shown, the credentials in use, the tunnel-list
// selection, the flash message, and the ends of its channels. Owned by the event loop; nothing
// else changes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "doctor/doctor_report.hpp"
#include "tui/log_buffer.hpp"
#include "config/saved_agent_config.hpp"
#include "session/session_status.hpp"
#include "pairing/pairing.hpp"
#include "tui/background_task.hpp"
#include "tui/key_decoder.hpp"
#include "tui/traffic_rates.hpp"

namespace velmora::agent::tui {

using Clock = std::chrono::steady_clock;

// How often the loop redraws when nothing else happens.
inline constexpr std::chrono::milliseconds TICK_INTERVAL{250};
// How long a flash message stays on screen.
inline constexpr std::chrono::seconds FLASH_DURATION{3};
// The wait of the run task before it tries to resolve the settings again.
inline constexpr std::chrono::seconds SETTINGS_RETRY_DELAY{5};

namespace screens {
// A login task runs and has no pairing code yet.
struct Contacting {};
// The code is shown; the user approves it in a browser before `deadline`.
struct WaitingForApproval {
  PendingPairing pairing;
  Clock::time_point deadline;
};
// The login task ended with `message`.
struct LoginFailed {
  std::string message;
};
// Connection state, tunnels and log.
struct Main {};
}  // namespace screens

using Screen = std::variant<screens::Contacting, screens::WaitingForApproval, screens::LoginFailed, screens::Main>;

// The tunnel list's selected row and the first row shown; kept from frame to frame.
struct ListSelection {
  std::optional<std::size_t> selected;
  std::size_t offset = 0;
};

// One transient message line and when it was set.
struct Flash {
  std::string text;
  Clock::time_point set_at;
};

namespace events {
struct Resize {};
struct PairingStarted {
  PendingPairing pairing;
};
struct Paired {
  SavedAgentConfig config;
};
struct PairingFailed {
  std::string message;
};
// The doctor's checks are done.
struct DoctorDone {
  doctor::DoctorReport report;
};
// The console can no longer be read: without keys the interface could never be left.
struct InputFailed {
  std::string message;
};
}  // namespace events

using InterfaceEvent = std::variant<Key, events::Resize, events::PairingStarted, events::Paired, events::PairingFailed,
                                    events::InputFailed, events::DoctorDone>;

// The doctor's screen (the D key): shown over the main area while `shown`; the report once the
// checks are done.
struct DoctorView {
  bool shown = false;
  bool running = false;
  std::optional<doctor::DoctorReport> report;
};

class EventQueue;

struct InterfaceState {
  InterfaceState(std::string control_url, std::filesystem::path config_path, std::shared_ptr<LogBuffer> log,
                 std::shared_ptr<EventQueue> events);
  // The same over an existing status channel.
  InterfaceState(std::string control_url, std::filesystem::path config_path, std::shared_ptr<LogBuffer> log,
                 std::shared_ptr<EventQueue> events, std::pair<SessionStatusSender, SessionStatusReceiver> channel);

  std::string control_url;                // control plane the login task talks to
  std::filesystem::path config_path;      // where the credentials are loaded from and saved to
  std::optional<SavedAgentConfig> saved;  // the credentials in use
  Screen screen = screens::Contacting{};
  ListSelection selection;                // in the tunnel list of the Main screen
  std::optional<Flash> flash;
  bool show_keys = false;                 // the key list (?) covers the main area
  DoctorView doctor;                      // the doctor's screen and its last report
  TrafficRates traffic;                   // each tunnel's recent bytes per second, sampled per frame
  std::optional<std::string> config_notice;  // why the saved file at start was passed over, if it was
  SessionStatusSender status_sender;      // shared with the run task
  SessionStatusReceiver status;           // read when drawing and for the keys c and l
  std::shared_ptr<LogBuffer> log;
  std::shared_ptr<EventQueue> events;     // input and pairing results
  std::optional<BackgroundTask> run_task;
  std::optional<BackgroundTask> login_task;
  std::optional<BackgroundTask> doctor_task;
};

// True for the three screens of the login flow.
bool is_login_screen(const Screen& screen);

}  // namespace velmora::agent::tui
