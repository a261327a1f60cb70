/*
 * Stores a frame as one row-major vector, where cell (x, y) sits at y * width + x. Writes are
 * clipped to the grid, so callers may pass positions partly or wholly outside it. Reading a row
 * back as text goes through the unchecked `at`, so that row must exist.
 */
#include "tui/cell_grid.hpp"

#include <algorithm>

#include "velmora/base/log.hpp"
#include "velmora/base/utf8.hpp"

namespace velmora::agent::tui {
namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

Grid::Grid(int width, int height)
    : width_(std::max(width, 0)), height_(std::max(height, 0)), cells_(static_cast<std::size_t>(width_ * height_)) {}

int Grid::put(int x, int y, std::string_view text, Style style, int right) {
  const int limit = right < 0 ? width_ : std::min(right, width_);
  const bool row_visible = y >= 0 && y < height_;
  // Texts from outside (a node id, a public host) are drawn as the log writes them: a control
  // character shows as its escape and never reaches the terminal.
  const std::string safe = log::escape_control(text);
  // The column advances even for characters that are not drawn: "hello" at x = 3 in a visible row
  // 6 wide draws "hel" and returns 8, and text starting at x = -2 loses its first two characters.
  for (char32_t c : utf8_scalars(safe)) {
    if (row_visible && x >= 0 && x < limit) cells_[static_cast<std::size_t>(y * width_ + x)] = Cell{c, style};
    ++x;
  }
  return x;
}

void Grid::set(int x, int y, Cell cell) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  // Cells are later written to the terminal as they are, so a control character has to be replaced
  // before it is stored.
  if (is_control(cell.ch)) cell.ch = UTF8_REPLACEMENT;
  cells_[static_cast<std::size_t>(y * width_ + x)] = cell;
}

int Grid::put_line(int x, int y, const Line& line, int right) {
  for (const Span& span : line) x = put(x, y, span.text, span.style, right);
  return x;
}

void Grid::restyle(int x, int y, int right, Style style) {
  if (y < 0 || y >= height_) return;
  for (int i = std::max(x, 0); i < std::min(right, width_); ++i) cells_[static_cast<std::size_t>(y * width_ + i)].style = style;
}

std::string Grid::row_text(int y) const {
  std::string out;
  int end = width_;
  while (end > 0 && at(end - 1, y).ch == U' ') --end;
  for (int x = 0; x < end; ++x) append_utf8(out, at(x, y).ch);
  return out;
}

std::vector<std::string> Grid::rows() const {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(height_));
  for (int y = 0; y < height_; ++y) out.push_back(row_text(y));
  return out;
}

}  // namespace velmora::agent::tui
