// One connection attempt to the Edge: TLS trust from the settings, the QUIC transport settings, a
// fresh endpoint and the handshake.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "config/edge_settings.hpp"
#include "velmora/base/error.hpp"
#include "velmora/quic/endpoint.hpp"
#include "velmora/tls/client_config.hpp"

namespace velmora::agent {

// The trust the settings ask for: any certificate when verification is skipped, else the public
// roots plus the configured CA PEM when there is one, else the public roots.
tls::TlsTrust edge_tls_trust(const EdgeSettings& settings);

// The QUIC transport settings of the Edge connection: the QUIC library's defaults (keep-alive,
// idle timeout, datagram buffers, stream limits: velmora/quic/settings.hpp) with the given
// congestion controller.
quic::Settings edge_quic_settings(quic::Congestion congestion);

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
