// What the session needs of its connection to the Edge: the control stream it opens, the players'
// streams the Edge opens, datagrams both ways, the close, and the figures. The session runs on
// QUIC; its tests also run it on in-memory streams and links that fail at a chosen operation.
#pragma once

#include <asio/awaitable.hpp>

#include <concepts>
#include <utility>

#include "lib/relays/tcp_relay.hpp"
#include "lib/relays/udp_relay.hpp"
#include "velmora/protocol/control_stream.hpp"
#include "velmora/quic/connection.hpp"

namespace velmora::agent {

// The control stream: whole frames read and written.
template <class S>
concept ControlStream = protocol::ExactByteReader<S> && protocol::ByteWriter<S>;

// The stream type behind `open_bidi_stream()`'s `awaitable<Result<std::shared_ptr<S>>>`.
template <class C>
using OpenedStream = typename decltype(std::declval<C&>().open_bidi_stream())::value_type::value_type::element_type;

template <class C>
concept EdgeLink = StreamSource<C> && DatagramLink<C> && ControlStream<OpenedStream<C>> && requires(C& connection) {
  connection.close();
  // The queue figures now, and every figure read where the connection keeps them.
  { connection.stats() } -> std::same_as<quic::ConnectionStats>;
  { connection.sample_stats() } -> std::same_as<asio::awaitable<quic::ConnectionStats>>;
};

}  // namespace velmora::agent
