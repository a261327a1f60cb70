// The interface's captured log: the latest lines, written from any thread, read by the drawing code.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "velmora/base/log.hpp"

namespace velmora::agent {

// How many captured lines are kept; a new line beyond this pushes out the oldest.
inline constexpr std::size_t LOG_BUFFER_CAPACITY = 500;

// One captured log event.
struct LogLine {
  log::Level level;  // the event's level, which colours the line
  std::string text;  // the complete line as displayed

  friend bool operator==(const LogLine&, const LogLine&) = default;
};

class LogBuffer {
 public:
  // Appends a line, first removing the oldest when the buffer is full.
  void push(LogLine line);

  // Calls `read(lines)` with the lines, oldest first, while holding the lock; `read` must not log.
  template <class F>
  void read(F&& read) const {
    std::lock_guard lock(mutex_);
    std::forward<F>(read)(static_cast<const std::deque<LogLine>&>(lines_));
  }

  // A copy of the lines, oldest first.
  std::vector<LogLine> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::deque<LogLine> lines_;
};

}  // namespace velmora::agent
