// The stream task and the TCP relay: every player TCP connection arrives as a bidirectional stream
// opened by the Edge, and each one is joined to a new TCP connection to the tunnel's local server.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "lib/session_figures.hpp"
#include "lib/tunnel_table.hpp"
#include "velmora/base/error.hpp"
#include "velmora/quic/connection.hpp"
#include "velmora/quic/stream.hpp"

namespace velmora::agent {

// Largest single read while the stream header is incomplete, and the size at which an incomplete
// header is given up.
inline constexpr std::size_t HEADER_READ_CHUNK = 64;
// Longest wait for a complete stream header. A stream that never completes one would otherwise hold
// one of the connection's stream slots for ever; after it the stream is reset both ways.
inline constexpr std::chrono::milliseconds STREAM_HEADER_TIMEOUT{10'000};
// Application error code of the reset of a stream whose header did not arrive in time.
inline constexpr std::uint64_t STREAM_HEADER_TIMEOUT_CODE = 0;
// Size of each direction's copy buffer, reused for the whole connection.
inline constexpr std::size_t RELAY_BUFFER_SIZE = 8192;

// The DEBUG message of a relay that ended before its copy phase (field `error`).
inline constexpr std::string_view TCP_RELAY_ENDED = "tcp stream relay ended";

// Accepts the streams the Edge opens until the connection stops accepting them, and starts one
// detached relay per stream on a strand of its own. Cancelling this task stops accepting; running
// relays carry on until their stream or local connection ends. Relays count into `figures` when
// given.
asio::awaitable<void> accept_tunnel_streams(std::shared_ptr<quic::Connection> connection,
                                            std::shared_ptr<TunnelTable> tunnels, asio::ip::address local_host,
                                            std::shared_ptr<SessionFigures> figures = nullptr,
                                            std::chrono::milliseconds header_timeout = STREAM_HEADER_TIMEOUT);

// One player connection: reads the stream header (within `header_timeout`), looks the tunnel up, connects to local_host and
// the tunnel's local port, sends the PROXY v2 header when asked and the early data, then copies both
// ways until the local server closes. Gives an error only for a failure before the copy phase.
// With `figures`, the player counts in its tunnel's counters from the lookup to the end, and so do
// the player's bytes (to_local) and the server's (to_edge).
asio::awaitable<Result<void>> relay_tcp_stream(std::shared_ptr<quic::Stream> stream,
                                               std::shared_ptr<TunnelTable> tunnels, asio::ip::address local_host,
                                               std::shared_ptr<SessionFigures> figures = nullptr,
                                               std::chrono::milliseconds header_timeout = STREAM_HEADER_TIMEOUT);

}  // namespace velmora::agent
