/*
 * Copies each log event into a process-wide list through a sink that is installed once. Every
 * LogCapture reads and clears that same list, so constructing a second one also empties what the
 * first would see.
 */
#include "support/log_capture.hpp"

#include <mutex>

namespace velmora::test {
namespace {

std::mutex g_mutex;
std::vector<CapturedEvent> g_events;

void install_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    log::install([](log::Level, std::string_view) { return true; },
                 [](const log::Event& event) {
                   // The copy and the rendering are done before the lock is taken, so the mutex
                   // covers only the append.
                   CapturedEvent captured{event.level, std::string(event.target), std::string(event.message),
                                          log::render_message(event)};
                   std::lock_guard lock(g_mutex);
                   g_events.push_back(std::move(captured));
                 });
  });
}

}  // namespace

LogCapture::LogCapture() {
  install_once();
  clear();
}

std::vector<CapturedEvent> LogCapture::events() const {
  std::lock_guard lock(g_mutex);
  return g_events;
}

std::vector<CapturedEvent> LogCapture::events_for(std::string_view target) const {
  std::vector<CapturedEvent> out;
  // events() returns a copy, so moving elements out of it leaves the shared list intact.
  for (auto& event : events()) {
    if (event.target == target) out.push_back(std::move(event));
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(g_mutex);
  g_events.clear();
}

}  // namespace velmora::test
