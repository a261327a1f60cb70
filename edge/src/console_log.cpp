/*
 * Installs one log sink that filters events by level and prints each as a line on standard output.
 */
#include "console_log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstdio>
#include <mutex>

namespace velmora::edge {

void install_console_log(log::Level min_level) {
  static std::mutex out_mutex;
  log::install([min_level](log::Level level, std::string_view) { return level >= min_level; },
               [](const log::Event& event) {
                 auto line = fmt::format("{:%Y-%m-%dT%H:%M:%S}Z {:>5} {}: {}\n",
                                         std::chrono::floor<std::chrono::milliseconds>(event.time),
                                         log::level_name(event.level), event.target, log::render_message(event));
                 // The line is formatted before the lock is taken, so threads wait for each other
                 // only while writing. The static mutex outlives this call.
                 std::lock_guard lock(out_mutex);
                 std::fwrite(line.data(), 1, line.size(), stdout);
                 std::fflush(stdout);
               });
}

}  // namespace velmora::edge
