// What `velmora-agent status` prints, from the samples of an agent's metrics page.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "metrics/exposition.hpp"

namespace velmora::agent::metrics {

struct StatusReport {
  bool connected = false;
  std::string text;  // for standard output, one line per item, each ending in a line break
};

// The connection state (with the Edge node, its address and how long the connection has been up
// when connected), then one line per tunnel: protocol, public address, local address, players,
// the local server's state and the traffic each way.
StatusReport status_report(const std::vector<Sample>& samples, std::chrono::system_clock::time_point now);

// "42s", "5m 07s", "3h 05m", "2d 04h".
std::string uptime_text(std::chrono::seconds uptime);

}  // namespace velmora::agent::metrics
