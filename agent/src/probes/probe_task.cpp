#include "probes/probe_task.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "probes/local_server_health.hpp"
#include "velmora/base/wall_clock.hpp"
#include "velmora/base/log.hpp"
#include "velmora/protocol/minecraft_bedrock.hpp"
#include "velmora/protocol/minecraft_java.hpp"

namespace velmora::agent {

namespace {

constexpr std::string_view PROBE_FINISHED = "local probe finished";
constexpr std::string_view MORE_STATE_CHANGES =
    "... and {} more tunnels' local servers changed state in this probe pass (the interface and `status` show each)";

asio::awaitable<protocol::ProbeOutcome> probe(const protocol::AgentTunnelAssignment& tunnel,
                                              const asio::ip::address& local_host) {
  switch (tunnel.protocol) {
    case protocol::GameProtocol::MinecraftJava:
      co_return co_await protocol::probe_java_status(asio::ip::tcp::endpoint(local_host, tunnel.local_port));
    case protocol::GameProtocol::MinecraftBedrock:
      co_return co_await protocol::probe_bedrock_pong(asio::ip::udp::endpoint(local_host, tunnel.local_port));
  }
  co_return protocol::ProbeOutcome{false, "unknown protocol"};
}

}  // namespace

asio::awaitable<void> run_probe_task(std::chrono::milliseconds probe_interval, std::shared_ptr<ControlWriter> control,
                                     std::shared_ptr<TunnelTable> tunnels, asio::ip::address local_host,
                                     std::shared_ptr<SessionFigures> figures) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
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
    auto snapshot = tunnels->snapshot();
    // A long list is spread over the period instead of probed in one burst.
    const auto count = static_cast<std::chrono::milliseconds::rep>(snapshot.size());
    const auto gap = snapshot.size() > PROBES_AT_ONCE ? probe_interval / count : std::chrono::milliseconds{0};
    std::size_t probed = 0;
    std::size_t changes = 0;
    for (const auto& [id, tunnel] : snapshot) {
      if (probed++ >= PROBES_AT_ONCE && gap > std::chrono::milliseconds{0}) {
        timer.expires_after(gap);
        co_await timer.async_wait(asio::use_awaitable);
      }
      auto outcome = co_await probe(tunnel, local_host);
      if (figures && record_local_server(*figures->tunnel(tunnel.tunnel_id), tunnel, local_host, outcome,
                                         changes < PROBE_CHANGES_LOGGED)) {
        ++changes;
      }
      log::debug(log::targets::agent, PROBE_FINISHED,
                 {{"tunnel_id", tunnel.tunnel_id}, {"ok", outcome.ok}, {"detail", outcome.detail}});
      const protocol::ControlFrame report = protocol::frames::ProbeReport{tunnel.tunnel_id, outcome.ok, outcome.detail};
      (void)co_await control->send(report);
    }
    if (changes > PROBE_CHANGES_LOGGED) {
      log::warn(log::targets::agent, fmt::format(MORE_STATE_CHANGES, changes - PROBE_CHANGES_LOGGED));
    }
  }
}

}  // namespace velmora::agent
