// Where detached relay tasks run: each relay's socket and stream operations stay serialised, and
// relays on different threads run in parallel.
#pragma once

#include <asio/any_io_executor.hpp>

namespace velmora::agent {

// An executor for a new relay on the threads behind `executor`: a strand of its own where several
// threads serve them, the loop itself where one thread does (the runtime's loops), since a strand
// there serialises nothing more and adds a queue to every hand-off between the relay and its
// connection.
asio::any_io_executor new_relay_executor(const asio::any_io_executor& executor);

}  // namespace velmora::agent
