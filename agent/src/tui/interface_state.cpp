/*
 * Builds the interface's state and tells the login screens from the main one. The shorter
 * constructor makes a fresh status channel and delegates to the other, which splits the channel
 * into its sending and receiving ends.
 */
#include "tui/interface_state.hpp"

namespace velmora::agent::tui {

InterfaceState::InterfaceState(std::string url, std::filesystem::path path, std::shared_ptr<LogBuffer> log_buffer,
                               std::shared_ptr<EventQueue> event_queue)
    : InterfaceState(std::move(url), std::move(path), std::move(log_buffer), std::move(event_queue),
                     make_session_status_channel(initial_session_status())) {}

InterfaceState::InterfaceState(std::string url, std::filesystem::path path, std::shared_ptr<LogBuffer> log_buffer,
                               std::shared_ptr<EventQueue> event_queue,
                               std::pair<SessionStatusSender, SessionStatusReceiver> channel)
    : control_url(std::move(url)),
      config_path(std::move(path)),
      status_sender(std::move(channel.first)),
      status(std::move(channel.second)),
      log(std::move(log_buffer)),
      events(std::move(event_queue)) {}

// Tests for "not Main", so a screen added to the variant counts as a login screen by default.
bool is_login_screen(const Screen& screen) { return !std::holds_alternative<screens::Main>(screen); }

}  // namespace velmora::agent::tui
