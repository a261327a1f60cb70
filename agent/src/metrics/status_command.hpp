// `velmora-agent status`: asks a running agent's metrics endpoint how it is doing and prints it
// for a person.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdio>

namespace velmora::agent::metrics {

// How long the agent may take to answer in all.
inline constexpr std::chrono::milliseconds STATUS_TIME_LIMIT = std::chrono::seconds(5);

// Prints the report on `out` and gives 0 when the agent is connected to an Edge; gives 1 when it
// answers but is not connected, or (said on `err`, with the address) when nothing answers there.
asio::awaitable<int> status_command(asio::ip::tcp::endpoint address, std::FILE* out, std::FILE* err,
                                    std::chrono::milliseconds time_limit = STATUS_TIME_LIMIT);

}  // namespace velmora::agent::metrics
