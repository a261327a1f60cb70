#include "lib/session/edge_session.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "lib/session/auth_rejected.hpp"
#include "lib/session/connection_workers.hpp"
#include "lib/session/control_writer.hpp"
#include "lib/session/edge_connection.hpp"
#include "lib/session/reconnect_backoff.hpp"
#include "lib/display_text.hpp"
#include "lib/tunnel_listing.hpp"
#include "lib/session/tunnel_sync.hpp"
#include "platform/process_limits.hpp"
#include "velmora/base/as_value.hpp"
#include "velmora/base/wall_clock.hpp"
#include "velmora/base/log.hpp"
#include "velmora/protocol/control_stream.hpp"

namespace velmora::agent {

namespace {

using namespace asio::experimental::awaitable_operators;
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
constexpr std::string_view AUTH_REPLY_TIMED_OUT = "the edge did not answer the auth within {}";
constexpr std::string_view CONTROL_STREAM_ENDED = "Connection to edge ended: {}";
constexpr std::string_view ENDED_QUICKLY =
    "Connection to edge ended {} after it was accepted; another agent may be running with the same token. "
    "Reconnecting in {}";
// A tunnel list at least this long is followed by giving freed memory back to the system.
constexpr std::size_t LARGE_TUNNEL_LIST = 256;
// How long the session waits for its cancelled workers, which end at their next step.
constexpr auto WORKERS_STOP_WAIT = std::chrono::seconds(2);

// The Edge's answer to the auth frame, or an error when none came within `timeout`.
asio::awaitable<Result<ControlFrame>> read_auth_reply(quic::Stream& control, std::chrono::milliseconds timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto reading = protocol::read_control_frame(control);
  auto waiting = timer.async_wait(as_value);
  auto first = co_await (std::move(reading) || std::move(waiting));
  if (first.index() == 1) co_return fail(fmt::format(AUTH_REPLY_TIMED_OUT, duration_text(timeout)));
  co_return std::move(std::get<0>(first));
}

// Cancels the workers and gives them a moment to end, so that their flows and relays let go of the
// connection before the next one starts.
asio::awaitable<void> stop_workers(ConnectionWorkers& workers) {
  workers.cancel();
  asio::steady_timer timer(co_await asio::this_coro::executor, WORKERS_STOP_WAIT);
  auto ended = workers.wait();
  auto waiting = timer.async_wait(as_value);
  (void)co_await (std::move(ended) || std::move(waiting));
}

// One attempt: connect, then serve. The endpoint and connection are released when it returns.
asio::awaitable<Result<ServedConnection>> attempt(const EdgeSettings& settings, SessionStatusSender& status) {
  auto connected = co_await connect_edge(settings);
  if (!connected) {
    co_return fail(std::move(connected.error()));
  }
  co_return co_await serve_edge_connection(connected->connection, settings, status);
}

}  // namespace

asio::awaitable<Result<ServedConnection>> serve_edge_connection(std::shared_ptr<quic::Connection> connection,
                                                                const EdgeSettings& settings,
                                                                SessionStatusSender& status) {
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
  auto reply = co_await read_auth_reply(*control, settings.auth_reply_timeout);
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

  const auto accepted_at = std::chrono::steady_clock::now();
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
  if (tunnels.size() >= LARGE_TUNNEL_LIST) platform::release_free_memory();

  auto executor = co_await asio::this_coro::executor;
  auto writer = std::make_shared<ControlWriter>(executor, control);
  ConnectionWorkers workers = start_connection_workers(
      executor, ConnectionContext{connection, table, writer, settings.local_host,
                                  settings.probe_interval, status.figures()});

  for (;;) {
    auto frame = co_await protocol::read_control_frame(*control);
    if (!frame) {
      // The stream or connection ended, or the Edge sent garbage: an ordinary end, said with its
      // reason unless the session is being stopped.
      const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
      if (cancellation.cancelled() == asio::cancellation_type::none) {
        log::warn(log::targets::agent, fmt::format(CONTROL_STREAM_ENDED, format_error_chain(frame.error())));
      }
      break;
    }
    if (auto* pong = std::get_if<frames::Pong>(&*frame)) {
      log::debug(log::targets::agent, HEARTBEAT_PONG, {{"rtt_ms", round_trip_ms(pong->ts_ms, unix_time_ms())}});
    } else if (auto* sync = std::get_if<frames::TunnelSync>(&*frame)) {
      const bool large = sync->tunnels.size() >= LARGE_TUNNEL_LIST;
      apply_tunnel_sync(*table, std::move(sync->tunnels), settings.local_host, status);
      // The frame's text and its decoded list (moved into the table and freed there) were large
      // and are gone now; without asking, the allocator would keep their pages for good.
      if (large) platform::release_free_memory();
    } else if (auto* revoke = std::get_if<frames::Revoke>(&*frame)) {
      log::warn(log::targets::agent, fmt::format(ACCESS_REVOKED, revoke->reason));
      break;
    }
    // Every other kind is ignored after authentication.
  }

  const auto served = std::chrono::steady_clock::now() - accepted_at;
  // Stopping or not, the workers end and the connection closes in order: a stop request already
  // delivered must not turn these waits into exceptions.
  const bool throws_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await stop_workers(workers);
  (void)co_await connection->sample_stats();  // the loss count the figures keep for this connection
  co_await asio::this_coro::throw_if_cancelled(throws_if_cancelled);
  // TCP relays hold the connection too and end on their own; closing it here makes sure an
  // abandoned connection does not linger (kept alive by its keep-alives) next to the new one.
  connection->close();
  co_return ServedConnection{served};
}

asio::awaitable<void> run_edge_session(EdgeSettings settings, SessionStatusSender status) {
  const std::string edge = socket_address_text(settings.edge_addr);
  log::info(log::targets::agent, fmt::format(CONNECTING, edge));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto delay = INITIAL_BACKOFF;
  int quick_ends = 0;  // authenticated connections in a row that ended soon after their auth
  for (;;) {
    auto result = co_await attempt(settings, status);
    // Stopped (Ctrl+C, or the interface quitting): the attempt ended because of it, and there
    // will be no reconnect to announce.
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      co_return;
    }
    if (result) quick_ends = result->served < settings.quick_end ? quick_ends + 1 : 0;
    if (result && quick_ends >= QUICK_ENDS_AS_FAILURE) {
      // Counted as a failure: an Edge that keeps pushing us out is not hammered with reconnects.
      status.modify([](SessionStatus& s) { s.state = connection_state::Reconnecting{}; });
      log::warn(log::targets::agent, fmt::format(ENDED_QUICKLY,
                            duration_text(std::chrono::duration_cast<std::chrono::milliseconds>(result->served)),
                            duration_text(delay)));
    } else if (result) {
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
