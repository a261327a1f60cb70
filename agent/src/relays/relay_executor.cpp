/*
 * Picks the executor of a new relay, unwrapping the caller's strand first so that relays do not
 * queue behind it.
 */
#include "relays/relay_executor.hpp"

#include "runtime/thread_contexts.hpp"

#include <asio/strand.hpp>

namespace velmora::agent {

asio::any_io_executor new_relay_executor(const asio::any_io_executor& executor) {
  auto inner = unwrap_strand(executor);
  if (served_by_one_thread(inner)) return inner;
  return asio::make_strand(inner);
}

}  // namespace velmora::agent
