/*
 * Adds and copies log lines under one mutex; dropping the oldest before appending keeps the count
 * within LOG_BUFFER_CAPACITY.
 */
#include "tui/log_buffer.hpp"

#include <utility>

namespace velmora::agent {

void LogBuffer::push(LogLine line) {
  std::lock_guard lock(mutex_);
  if (lines_.size() >= LOG_BUFFER_CAPACITY) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::vector<LogLine> LogBuffer::snapshot() const {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

}  // namespace velmora::agent
