// Captures log events in memory so tests can check exact lines. The logging destination is
// process-wide: the first use installs the capture (everything enabled) for the rest of the run.
#pragma once

#include <string>
#include <vector>

#include "velmora/base/log.hpp"

namespace velmora::test {

struct CapturedEvent {
  log::Level level;
  std::string target;
  std::string message;   // the message alone
  std::string rendered;  // the message and its fields, as log::render_message gives them
};

class LogCapture {
 public:
  // Installs the capture on first use and drops what earlier tests left behind.
  LogCapture();
  // The events so far, oldest first.
  std::vector<CapturedEvent> events() const;
  // The events of one target.
  std::vector<CapturedEvent> events_for(std::string_view target) const;
  void clear();
};

}  // namespace velmora::test
