// The doctor's screen (the D key): one row per check, coloured by its level, with what to change
// on the rows under a warn or FAIL.
#include <fmt/format.h>

#include <algorithm>

#include "tui/screen_parts.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent::tui {
namespace {

constexpr std::string_view DOCTOR_TITLE = "Doctor";
constexpr std::string_view DOCTOR_RUNNING = "  Checking every link to the Edge and the game servers...";

Style level_style(doctor::CheckLevel level) {
  switch (level) {
    case doctor::CheckLevel::Ok: return Style{Colour::Green, false};
    case doctor::CheckLevel::Warn: return Style{Colour::Yellow, false};
    case doctor::CheckLevel::Fail: return Style{Colour::Red, true};
  }
  return PLAIN;
}

}  // namespace

void draw_doctor_screen(const InterfaceState& state, Grid& grid, Area area) {
  const int right = area.x + area.width;
  const int bottom = area.y + area.height;
  int y = area.y;
  if (y < bottom) grid.put_line(area.x, y, header_line(Span{std::string(DOCTOR_TITLE), Style{Colour::Default, true}}), right);
  y += 2;
  if (!state.doctor.report) {
    if (y < bottom) grid.put(area.x, y, DOCTOR_RUNNING, DIM, right);
    return;
  }
  for (const auto& line : state.doctor.report->lines) {
    Line row{Span{fmt::format("  {:<4}  ", doctor::level_word(line.level)), level_style(line.level)},
             Span{log::escape_control(fmt::format("{}: {}", line.check, line.found)), PLAIN}};
    y = draw_wrapped(grid, row, area, y);
    if (line.level == doctor::CheckLevel::Ok || line.fix.empty()) continue;
    const Line fix{Span{"        To fix: " + log::escape_control(line.fix), DIM}};
    y = draw_wrapped(grid, fix, area, y);
  }
}

}  // namespace velmora::agent::tui
