#include "lib/connection_workers.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "lib/probe_task.hpp"
#include "lib/tcp_relay.hpp"
#include "lib/udp_relay.hpp"
#include "lib/udp_session_map.hpp"

namespace velmora::agent {

void ConnectionWorkers::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  // The completion handler keeps the signal alive for as long as the task can still look at its
  // slot; a cancelled task ends with an exception that is expected and swallowed here.
  asio::co_spawn(executor, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
  signals_.push_back(std::move(signal));
  executor_ = executor;
}

void ConnectionWorkers::cancel() {
  if (signals_.empty()) return;
  asio::post(executor_, [signals = std::move(signals_)] {
    for (const auto& signal : signals) signal->emit(asio::cancellation_type::terminal);
  });
  signals_.clear();
}

ConnectionWorkers start_connection_workers(const asio::any_io_executor& executor, const ConnectionContext& context) {
  ConnectionWorkers workers;
  workers.spawn(executor, run_probe_task(context.probe_interval, context.control, context.tunnels, context.local_host,
                                         context.figures));
  workers.spawn(executor, accept_tunnel_streams(context.connection, context.tunnels, context.local_host, context.figures));
  workers.spawn(executor, relay_datagrams(context.connection, context.tunnels, std::make_shared<UdpSessionMap>(),
                                          context.local_host, UDP_SESSION_IDLE_TIMEOUT, context.figures));
  return workers;
}

}  // namespace velmora::agent
