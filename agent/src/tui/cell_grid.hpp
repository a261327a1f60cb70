// One frame of the interface: a grid of styled character cells, drawn into by the screens and
// flushed to the terminal by frame_diff. Pure, so frames can be compared as text in tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::agent::tui {

// Foreground colours the interface uses; the background is always the terminal's own.
enum class Colour : std::uint8_t { Default, Yellow, Green, Red, Cyan, DarkGray };

struct Style {
  Colour colour = Colour::Default;
  bool bold = false;
  friend bool operator==(const Style&, const Style&) = default;
};

inline constexpr Style PLAIN{};

struct Cell {
  char32_t ch = U' ';
  Style style;
  friend bool operator==(const Cell&, const Cell&) = default;
};

// A piece of text in one style, and a row made of such pieces.
struct Span {
  std::string text;
  Style style;
};
using Line = std::vector<Span>;

// A rectangle of the grid, in cells.
struct Area {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

class Grid {
 public:
  Grid() = default;
  Grid(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  Area area() const { return {0, 0, width_, height_}; }
  const Cell& at(int x, int y) const { return cells_[static_cast<std::size_t>(y * width_ + x)]; }

  // Writes `text` from (x, y), one cell per scalar value, cut at `right` (exclusive; the grid's
  // edge at most). Control characters, which would steer the terminal, are drawn escaped as the
  // log writes them (`log::escape_control`: "\u{1b}"). Gives the column after the last cell written
  // to (or that would have been).
  int put(int x, int y, std::string_view text, Style style, int right = -1);
  // Sets one cell; a control character there is drawn as U+FFFD. Outside the grid it is ignored.
  void set(int x, int y, Cell cell);
  // The pieces of `line` one after the other, within `right`.
  int put_line(int x, int y, const Line& line, int right = -1);
  // Sets the style of the cells [x, right) of row y, keeping their characters.
  void restyle(int x, int y, int right, Style style);

  // Row y as UTF-8 text, trailing blanks removed; styles are not shown.
  std::string row_text(int y) const;
  // Every row as `row_text` gives it.
  std::vector<std::string> rows() const;

  friend bool operator==(const Grid&, const Grid&) = default;

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<Cell> cells_;
};

}  // namespace velmora::agent::tui
