// The pieces `draw` puts together; separate so each can be checked on its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/log_buffer.hpp"
#include "session/session_status.hpp"
#include "tui/cell_grid.hpp"
#include "tui/interface_state.hpp"
#include "tui/traffic_rates.hpp"

namespace velmora::agent::tui {

// Secondary text: countdowns, empty-list notes.
inline constexpr Style DIM{Colour::DarkGray, false};

// "Velmora", three spaces, then `rest`.
Line header_line(Span rest);

// `line` broken into rows of at most `width` cells, at a blank where there is one (that blank is
// dropped), else mid-word. Leading blanks are kept.
std::vector<std::vector<Cell>> wrap_cells(const Line& line, int width);
// Draws `line` wrapped to `area`'s width from row `y` on, cell by cell (texts are escaped before
// they are wrapped), stopping at the area's bottom; gives the row after the last one drawn.
int draw_wrapped(Grid& grid, const Line& line, Area area, int y);

// The login screens (Contacting, WaitingForApproval, LoginFailed) into `area`.
void draw_login_screen(const InterfaceState& state, Grid& grid, Area area, Clock::time_point now);

// The Main screen into `area`, from one status snapshot; clamps `selection` to the tunnel list and
// samples each tunnel's traffic into `rates` at `now` for its bytes-per-second column.
void draw_main_screen(const InterfaceState& state, const SessionStatus& status, ListSelection& selection,
                      TrafficRates& rates, Clock::time_point now, Grid& grid, Area area);

// The doctor's screen: its report, or that the checks are running.
void draw_doctor_screen(const InterfaceState& state, Grid& grid, Area area);

// The list of keys (the `?` key) into `area`, for the screen underneath.
void draw_keys_screen(const InterfaceState& state, Grid& grid, Area area);

// The header's state text and style.
Span connection_state_text(const ConnectionState& state);

// One tunnel row without the selection prefix: protocol word in 7 columns, two spaces, the address
// padded to `address_width` characters, "  -> " and the local port.
std::string tunnel_row_text(const protocol::AgentTunnelAssignment& tunnel, std::size_t address_width);

// The columns drawn after a tunnel's text (each begins with two blanks), from its live figures
// (none yet: null, and no columns): the local server's health by its last probe, "  server up"
// (green) or "  server down" (red), empty before the first probe; "  2 players"; the traffic of
// the last seconds when `rate` is given, "  1.5 kB/s to server, 200 B/s to players"; and the
// traffic since the start, "  1.5 kB to server, 2.5 MB to players". Plain columns take the row's style.
std::vector<Span> tunnel_row_columns(const TunnelCounters* counters, std::optional<TrafficRate> rate);

// The newest log lines as display rows for a panel `width` x `height`: each line cut into pieces
// of max(width - 2, 1) characters, each piece indented by two spaces and coloured by level.
std::vector<Line> log_panel_rows(const LogBuffer& log, int width, int height);

struct Hint {
  std::string_view key;
  std::string_view label;
};

// The key hints of the current screen.
std::vector<Hint> screen_hints(const InterfaceState& state, const SessionStatus& status);

// The hints as one row: "[" key "]" in bold, a space, the label and two spaces each.
Line hints_line(const std::vector<Hint>& hints);

// The hints row for a terminal `width` columns wide: the whole row when it fits; otherwise the
// keys alone, with labels only for the key list and quitting; at the narrowest those two only.
Line fitted_hints_line(const std::vector<Hint>& hints, int width);

}  // namespace velmora::agent::tui
