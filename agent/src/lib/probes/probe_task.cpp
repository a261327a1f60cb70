#include "lib/probes/probe_task.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <vector>

#include "lib/probes/local_server_health.hpp"
#include "velmora/base/as_value.hpp"
#include "velmora/base/wall_clock.hpp"
#include "velmora/base/log.hpp"
#include "velmora/protocol/minecraft_bedrock.hpp"
#include "velmora/protocol/minecraft_java.hpp"

namespace velmora::agent {

namespace {

constexpr std::string_view PROBE_FINISHED = "local probe finished";

// Takes its arguments by value: it runs beside the pass, which may end (cancelled) before it does.
asio::awaitable<protocol::ProbeOutcome> probe(protocol::GameProtocol game, asio::ip::address local_host,
                                              std::uint16_t local_port) {
  switch (game) {
    case protocol::GameProtocol::MinecraftJava:
      co_return co_await protocol::probe_java_status(asio::ip::tcp::endpoint(local_host, local_port));
    case protocol::GameProtocol::MinecraftBedrock:
      co_return co_await protocol::probe_bedrock_pong(asio::ip::udp::endpoint(local_host, local_port));
  }
  co_return protocol::ProbeOutcome{false, "unknown protocol"};
}

// The probes of one pass, all under way at once: started together, their sockets become ready
// together and the loop wakes once for all of them instead of once per probe and step.
class ProbesInFlight {
 public:
  ProbesInFlight(const asio::any_io_executor& executor, std::size_t count)
      : outcomes_(count), failures_(count), arrived_(executor) {
    stops_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) stops_.push_back(std::make_unique<asio::cancellation_signal>());
  }

  static void start(const std::shared_ptr<ProbesInFlight>& self, const asio::any_io_executor& executor, std::size_t i,
                    asio::awaitable<protocol::ProbeOutcome> probe) {
    asio::co_spawn(executor, std::move(probe),
                   asio::bind_cancellation_slot(self->stops_[i]->slot(),
                                                [self, i](std::exception_ptr failure, protocol::ProbeOutcome outcome) {
                                                  self->failures_[i] = failure;
                                                  self->outcomes_[i] = std::move(outcome);
                                                  self->arrived_.cancel();
                                                }));
  }

  bool in(std::size_t i) const { return outcomes_[i].has_value(); }

  // Waits until probe `i` is in; false when the waiting task was cancelled, in which case every
  // probe still running is cancelled too.
  asio::awaitable<bool> wait_for(std::size_t i) {
    while (!in(i)) {
      arrived_.expires_at(asio::steady_timer::time_point::max());
      co_await arrived_.async_wait(as_value);
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        for (auto& stop : stops_) stop->emit(asio::cancellation_type::terminal);
        co_return false;
      }
    }
    co_return true;
  }

  // The outcome of probe `i`, which is in; a probe that threw rethrows here.
  protocol::ProbeOutcome take(std::size_t i) {
    if (failures_[i]) std::rethrow_exception(failures_[i]);
    return std::move(*outcomes_[i]);
  }

 private:
  std::vector<std::optional<protocol::ProbeOutcome>> outcomes_;
  std::vector<std::exception_ptr> failures_;
  std::vector<std::unique_ptr<asio::cancellation_signal>> stops_;
  asio::steady_timer arrived_;  // cancelled whenever an outcome comes in
};

}  // namespace

asio::awaitable<void> run_probe_task(std::chrono::milliseconds probe_interval, std::shared_ptr<ControlWriter> control,
                                     std::shared_ptr<TunnelTable> tunnels, asio::ip::address local_host,
                                     std::shared_ptr<SessionFigures> figures) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  // Deadlines advance by whole periods from the start, so a pass that overruns is followed by the
  // ticks it missed without waiting (a deadline in the past completes at once).
  auto deadline = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::use_awaitable);
    deadline += probe_interval;

    // Frames are named locals rather than temporaries inside the co_await: GCC 12 can destroy a
    // braced temporary of a co_await expression twice.
    const protocol::ControlFrame ping = protocol::frames::Ping{unix_time_ms()};
    (void)co_await control->send(ping);

    // A copy: tunnel_sync changes during the pass count from the next one.
    const auto snapshot = tunnels->snapshot();
    std::vector<const protocol::AgentTunnelAssignment*> order;
    for (const auto& [id, tunnel] : snapshot) order.push_back(&tunnel);
    auto probes = std::make_shared<ProbesInFlight>(executor, order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      ProbesInFlight::start(probes, executor, i, probe(order[i]->protocol, local_host, order[i]->local_port));
    }

    // Reports keep the table's order; each leaves as soon as its probe and those before it are in,
    // together with the reports that are ready by then, as one write.
    for (std::size_t next = 0; next < order.size();) {
      if (!co_await probes->wait_for(next)) co_return;
      std::vector<protocol::ControlFrame> reports;
      for (; next < order.size() && probes->in(next); ++next) {
        const auto& tunnel = *order[next];
        const auto outcome = probes->take(next);
        if (figures) record_local_server(*figures->tunnel(tunnel.tunnel_id), tunnel, local_host, outcome);
        log::debug(log::targets::agent, PROBE_FINISHED,
                   {{"tunnel_id", tunnel.tunnel_id}, {"ok", outcome.ok}, {"detail", outcome.detail}});
        reports.push_back(protocol::frames::ProbeReport{tunnel.tunnel_id, outcome.ok, outcome.detail});
      }
      (void)co_await control->send(reports);
    }
  }
}

}  // namespace velmora::agent
