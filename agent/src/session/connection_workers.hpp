// The three tasks that serve one authenticated Edge connection: heartbeat and probes, Edge-opened
// streams, and datagrams. The session starts them through `start_connection_workers` once the
// tunnel table is filled and cancels them when its control loop ends.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <chrono>
#include <memory>
#include <vector>

#include "probes/probe_task.hpp"
#include "relays/relay_executor.hpp"
#include "relays/tcp_relay.hpp"
#include "relays/udp_relay.hpp"
#include "relays/udp_flow_map.hpp"
#include "tunnels/control_writer.hpp"
#include "tunnels/session_figures.hpp"
#include "tunnels/tunnel_table.hpp"
#include "platform/process_limits.hpp"
#include "velmora/base/task_handle.hpp"

namespace velmora::agent {

// What the workers of one connection share with the session.
template <class Connection>
struct ConnectionContext {
  std::shared_ptr<Connection> connection;        // the Edge connection
  std::shared_ptr<TunnelTable> tunnels;          // written only by the session
  std::shared_ptr<ControlWriter> control;        // the locked control-stream send half
  asio::ip::address local_host;                  // where the local game servers listen
  std::chrono::milliseconds probe_interval;      // heartbeat and probe period
  std::shared_ptr<SessionFigures> figures;       // counted into by the workers and their relays; may be null
};

// Handles of the running workers, each on a strand of its own. Cancelling is a request, posted
// onto each task's strand and honoured at its next await; the tasks keep their own references to
// what they use until then.
class ConnectionWorkers {
 public:
  ConnectionWorkers() = default;
  ConnectionWorkers(ConnectionWorkers&&) = default;
  ConnectionWorkers& operator=(ConnectionWorkers&&) = default;
  ConnectionWorkers(const ConnectionWorkers&) = delete;
  ConnectionWorkers& operator=(const ConnectionWorkers&) = delete;
  // Cancels whatever is still running.
  ~ConnectionWorkers() { cancel(); }

  // Cancels the workers in the order they were started, without waiting for them.
  void cancel();
  // Waits until every worker has ended (after `cancel`, or on their own).
  asio::awaitable<void> wait() const;
  // Cancels the workers and gives them at most `grace` to end, so that their flows and relays let
  // go of the connection before the next one starts.
  asio::awaitable<void> stop(std::chrono::milliseconds grace);

  // Starts one worker task on a new strand of `executor`'s pool; used by `start_connection_workers`.
  void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task);

 private:
  std::vector<TaskHandle<void>> tasks_;
};

// Starts, in this order, the heartbeat and probe task, the stream task and the datagram task.
template <class Connection>
ConnectionWorkers start_connection_workers(const asio::any_io_executor& executor,
                                           const ConnectionContext<Connection>& context) {
  ConnectionWorkers workers;
  workers.spawn(executor, run_probe_task(context.probe_interval, context.control, context.tunnels, context.local_host,
                                         context.figures));
  // Read per connection: the soft limit is raised at start, and a test may lower it. TCP relays
  // are capped as the UDP flows are, and both together leave PROCESS_DESCRIPTORS to the rest.
  const std::uint64_t descriptor_limit = platform::descriptor_limit();
  auto flows = std::make_shared<UdpFlowMap>(udp_flow_cap(descriptor_limit));
  auto relays = std::make_shared<TcpRelaySet>(tcp_relay_cap(descriptor_limit), [flows] { return flows->size(); },
                                              relay_descriptor_cap(descriptor_limit));
  workers.spawn(executor, accept_tunnel_streams(context.connection, context.tunnels, context.local_host, context.figures,
                                                STREAM_HEADER_TIMEOUT, std::move(relays)));
  workers.spawn(executor, relay_datagrams(context.connection, context.tunnels, std::move(flows), context.local_host,
                                          UDP_FLOW_IDLE_TIMEOUT, context.figures));
  return workers;
}

}  // namespace velmora::agent
