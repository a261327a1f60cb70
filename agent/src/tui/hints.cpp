#include "tui/screen_parts.hpp"

namespace velmora::agent::tui {

std::vector<Hint> screen_hints(const InterfaceState& state, const SessionStatus& status) {
  constexpr Hint QUIT{"Q", "Quit"};
  constexpr Hint BACK{"Esc", "Back"};
  const bool can_go_back = state.saved.has_value();
  std::vector<Hint> hints;
  if (std::holds_alternative<screens::WaitingForApproval>(state.screen)) {
    hints.push_back({"O", "Open browser"});
    hints.push_back({"C", "Copy link"});
  } else if (std::holds_alternative<screens::LoginFailed>(state.screen)) {
    hints.push_back({"R", "Try again"});
  } else if (std::holds_alternative<screens::Main>(state.screen)) {
    if (!status.tunnels.empty()) {
      hints.push_back({"Up/Down", "Select"});
      hints.push_back({"C", "Copy address"});
    }
    if (state.saved && state.saved->console_url) hints.push_back({"O", "Open dashboard"});
    if (std::holds_alternative<connection_state::AccessRejected>(status.state)) hints.push_back({"L", "Log in again"});
    hints.push_back(QUIT);
    return hints;
  }
  if (can_go_back) hints.push_back(BACK);
  hints.push_back(QUIT);
  return hints;
}

Line hints_line(const std::vector<Hint>& hints) {
  Line line;
  for (const Hint& hint : hints) {
    line.push_back(Span{"[" + std::string(hint.key) + "]", Style{Colour::Default, true}});
    line.push_back(Span{" " + std::string(hint.label) + "  ", PLAIN});
  }
  return line;
}

}  // namespace velmora::agent::tui
