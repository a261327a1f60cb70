// The readable errors that end a connection or fail a stream operation.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "velmora/base/error.hpp"

namespace velmora::quic::detail {

// "connection lost: idle timeout"
Error idle_timeout_error();
// "connection lost: stateless reset"
Error stateless_reset_error();
// "connection closed" (closed on this side)
Error locally_closed_error();
// "connection closed by peer: ..." with the peer's reason, or its TLS alert, or its error code.
Error peer_closed_error(const ngtcp2_connection_close_error& ccerr);
// The peer's leaf certificate (DER) as the session received it; empty when none came.
std::vector<std::uint8_t> peer_leaf_certificate(gnutls_session_t session);
// "TLS handshake failed: ..." with the certificate verdict or the alert we sent.
Error tls_failure_error(gnutls_session_t session, std::uint8_t alert);
// "QUIC connection failed: ..." with ngtcp2's text for a library error.
Error transport_failure_error(int liberr);
// "server does not support QUIC version 1"
Error version_negotiation_error();

// Stream operation errors.
Error stream_reset_by_peer_error(std::uint64_t code);
Error stream_stopped_by_peer_error();
Error stream_reset_locally_error();
Error stream_finished_error();
Error stream_read_stopped_error();
Error stream_closed_error();
Error early_end_of_stream_error(std::size_t wanted, std::size_t got);
Error operation_busy_error(std::string_view what);

// Datagram errors.
Error datagrams_unsupported_error();
Error datagram_too_large_error(std::size_t size, std::size_t limit);

}  // namespace velmora::quic::detail
