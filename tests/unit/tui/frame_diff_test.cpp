/*
 * Checks the grid that drawing writes into and the escape sequences that turn one grid into the
 * next. frame_diff compares the previous grid with the new one and returns just the text to send;
 * with no previous grid, or one of another size, it clears and redraws.
 */
#include "tui/frame_diff.hpp"

#include <gtest/gtest.h>

namespace velmora::agent::tui {
namespace {

TEST(Grid, CutsTextAtTheEdgeAndNeutralisesControlCharacters) {
  Grid grid(6, 2);
  grid.put(0, 0, "abcdefgh", PLAIN);
  // A control character is drawn as its escape, which the edge cuts like any text.
  grid.put(0, 1, "\x1b[2J\xc3\xa9", PLAIN);
  EXPECT_EQ(grid.rows(), (std::vector<std::string>{"abcdef", "\\u{1b}"}));
  EXPECT_EQ(grid.at(0, 1).ch, U'\\');
  // Rows outside the grid and negative columns are ignored.
  grid.put(-2, 5, "zz", PLAIN);
  // X falls at column -1 and is lost; Y lands in column 0.
  grid.put(-1, 0, "XY", PLAIN);
  EXPECT_EQ(grid.row_text(0), "Ybcdef");
}

TEST(FrameDiff, FirstFrameClearsAndWritesEveryNonBlankCell) {
  Grid next(4, 2);
  next.put(0, 0, "ab", Style{Colour::Red, true});
  next.put(1, 1, "c", PLAIN);
  EXPECT_EQ(frame_diff(nullptr, next), "\x1b[0m\x1b[2J\x1b[1;1H\x1b[0;1;31mab\x1b[2;2H\x1b[0mc");
}

TEST(FrameDiff, OnlyChangedRunsAreWritten) {
  Grid before(8, 2);
  before.put(0, 0, "Velmora", PLAIN);
  Grid after = before;
  after.put(2, 0, "LM", PLAIN);
  after.put(0, 1, "x", Style{Colour::Cyan, false});
  // Cursor positions count from 1, row first: column 2 of row 0 is 1;3. The closing reset follows
  // because the last style was not plain.
  EXPECT_EQ(frame_diff(&before, after), "\x1b[1;3H\x1b[0mLM\x1b[2;1H\x1b[0;36mx\x1b[0m");
  EXPECT_EQ(frame_diff(&after, after), "");
}

TEST(FrameDiff, StyleChangeAloneRewritesTheCell) {
  Grid before(3, 1);
  before.put(0, 0, "abc", PLAIN);
  Grid after = before;
  // The third argument is the end column, exclusive: only b changes.
  after.restyle(1, 0, 2, Style{Colour::Default, true});
  EXPECT_EQ(frame_diff(&before, after), "\x1b[1;2H\x1b[0;1mb\x1b[0m");
}

TEST(FrameDiff, SizeChangeRedrawsEverything) {
  Grid before(3, 1);
  before.put(0, 0, "abc", PLAIN);
  Grid after(4, 1);
  after.put(0, 0, "abc", PLAIN);
  EXPECT_EQ(frame_diff(&before, after), "\x1b[0m\x1b[2J\x1b[1;1H\x1b[0mabc");
}

}  // namespace
}  // namespace velmora::agent::tui
