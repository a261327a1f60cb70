// The admin interface of the local Edge: JSON lines over a loopback TCP port. Each line is one
// command object with a "cmd" member; each answer is one line, {"ok":true,...} or
// {"ok":false,"error":"..."}. docs/LOCAL-EDGE.md lists the commands.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>

#include <nlohmann/json.hpp>

#include "velmora/base/error.hpp"

namespace velmora::edge {

class LocalEdge;

// Longest command line accepted; a longer one ends that admin connection.
inline constexpr std::size_t MAX_ADMIN_LINE = 4 * 1024 * 1024;

// Runs one command and gives its answer; waiting commands ("events" with "wait_ms") suspend.
asio::awaitable<nlohmann::json> run_admin_command(std::shared_ptr<LocalEdge> edge, const nlohmann::json& command);

// Binds `endpoint` (loopback only) and serves admin connections; gives the bound address.
Result<asio::ip::tcp::endpoint> start_admin_server(std::shared_ptr<LocalEdge> edge, asio::ip::tcp::endpoint endpoint);

}  // namespace velmora::edge
