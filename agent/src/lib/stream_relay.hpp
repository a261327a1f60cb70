// The stream task and the TCP relay: every player TCP connection arrives as a bidirectional stream
// opened by the Edge; each is joined to a new TCP connection to the tunnel's local server.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <cstddef>
#include <memory>

#include "lib/tunnel_table.hpp"
#include "velmora/base/error.hpp"
#include "velmora/quic/connection.hpp"

namespace velmora::agent {

// Largest single read while the stream header is incomplete, and the size at which an incomplete
// header is given up.
inline constexpr std::size_t HEADER_READ_CHUNK = 64;
// Size of each direction's copy buffer.
inline constexpr std::size_t RELAY_BUFFER_SIZE = 8192;

// Accepts streams until the connection stops accepting them. Each stream gets a relay task on its
// own strand of `relay_executor`; relays outlive this task and end with their streams.
asio::awaitable<void> accept_tunnel_streams(std::shared_ptr<quic::Connection> connection,
                                            std::shared_ptr<TunnelTable> tunnels, asio::ip::address local_host,
                                            asio::any_io_executor relay_executor);

// One player connection: header, tunnel lookup, local connect, optional PROXY v2 header, early
// data, then copying both ways until the local server closes. Gives an error only for a failure
// before the copy phase; the copy phase ends quietly.
asio::awaitable<Result<void>> relay_tcp_stream(std::shared_ptr<quic::Stream> stream, std::shared_ptr<TunnelTable> tunnels,
                                               asio::ip::address local_host);

}  // namespace velmora::agent
