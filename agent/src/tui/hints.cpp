/*
 * Chooses the key hints for the current screen and lays them out as one styled row. screen_hints
 * picks the list from the interface state and the session status, hints_line renders it in full,
 * and fitted_hints_line falls back to shorter forms when the row is too narrow.
 */
#include "tui/screen_parts.hpp"

#include <algorithm>

#include "velmora/base/utf8.hpp"

namespace velmora::agent::tui {

namespace {
constexpr Hint QUIT{"Q", "Quit"};
constexpr Hint BACK{"Esc", "Back"};
constexpr Hint KEYS{"?", "Keys"};

// Hints that keep their label in the narrow row: without them nobody learns the rest.
bool always_labelled(const Hint& hint) { return hint.key == KEYS.key || hint.key == QUIT.key; }

// The columns a row needs: its trailing blanks may fall off the edge.
std::size_t line_width(const Line& line) {
  std::string text;
  for (const Span& span : line) text += span.text;
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // Counts Unicode scalars, one column for each, not bytes. Quit and Keys alone make 20
  // characters, two of them trailing blanks, so they need 18 columns.
  return utf8_scalar_count(text);
}
}  // namespace

std::vector<Hint> screen_hints(const InterfaceState& state, const SessionStatus& status) {
  const bool can_go_back = state.saved.has_value();
  std::vector<Hint> hints;
  // What covers the screen is tested before the screen itself, the key list first, in the order
  // handle_key uses.
  if (state.show_keys) return {BACK, QUIT};
  if (state.doctor.shown && std::holds_alternative<screens::Main>(state.screen)) return {BACK, QUIT};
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
    hints.push_back(KEYS);
    hints.push_back(QUIT);
    return hints;
  }
  // Esc leaves the login only when there are saved credentials to go back to.
  if (can_go_back) hints.push_back(BACK);
  hints.push_back(KEYS);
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

Line fitted_hints_line(const std::vector<Hint>& hints, int width) {
  Line full = hints_line(hints);
  // A negative width has to become 0 before the cast, or it would wrap to a huge column count that
  // everything fits.
  const auto columns = static_cast<std::size_t>(std::max(width, 0));
  if (line_width(full) <= columns) return full;
  Line keys;
  Line labelled;
  for (const Hint& hint : hints) {
    if (always_labelled(hint)) {
      const Line one = hints_line({hint});
      keys.insert(keys.end(), one.begin(), one.end());
      labelled.insert(labelled.end(), one.begin(), one.end());
    } else {
      keys.push_back(Span{"[" + std::string(hint.key) + "]", Style{Colour::Default, true}});
      keys.push_back(Span{" ", PLAIN});
    }
  }
  // Back, Keys and Quit need 30 columns in full and 24 with Back cut to its key. Below 24 only
  // Keys and Quit remain, even when they too are wider than the row.
  if (line_width(keys) <= columns) return keys;
  return labelled;
}

}  // namespace velmora::agent::tui
