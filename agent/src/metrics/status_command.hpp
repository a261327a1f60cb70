// `velmora-agent status`: asks a running agent's metrics endpoint how it is doing and prints it
// for a person.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdio>
#include <expected>
#include <string>
#include <vector>

#include "metrics/exposition.hpp"

namespace velmora::agent::metrics {

// How long the agent may take to answer in all.
inline constexpr std::chrono::milliseconds STATUS_TIME_LIMIT = std::chrono::seconds(5);

// Why no agent's page could be read at an address: nothing answered there (`answered` false:
// refused, silent), or something did, but not with a metrics page.
struct AgentPageProblem {
  bool answered = false;
  std::string reason;
};

// GET /metrics at `address` within `time_limit`, read back as samples.
asio::awaitable<std::expected<std::vector<Sample>, AgentPageProblem>> read_agent_page(
    asio::ip::tcp::endpoint address, std::chrono::milliseconds time_limit = STATUS_TIME_LIMIT);

// Prints the report on `out` and gives 0 when the agent is connected to an Edge; gives 1 when it
// answers but is not connected, or (said on `err`, with the address) when nothing answers there.
asio::awaitable<int> status_command(asio::ip::tcp::endpoint address, std::FILE* out, std::FILE* err,
                                    std::chrono::milliseconds time_limit = STATUS_TIME_LIMIT);

}  // namespace velmora::agent::metrics
