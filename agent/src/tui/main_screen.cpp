/*
 * Draws the main screen from top to bottom: connection header, tunnel list, then the log in the
 * rows left over. The list is built in two passes, first composing and measuring the texts of the
 * whole list, then drawing the rows in the window at their common widths. Selection and traffic
 * rates belong to the caller and are updated while drawing, so they carry over from one frame to
 * the next.
 */
#include <fmt/format.h>

#include <algorithm>

#include "text/display_text.hpp"
#include "text/tunnel_listing.hpp"
#include "tui/screen_parts.hpp"
#include "velmora/base/utf8.hpp"

namespace velmora::agent::tui {
namespace {

constexpr Style BOLD{Colour::Default, true};
constexpr Style HIGHLIGHT{Colour::Cyan, true};
constexpr std::string_view HIGHLIGHT_SYMBOL = "> ";
constexpr std::string_view NO_TUNNELS_CONNECTED = "  No tunnels yet. Create one in the dashboard.";
constexpr std::string_view NO_TUNNELS_OTHERWISE = "  -";
// After a tunnel's text: whether its local server answered the last probe.
constexpr std::string_view LOCAL_SERVER_UP = "  server up";
constexpr std::string_view LOCAL_SERVER_DOWN = "  server down";
constexpr std::string_view LOCAL_PORT_NOT_ALLOWED = "  port not allowed";
// Then its players now and the traffic each way since the agent started.
constexpr std::string_view PLAYERS_COLUMN = "  {} player{}";
constexpr std::string_view TRAFFIC_COLUMN = "  {} to server, {} to players";
constexpr std::string_view RATE_COLUMN = "  {}/s to server, {}/s to players";

// Counts Unicode scalars, not bytes, so a multi-byte character takes one column. Text already wide
// enough is returned uncut.
std::string pad_right(std::string text, std::size_t columns) {
  const std::size_t n = utf8_scalar_count(text);
  if (n < columns) text.append(columns - n, ' ');
  return text;
}

// Keeps the selected row inside the `visible` rows shown, moving the window as little as possible.
void follow_selection(ListSelection& selection, std::size_t count, std::size_t visible) {
  // An empty list clears the selection and the offset, which also keeps count - 1 below from
  // wrapping.
  if (count == 0) {
    selection = ListSelection{};
    return;
  }
  // With nothing selected the first row is taken; an index past the end, after tunnels were
  // removed, becomes the last row.
  std::size_t selected = std::min(selection.selected.value_or(0), count - 1);
  selection.selected = selected;
  // Pulls the window back when the list has shrunk, so no rows stay blank at the bottom while
  // others are hidden above.
  selection.offset = std::min(selection.offset, count > visible ? count - visible : 0);
  if (selected < selection.offset) selection.offset = selected;
  // With 4 rows visible, offset 0 and row 6 selected, the offset becomes 3 and rows 3 to 6 show.
  // Needs `visible` to be at least 1, which draw_main_screen ensures through `list_rows`.
  if (selected >= selection.offset + visible) selection.offset = selected + 1 - visible;
}

// `rows` is the part of the list's `list_rows` rows that fits on screen. The tunnel's own text and
// each column after it are padded to the widest of the list, so that the columns line up.
void draw_tunnels(const SessionStatus& status, const SessionFigures* figures, ListSelection& selection,
                  TrafficRates& rates, Clock::time_point now, Grid& grid, Area rows, int list_rows) {
  const auto& tunnels = status.tunnels;
  if (tunnels.empty()) {
    selection = ListSelection{};
    const bool connected = std::holds_alternative<connection_state::Connected>(status.state);
    if (rows.height > 0) grid.put(rows.x, rows.y, connected ? NO_TUNNELS_CONNECTED : NO_TUNNELS_OTHERWISE, DIM, rows.x + rows.width);
    return;
  }
  std::size_t address_width = 0;
  for (const auto& t : tunnels) address_width = std::max(address_width, public_address_text(t).size());
  follow_selection(selection, tunnels.size(), static_cast<std::size_t>(list_rows));
  std::vector<std::string> texts;
  std::vector<std::vector<Span>> columns;
  std::size_t text_width = 0;
  std::vector<std::size_t> column_widths;
  // Goes through the tunnels outside the window too: the columns then keep their widths while
  // scrolling, and hidden tunnels still get their traffic sampled.
  for (const auto& t : tunnels) {
    texts.push_back(tunnel_row_text(t, address_width));
    text_width = std::max(text_width, utf8_scalar_count(texts.back()));
    // Without figures, or without an entry for this tunnel, the row keeps its text but gets no
    // columns and no rate sample.
    const auto counters = figures ? figures->find(t.tunnel_id) : nullptr;
    std::optional<TrafficRate> rate;
    if (counters) {
      rate = rates.sample(t.tunnel_id, counters->bytes_to_local.load(std::memory_order_relaxed),
                           counters->bytes_to_edge.load(std::memory_order_relaxed), now);
    }
    columns.push_back(tunnel_row_columns(counters.get(), rate));
    // Rows can differ in their number of columns; this only grows the list, and new widths start
    // at zero.
    column_widths.resize(std::max(column_widths.size(), columns.back().size()));
    for (std::size_t c = 0; c < columns.back().size(); ++c) {
      column_widths[c] = std::max(column_widths[c], utf8_scalar_count(columns.back()[c].text));
    }
  }
  const int right = rows.x + rows.width;
  for (int i = 0; i < rows.height; ++i) {
    const std::size_t index = selection.offset + static_cast<std::size_t>(i);
    if (index >= tunnels.size()) break;
    const bool selected = index == selection.selected;
    const Style style = selected ? HIGHLIGHT : PLAIN;
    const int y = rows.y + i;
    int x = grid.put(rows.x, y, selected ? HIGHLIGHT_SYMBOL : "  ", style, right);
    x = grid.put(x, y, pad_right(texts[index], text_width), style, right);
    for (std::size_t c = 0; c < columns[index].size(); ++c) {
      // Whole columns only: a cut-off figure would read as another one.
      if (x + static_cast<int>(column_widths[c]) > right) break;
      const Span& column = columns[index][c];
      x = grid.put(x, y, pad_right(column.text, column_widths[c]), column.style == PLAIN ? style : column.style, right);
    }
    // Carries the highlight from the last column drawn to the right edge, so the selection reads
    // as one full bar.
    if (selected) grid.restyle(x, y, right, style);
  }
}

}  // namespace

// A state that is none of the three tested falls through to "Connecting...".
Span connection_state_text(const ConnectionState& state) {
  using namespace connection_state;
  if (const auto* c = std::get_if<Connected>(&state)) return Span{fmt::format("Connected  {}", c->edge_node_id), Style{Colour::Green, false}};
  if (std::holds_alternative<Reconnecting>(state)) return Span{"Reconnecting...", Style{Colour::Yellow, false}};
  if (std::holds_alternative<AccessRejected>(state)) return Span{"Access rejected", Style{Colour::Red, false}};
  return Span{"Connecting...", Style{Colour::Yellow, false}};
}

std::vector<Span> tunnel_row_columns(const TunnelCounters* counters, std::optional<TrafficRate> rate) {
  std::vector<Span> columns;
  if (counters == nullptr) return columns;
  // The figures are separate relaxed loads, so one row may mix values from slightly different
  // moments; each is only displayed.
  const LocalServerState server = counters->local_server.load(std::memory_order_relaxed);
  if (server == LocalServerState::Up) {
    columns.push_back(Span{std::string(LOCAL_SERVER_UP), Style{Colour::Green, false}});
  } else if (server == LocalServerState::Down) {
    columns.push_back(Span{std::string(LOCAL_SERVER_DOWN), Style{Colour::Red, false}});
  } else if (server == LocalServerState::PortNotAllowed) {
    columns.push_back(Span{std::string(LOCAL_PORT_NOT_ALLOWED), Style{Colour::Red, false}});
  } else {
    columns.push_back(Span{"", PLAIN});  // keeps the place of the health column
  }
  const auto players = counters->players();
  columns.push_back(Span{fmt::format(PLAYERS_COLUMN, players, players == 1 ? "" : "s"), PLAIN});
  // draw_tunnels passes a rate for each tunnel that has counters, so the same index means the same
  // column in those rows.
  if (rate) {
    // Adding a half before the cast rounds to the nearest byte: 199.6 becomes 200.
    const auto per_second = [](double bytes) { return byte_count_text(static_cast<std::uint64_t>(bytes + 0.5)); };
    columns.push_back(Span{fmt::format(RATE_COLUMN, per_second(rate->to_local), per_second(rate->to_edge)), PLAIN});
  }
  columns.push_back(Span{fmt::format(TRAFFIC_COLUMN, byte_count_text(counters->bytes_to_local.load(std::memory_order_relaxed)),
                                     byte_count_text(counters->bytes_to_edge.load(std::memory_order_relaxed))),
                         PLAIN});
  return columns;
}

std::string tunnel_row_text(const protocol::AgentTunnelAssignment& tunnel, std::size_t address_width) {
  return fmt::format("{}  {}  -> {}", pad_right(std::string(protocol_label(tunnel.protocol)), 7),
                     pad_right(public_address_text(tunnel), address_width), tunnel.local_port);
}

void draw_main_screen(const InterfaceState& state, const SessionStatus& status, ListSelection& selection,
                      TrafficRates& rates, Clock::time_point now, Grid& grid, Area area) {
  const int right = area.x + area.width;
  const int bottom = area.y + area.height;
  // One row at least, for the note of an empty list, and at most half the area, so a long list
  // leaves room for the log. With 30 tunnels and a height of 20 the list gets 10 rows, the log
  // title lands on row 14 and the log has rows 15 to 19.
  const int list_rows = std::min(std::max(static_cast<int>(status.tunnels.size()), 1), std::max(area.height / 2, 1));
  auto row = [&](int offset) { return area.y + offset; };
  auto visible = [&](int y) { return y < bottom; };

  if (visible(row(0))) grid.put_line(area.x, row(0), header_line(connection_state_text(status.state)), right);
  if (visible(row(2))) grid.put(area.x, row(2), "Tunnels", BOLD, right);
  const int list_top = row(3);
  // The drawn height is cut to what fits above the bottom, and to zero when the list would start
  // below it, while scrolling uses the uncut `list_rows`.
  draw_tunnels(status, state.status.figures().get(), selection, rates, now, grid, Area{area.x, list_top, area.width, std::max(std::min(list_rows, bottom - list_top), 0)}, list_rows);
  // Follows the drawing, which has just sampled the listed tunnels at `now`; one no longer listed
  // is dropped once its last sample is older than the window.
  rates.forget_older_than(now - RATE_WINDOW);
  const int log_title = list_top + list_rows + 1;
  if (visible(log_title)) grid.put(area.x, log_title, "Log", BOLD, right);
  const int log_top = log_title + 1;
  const int log_height = std::max(bottom - log_top, 0);
  if (log_height == 0 || !state.log) return;
  int y = log_top;
  for (const Line& line : log_panel_rows(*state.log, area.width, log_height)) grid.put_line(area.x, y++, line, right);
}

}  // namespace velmora::agent::tui
