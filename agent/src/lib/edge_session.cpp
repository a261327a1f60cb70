#include "lib/edge_session.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lib/auth_rejected.hpp"
#include "lib/connection_workers.hpp"
#include "lib/control_writer.hpp"
#include "lib/edge_connection.hpp"
#include "lib/reconnect_backoff.hpp"
#include "lib/display_text.hpp"
#include "lib/tunnel_listing.hpp"
#include "lib/tunnel_sync.hpp"
#include "velmora/base/wall_clock.hpp"
#include "velmora/base/log.hpp"
#include "velmora/protocol/control_stream.hpp"

namespace velmora::agent {

namespace {

namespace frames = protocol::frames;
using protocol::AgentTunnelAssignment;
using protocol::ControlFrame;

constexpr std::string_view CONNECTING = "Connecting to edge {}";
constexpr std::string_view CONNECTED = "Connected to {} ({})";
constexpr std::string_view HEARTBEAT_PONG = "heartbeat pong";
constexpr std::string_view ACCESS_REVOKED = "Access revoked by edge: {}";
constexpr std::string_view DISCONNECTED = "Disconnected from edge, reconnecting in {}";
constexpr std::string_view COULD_NOT_CONNECT = "Could not connect to edge {}: {}, retrying in {}";
constexpr std::string_view UNEXPECTED_AUTH_RESPONSE = "unexpected auth response: {}";

// One attempt: connect, then serve. The endpoint and connection are released when it returns.
asio::awaitable<Result<void>> attempt(const EdgeSettings& settings, SessionStatusSender& status) {
  auto connected = co_await connect_edge(settings);
  if (!connected) {
    co_return fail(std::move(connected.error()));
  }
  co_return co_await serve_edge_connection(connected->connection, settings, status);
}

}  // namespace

asio::awaitable<Result<void>> serve_edge_connection(std::shared_ptr<quic::Connection> connection,
                                                    const EdgeSettings& settings, SessionStatusSender& status) {
  auto opened = co_await connection->open_bidi_stream();
  if (!opened) {
    co_return fail(std::move(opened.error()));
  }
  std::shared_ptr<quic::Stream> control = std::move(*opened);

  // Auth goes out on the bare send half: nothing else writes before the ControlWriter exists.
  auto auth = protocol::encode_control_frame(frames::Auth{settings.token, std::string(AGENT_VERSION)});
  if (!auth) {
    co_return fail(auth.error().message());
  }
  if (auto written = co_await control->write_all(*auth); !written) {
    co_return fail(std::move(written.error()));
  }

  auto table = std::make_shared<TunnelTable>();
  auto reply = co_await protocol::read_control_frame(*control);
  if (!reply) {
    co_return fail(std::move(reply.error()));
  }
  if (auto* rejected = std::get_if<frames::AuthErr>(&*reply)) {
    co_return fail(Error::of(AuthRejected{rejected->reason}));
  }
  auto* accepted = std::get_if<frames::AuthOk>(&*reply);
  if (!accepted) {
    co_return fail(fmt::format(UNEXPECTED_AUTH_RESPONSE, protocol::debug_text(*reply)));
  }

  std::vector<AgentTunnelAssignment> tunnels = std::move(accepted->tunnels);
  sort_by_tunnel_id(tunnels);
  log::info(log::targets::agent, fmt::format(CONNECTED, accepted->edge_node_id, socket_address_text(settings.edge_addr)));
  log_tunnel_table(tunnels, settings.local_host);
  status.replace(SessionStatus{connection_state::Connected{accepted->edge_node_id}, tunnels});
  SessionFigures& figures = *status.figures();
  figures.connected(connection, socket_address_text(settings.edge_addr), settings.local_host,
                    std::chrono::system_clock::now());
  // However the attempt ends from here (an end, a cancellation), the figures stop calling it connected.
  struct ConnectionFigures {
    SessionFigures& figures;
    const quic::Connection& connection;
    ~ConnectionFigures() { figures.disconnected(connection.stats().packets_lost); }
  } connection_figures{figures, *connection};
  for (const auto& t : tunnels) {
    table->insert_or_assign(t.tunnel_id, t);
  }

  auto executor = co_await asio::this_coro::executor;
  auto writer = std::make_shared<ControlWriter>(executor, control);
  ConnectionWorkers workers = start_connection_workers(
      executor, ConnectionContext{connection, table, writer, settings.local_host,
                                  settings.probe_interval, status.figures()});

  for (;;) {
    auto frame = co_await protocol::read_control_frame(*control);
    if (!frame) {
      break;  // the stream or connection ended, or the Edge sent garbage: an ordinary end
    }
    if (auto* pong = std::get_if<frames::Pong>(&*frame)) {
      log::debug(log::targets::agent, HEARTBEAT_PONG, {{"rtt_ms", round_trip_ms(pong->ts_ms, unix_time_ms())}});
    } else if (auto* sync = std::get_if<frames::TunnelSync>(&*frame)) {
      apply_tunnel_sync(*table, std::move(sync->tunnels), settings.local_host, status);
    } else if (auto* revoke = std::get_if<frames::Revoke>(&*frame)) {
      log::warn(log::targets::agent, fmt::format(ACCESS_REVOKED, revoke->reason));
      break;
    }
    // Every other kind is ignored after authentication.
  }

  workers.cancel();
  (void)co_await connection->sample_stats();  // the loss count the figures keep for this connection
  // Relays and UDP flows hold the connection too and end on their own; closing it here makes sure
  // an abandoned connection does not linger (kept alive by its keep-alives) next to the new one.
  connection->close();
  co_return Result<void>{};
}

asio::awaitable<void> run_edge_session(EdgeSettings settings, SessionStatusSender status) {
  const std::string edge = socket_address_text(settings.edge_addr);
  log::info(log::targets::agent, fmt::format(CONNECTING, edge));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto delay = INITIAL_BACKOFF;
  for (;;) {
    auto result = co_await attempt(settings, status);
    // Stopped (Ctrl+C, or the interface quitting): the attempt ended because of it, and there
    // will be no reconnect to announce.
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      co_return;
    }
    if (result) {
      status.modify([](SessionStatus& s) { s.state = connection_state::Reconnecting{}; });
      delay = INITIAL_BACKOFF;
      log::warn(log::targets::agent, fmt::format(DISCONNECTED, duration_text(delay)));
    } else {
      const bool rejected = result.error().as<AuthRejected>() != nullptr;
      status.modify([&](SessionStatus& s) {
        if (rejected) {
          s.state = connection_state::AccessRejected{};
        } else {
          s.state = connection_state::Reconnecting{};
        }
      });
      log::warn(log::targets::agent,
                fmt::format(COULD_NOT_CONNECT, edge, format_error_chain(result.error()), duration_text(delay)));
    }
    timer.expires_after(delay);
    co_await timer.async_wait(asio::use_awaitable);
    delay = next_backoff(delay);
    status.figures()->count_reconnect();
  }
}

}  // namespace velmora::agent
