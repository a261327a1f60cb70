#include "tui/draw.hpp"

#include <algorithm>

#include "tui/screen_parts.hpp"

namespace velmora::agent::tui {

void draw(InterfaceState& state, Grid& frame, Clock::time_point now) {
  const int height = frame.height();
  // Bottom up: the hints row, then the flash row, then whatever is left for the main area.
  const int hints_y = height - 1;
  const int flash_y = height - 2;
  const Area main{0, 0, frame.width(), std::max(height - 2, 0)};

  if (state.flash && now - state.flash->set_at > FLASH_DURATION) state.flash.reset();
  if (state.flash && flash_y >= 0) frame.put(0, flash_y, state.flash->text, Style{Colour::Cyan, false});

  // One snapshot serves the screen and the hints, so both agree about the tunnels and the state.
  const SessionStatus status = state.status.snapshot();
  if (state.show_keys) {
    draw_keys_screen(state, frame, main);
  } else if (state.doctor.shown && std::holds_alternative<screens::Main>(state.screen)) {
    draw_doctor_screen(state, frame, main);
  } else if (std::holds_alternative<screens::Main>(state.screen)) {
    draw_main_screen(state, status, state.selection, state.traffic, now, frame, main);
  } else {
    draw_login_screen(state, frame, main, now);
  }
  if (hints_y >= 0) frame.put_line(0, hints_y, fitted_hints_line(screen_hints(state, status), frame.width()));
}

}  // namespace velmora::agent::tui
