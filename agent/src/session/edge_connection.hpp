// One connection attempt to the Edge: TLS trust from the settings, the QUIC transport constants,
// a fresh endpoint and the handshake.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "config/edge_settings.hpp"
#include "velmora/base/error.hpp"
#include "velmora/quic/endpoint.hpp"
#include "velmora/tls/client_config.hpp"

namespace velmora::agent {

// Keep-alive period of the Edge connection.
inline constexpr std::chrono::seconds KEEP_ALIVE_INTERVAL{10};
// Idle timeout of the Edge connection.
inline constexpr std::chrono::milliseconds MAX_IDLE_TIMEOUT{45'000};
// How long a handshake may take before the attempt fails as unanswered: far more than any real
// round trip, far less than the idle timeout a user would otherwise sit through in silence.
inline constexpr std::chrono::seconds HANDSHAKE_TIMEOUT{10};
// Size of the datagram receive buffer and of the datagram send buffer, in bytes.
inline constexpr std::size_t DATAGRAM_BUFFER_SIZE = 2 * 1024 * 1024;
// How many bidirectional streams the Edge may have open at once: one per Java player, so this is
// the number of Java players one agent can serve at the same time. Credit comes back as they leave.
inline constexpr std::uint64_t MAX_CONCURRENT_STREAMS = 1000;
// How many unidirectional streams the Edge may have open at once (the tunnel uses none).
inline constexpr std::uint64_t MAX_CONCURRENT_UNI_STREAMS = 100;

// The trust the settings ask for: any certificate when verification is skipped, else the public
// roots plus the configured CA PEM when there is one, else the public roots.
tls::TlsTrust edge_tls_trust(const EdgeSettings& settings);

// The QUIC transport settings of the Edge connection, with the given congestion controller.
quic::Settings edge_quic_settings(quic::Congestion congestion = quic::Congestion::cubic);

// Builds everything anew (TLS configuration, PEM parsing, endpoint) and connects to the Edge.
// The endpoint binds the unspecified address of the Edge address's family. A handshake not done
// within HANDSHAKE_TIMEOUT fails with the no-answer error; a refused certificate gets a last cause
// naming the option to change.
asio::awaitable<Result<quic::ClientConnection>> connect_edge(const EdgeSettings& settings);

// The error of a handshake that nothing answered within `waited`, with what to check.
Error no_answer_error(const asio::ip::udp::endpoint& edge, std::chrono::milliseconds waited);

// The hint for a refused Edge certificate, or none for any other error.
std::optional<std::string> certificate_hint(const Error& error, const EdgeSettings& settings);

}  // namespace velmora::agent
