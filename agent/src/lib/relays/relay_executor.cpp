/*
 * Chooses a relay's executor by peeling off one strand layer, then adding a fresh strand unless
 * one thread serves what lies beneath.
 */
#include "lib/relays/relay_executor.hpp"

#include "lib/thread_contexts.hpp"

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

namespace velmora::agent {

asio::any_io_executor unwrap_strand(const asio::any_io_executor& executor) {
  // target() is null unless the stored type matches exactly, hence one test per strand type.
  if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) return strand->get_inner_executor();
  if (auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

asio::any_io_executor new_relay_executor(const asio::any_io_executor& executor) {
  auto inner = unwrap_strand(executor);
  if (served_by_one_thread(inner)) return inner;
  return asio::make_strand(inner);
}

}  // namespace velmora::agent
