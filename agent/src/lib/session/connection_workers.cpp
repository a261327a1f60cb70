#include "lib/session/connection_workers.hpp"

#include "lib/probes/probe_task.hpp"
#include "lib/relays/relay_executor.hpp"
#include "lib/relays/tcp_relay.hpp"
#include "lib/relays/udp_relay.hpp"
#include "lib/relays/udp_session_map.hpp"
#include "platform/process_limits.hpp"

namespace velmora::agent {

void ConnectionWorkers::spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  tasks_.push_back(TaskHandle<void>::start(new_relay_strand(executor), std::move(task)));
}

void ConnectionWorkers::cancel() {
  for (const auto& task : tasks_) task.cancel();
}

asio::awaitable<void> ConnectionWorkers::wait() const { return wait_all(tasks_); }

ConnectionWorkers start_connection_workers(const asio::any_io_executor& executor, const ConnectionContext& context) {
  ConnectionWorkers workers;
  workers.spawn(executor, run_probe_task(context.probe_interval, context.control, context.tunnels, context.local_host,
                                         context.figures));
  workers.spawn(executor, accept_tunnel_streams(context.connection, context.tunnels, context.local_host, context.figures));
  // Read per connection: the soft limit is raised at start, and a test may lower it.
  auto flows = std::make_shared<UdpSessionMap>(udp_flow_cap(platform::descriptor_limit()));
  workers.spawn(executor, relay_datagrams(context.connection, context.tunnels, std::move(flows), context.local_host,
                                          UDP_SESSION_IDLE_TIMEOUT, context.figures));
  return workers;
}

}  // namespace velmora::agent
