// The interface's reactions: starting and restarting the background tasks, and every state
// change an event or a key causes. Runs on the event loop only.
#pragma once

#include <asio/any_io_executor.hpp>

#include <optional>

#include "tui/interface_services.hpp"
#include "tui/interface_state.hpp"
#include "velmora/base/error.hpp"

namespace velmora::agent::tui {

class InterfaceController {
 public:
  // Background tasks run on strands of `executor`.
  InterfaceController(InterfaceState& state, InterfaceServices services, std::string agent_name,
                      asio::any_io_executor executor);

  // Loads the saved configuration (an unreadable one counts as none), then starts the session or
  // the login.
  void begin();
  // Handles one event at `now`. Gives a value when the interface ends with it: success when the
  // user quit, an error when the console input failed.
  std::optional<Result<void>> handle(const InterfaceEvent& event, Clock::time_point now);

  // (Re)starts the run task: Main screen, status back to its initial value, then settings and session.
  void start_session();
  // (Re)starts the login task: Contacting screen, then the pairing flow reporting by events.
  void start_login();
  // Shows the doctor's screen and, unless they run already, starts its checks.
  void start_doctor();

 private:
  std::optional<Result<void>> handle_key(const Key& key, Clock::time_point now);

  InterfaceState& state_;
  InterfaceServices services_;
  std::string agent_name_;
  asio::any_io_executor executor_;
};

// The instant `expires_in_sec` seconds after `now`, or the clock's last instant when that is
// beyond it.
Clock::time_point saturating_deadline(Clock::time_point now, std::uint64_t expires_in_sec);

}  // namespace velmora::agent::tui
