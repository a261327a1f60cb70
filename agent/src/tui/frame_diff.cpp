/*
 * Compares two frames cell by cell and emits escape sequences for the cells that differ. A run of
 * changed cells in a row gets one cursor move, after which the terminal advances as characters are
 * written. The selected style is tracked across runs and rows, so its sequence is sent again only
 * when the style changes.
 */
#include "tui/frame_diff.hpp"

#include <fmt/format.h>

#include "velmora/base/utf8.hpp"

namespace velmora::agent::tui {
namespace {

std::string_view colour_code(Colour colour) {
  switch (colour) {
    case Colour::Default: return "39";
    case Colour::Yellow: return "33";
    case Colour::Green: return "32";
    case Colour::Red: return "31";
    case Colour::Cyan: return "36";
    case Colour::DarkGray: return "90";
  }
  return "39";
}

// Sets `style` from any previous one: a reset first, so bold never lingers.
void select_style(std::string& out, Style style) {
  // Bold yellow gives ESC[0;1;33m; the default colour needs no code because the 0 already selects
  // it.
  out += "\x1b[0";
  if (style.bold) out += ";1";
  if (style.colour != Colour::Default) {
    out += ';';
    out += colour_code(style.colour);
  }
  out += 'm';
}

}  // namespace

std::string frame_diff(const Grid* previous, const Grid& next) {
  std::string out;
  const Grid blank(next.width(), next.height());
  const Grid* before = previous;
  if (before == nullptr || before->width() != next.width() || before->height() != next.height()) {
    out += "\x1b[0m\x1b[2J";
    // A cleared screen matches a blank grid, so plain spaces in `next` count as unchanged and are
    // skipped.
    before = &blank;
  }
  Style current;
  bool style_known = false;
  for (int y = 0; y < next.height(); ++y) {
    int x = 0;
    while (x < next.width()) {
      if (before->at(x, y) == next.at(x, y)) {
        ++x;
        continue;
      }
      // Terminal rows and columns count from 1, so cell (0, 0) is addressed as 1;1.
      fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", y + 1, x + 1);
      while (x < next.width() && !(before->at(x, y) == next.at(x, y))) {
        const Cell& cell = next.at(x, y);
        if (!style_known || !(cell.style == current)) {
          select_style(out, cell.style);
          current = cell.style;
          style_known = true;
        }
        append_utf8(out, cell.ch);
        ++x;
      }
    }
  }
  if (style_known && !(current == Style{})) out += "\x1b[0m";
  return out;
}

}  // namespace velmora::agent::tui
