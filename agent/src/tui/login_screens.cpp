/*
 * Turns the login state into styled lines and draws them wrapped, one below the other: the row
 * each draw returns is where the next line starts. Wrapping works on cells that carry their own
 * style, so a colour survives a line break. The header and wrapping helpers are shared with other
 * screens through screen_parts.hpp.
 */
#include <fmt/format.h>

#include <algorithm>

#include "tui/screen_parts.hpp"
#include "velmora/base/utf8.hpp"

namespace velmora::agent::tui {
namespace {

constexpr Style YELLOW{Colour::Yellow, false};
constexpr Style CODE{Colour::Cyan, true};
constexpr Style RED{Colour::Red, false};

Line text(std::string s, Style style = PLAIN) { return Line{Span{std::move(s), style}}; }

// Whole seconds, rounded down: 125 seconds left reads "2:05". A deadline already passed gives 0:00
// instead of a negative time.
std::string countdown(Clock::time_point deadline, Clock::time_point now) {
  const auto left = deadline > now ? std::chrono::duration_cast<std::chrono::seconds>(deadline - now).count() : 0;
  return fmt::format("Waiting for approval... expires in {}:{:02}", left / 60, left % 60);
}

std::vector<Line> login_lines(const InterfaceState& state, Clock::time_point now) {
  std::vector<Line> lines{header_line(Span{"Log in", YELLOW}), Line{}};
  if (state.config_notice) {
    lines.push_back(text(*state.config_notice, YELLOW));
    lines.push_back(Line{});
  }
  if (std::holds_alternative<screens::Contacting>(state.screen)) {
    lines.push_back(text(fmt::format("Contacting {} ...", state.control_url)));
  } else if (const auto* waiting = std::get_if<screens::WaitingForApproval>(&state.screen)) {
    lines.push_back(text("Approve this computer in your browser."));
    lines.push_back(Line{});
    lines.push_back(Line{Span{"Code  ", PLAIN}, Span{waiting->pairing.user_code, CODE}});
    lines.push_back(text(fmt::format("Link  {}", waiting->pairing.verify_url)));
    lines.push_back(Line{});
    lines.push_back(text(countdown(waiting->deadline, now), DIM));
  } else if (const auto* failed = std::get_if<screens::LoginFailed>(&state.screen)) {
    lines.push_back(text("Could not log in.", RED));
    lines.push_back(text(failed->message));
  }
  return lines;
}

}  // namespace

Line header_line(Span rest) { return Line{Span{"Velmora", Style{Colour::Default, true}}, Span{"   ", PLAIN}, std::move(rest)}; }

std::vector<std::vector<Cell>> wrap_cells(const Line& line, int width) {
  std::vector<Cell> cells;
  for (const Span& span : line) {
    for (char32_t c : utf8_scalars(span.text)) cells.push_back(Cell{c, span.style});
  }
  std::vector<std::vector<Cell>> rows;
  // Without this, a width of zero would never move `start` forward and the loop below would not
  // end.
  if (width <= 0) return rows;
  std::size_t start = 0;
  const auto w = static_cast<std::size_t>(width);
  // More than `w` cells remain here, so cells[start + w] exists, and `start` can reach
  // cells.size() but not pass it, which keeps the unsigned subtraction from wrapping. With width
  // 3, "ab cde" is cut at its blank into "ab" and "cde".
  while (cells.size() - start > w) {
    // The last blank that still lets the row end within the width, not the row's first cell.
    std::size_t cut = start + w;
    while (cut > start && cells[cut].ch != U' ') --cut;
    // No blank after the row's first cell, so a full row is cut mid-word.
    if (cut == start) {
      rows.emplace_back(cells.begin() + static_cast<std::ptrdiff_t>(start), cells.begin() + static_cast<std::ptrdiff_t>(start + w));
      start += w;
    } else {
      rows.emplace_back(cells.begin() + static_cast<std::ptrdiff_t>(start), cells.begin() + static_cast<std::ptrdiff_t>(cut));
      start = cut + 1;
    }
  }
  // Also runs for a line without cells, giving one empty row; that is how the Line{} spacers take
  // up a row.
  rows.emplace_back(cells.begin() + static_cast<std::ptrdiff_t>(start), cells.end());
  return rows;
}

int draw_wrapped(Grid& grid, const Line& line, Area area, int y) {
  const int bottom = area.y + area.height;
  for (const auto& row : wrap_cells(line, area.width)) {
    if (y >= bottom) break;
    for (std::size_t i = 0; i < row.size(); ++i) grid.set(area.x + static_cast<int>(i), y, row[i]);
    ++y;
  }
  return y;
}

void draw_login_screen(const InterfaceState& state, Grid& grid, Area area, Clock::time_point now) {
  int y = area.y;
  for (const Line& line : login_lines(state, now)) y = draw_wrapped(grid, line, area, y);
}

}  // namespace velmora::agent::tui
