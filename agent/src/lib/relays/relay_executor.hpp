// Where detached relay tasks run: each relay gets a strand of its own on the runtime's threads, so
// relays run in parallel while each one's socket and stream operations stay serialised.
#pragma once

#include <asio/any_io_executor.hpp>

namespace velmora::agent {

// `executor` without its strand, when it is one: the session and its workers share a strand, and a
// relay started from there must not be bound to it.
asio::any_io_executor unwrap_strand(const asio::any_io_executor& executor);

// A new strand on the threads behind `executor`.
asio::any_io_executor new_relay_strand(const asio::any_io_executor& executor);

}  // namespace velmora::agent
