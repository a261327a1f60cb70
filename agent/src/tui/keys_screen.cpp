// The key list that `?` shows in place of the main area.
#include <array>

#include "tui/screen_parts.hpp"

namespace velmora::agent::tui {
namespace {

struct KeyHelp {
  std::string_view key;
  std::string_view what;
};

// Listed when the screen is Main. The array takes its length from the entries, so a new row needs
// no count changed.
constexpr std::array MAIN_KEYS{
    KeyHelp{"Up/Down", "select a tunnel"},
    KeyHelp{"C", "copy the selected tunnel's public address"},
    KeyHelp{"O", "open the dashboard in the browser (once paired through it)"},
    KeyHelp{"L", "log in again (when the Edge rejected the access)"},
    KeyHelp{"D", "check each link to the Edge and the game servers (doctor)"},
    KeyHelp{"?", "show or hide this list (Esc hides it too)"},
    KeyHelp{"Q", "quit (Ctrl+C too)"},
};
// Stands for each state other than Main, so it covers contacting, waiting for approval and a
// failed login alike.
constexpr std::array LOGIN_KEYS{
    KeyHelp{"O", "open the approval link in the browser"},
    KeyHelp{"C", "copy the approval link"},
    KeyHelp{"R", "try again after a failed login"},
    KeyHelp{"Esc", "back to the tunnels (when this computer is already paired)"},
    KeyHelp{"?", "show or hide this list (Esc hides it too)"},
    KeyHelp{"Q", "quit (Ctrl+C too)"},
};
// The widest key with its brackets ("[Up/Down]"), so that the descriptions line up.
constexpr std::size_t KEY_COLUMN = 9;

}  // namespace

void draw_keys_screen(const InterfaceState& state, Grid& grid, Area area) {
  const int right = area.x + area.width;
  const int bottom = area.y + area.height;
  int y = area.y;
  if (y < bottom) grid.put_line(area.x, y, header_line(Span{"Keys", Style{Colour::Default, true}}), right);
  // Leaves one blank row between the header and the first key.
  y += 2;
  const bool on_main = std::holds_alternative<screens::Main>(state.screen);
  const auto draw_all = [&](const auto& keys) {
    for (const KeyHelp& k : keys) {
      // Ends the list at the area's bottom; the remaining keys are left out.
      if (y >= bottom) return;
      std::string key = "  [" + std::string(k.key) + "]";
      // Two blanks of indent, nine columns for the bracketed key and two of gap make 13. "  [C]"
      // has 5 characters and gets 8 blanks, and the max stops resize from cutting a key longer
      // than KEY_COLUMN.
      key.resize(std::max(key.size(), KEY_COLUMN + 4), ' ');
      const int x = grid.put(area.x, y, key, Style{Colour::Default, true}, right);
      grid.put(x, y, k.what, PLAIN, right);
      ++y;
    }
  };
  if (on_main) {
    draw_all(MAIN_KEYS);
  } else {
    draw_all(LOGIN_KEYS);
  }
}

}  // namespace velmora::agent::tui
