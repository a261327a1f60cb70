#include <algorithm>
#include <deque>

#include "tui/screen_parts.hpp"
#include "velmora/base/utf8.hpp"

namespace velmora::agent::tui {
namespace {

Style level_style(log::Level level) {
  if (level == log::Level::warn) return Style{Colour::Yellow, false};
  if (level == log::Level::error) return Style{Colour::Red, false};
  return PLAIN;
}

}  // namespace

std::vector<Line> log_panel_rows(const LogBuffer& log, int width, int height) {
  const std::size_t wrap = static_cast<std::size_t>(std::max(width - 2, 1));
  const std::size_t wanted = static_cast<std::size_t>(std::max(height, 0));
  std::deque<Line> rows;
  // Newest first, and only as far back as the panel can show: the work under the buffer's lock
  // stays bounded by the panel's size, not by the buffer's.
  log.read([&](const std::deque<LogLine>& lines) {
    for (auto line = lines.rbegin(); line != lines.rend() && rows.size() < wanted; ++line) {
      const std::u32string scalars = utf8_scalars(line->text);
      const Style style = level_style(line->level);
      std::vector<Line> pieces;
      std::size_t at = 0;
      do {
        std::string piece = "  ";
        for (char32_t c : scalars.substr(at, wrap)) append_utf8(piece, c);
        pieces.push_back(Line{Span{std::move(piece), style}});
        at += wrap;
      } while (at < scalars.size());
      rows.insert(rows.begin(), pieces.begin(), pieces.end());
    }
  });
  while (rows.size() > wanted) rows.pop_front();
  return {rows.begin(), rows.end()};
}

}  // namespace velmora::agent::tui
