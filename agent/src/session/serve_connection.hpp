// The connected part of one attempt to reach the Edge: control stream, Auth, tunnel table, workers
// and the control loop. A template over what it needs of the connection (`EdgeLink`): the session
// runs it on QUIC, its tests also on in-memory streams and links that fail at a chosen operation.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <concepts>
#include <memory>
#include <utility>
#include <vector>

#include "config/edge_settings.hpp"
#include "relays/tcp_relay.hpp"
#include "relays/udp_relay.hpp"
#include "session/connection_workers.hpp"
#include "tunnels/control_writer.hpp"
#include "tunnels/session_figures.hpp"
#include "session/session_status.hpp"
#include "session/tunnel_sync.hpp"
#include "tunnels/tunnel_table.hpp"
#include "velmora/base/error.hpp"
#include "velmora/base/within.hpp"
#include "velmora/protocol/control_frame.hpp"
#include "velmora/protocol/control_stream.hpp"
#include "velmora/quic/connection.hpp"

namespace velmora::agent {

// The control stream: whole frames read and written.
template <class S>
concept ControlStream = protocol::ExactByteReader<S> && protocol::ByteWriter<S>;

// The stream type behind `open_bidi_stream()`'s `awaitable<Result<std::shared_ptr<S>>>`.
template <class C>
using OpenedStream = typename decltype(std::declval<C&>().open_bidi_stream())::value_type::value_type::element_type;

// The connection to the Edge: the control stream the session opens, the players' streams and
// datagrams of the relays, the close, and the figures (the queues now, and every figure read
// where the connection keeps them).
template <class C>
concept EdgeLink = StreamSource<C> && DatagramLink<C> && ControlStream<OpenedStream<C>> && requires(C& connection) {
  connection.close();
  { connection.stats() } -> std::same_as<quic::ConnectionStats>;
  { connection.sample_stats() } -> std::same_as<asio::awaitable<quic::ConnectionStats>>;
};

// How long an authenticated connection was served, from the auth reply to its end.
struct ServedConnection {
  std::chrono::steady_clock::duration served{};
};

// How long the session waits for its cancelled workers, which end at their next step.
inline constexpr std::chrono::milliseconds WORKERS_STOP_WAIT{2'000};

namespace serve_detail {

// The encoded Auth frame with the settings' token.
Result<std::vector<std::uint8_t>> auth_frame(const EdgeSettings& settings);
// The error of an Edge that did not answer the auth within `waited`.
Error auth_reply_timed_out(std::chrono::milliseconds waited);
// The AuthOk, or the error for any other reply (an `AuthRejected` payload for AuthErr).
Result<protocol::frames::AuthOk> accepted_auth(Result<protocol::ControlFrame> reply);
// Logs and publishes the accepted connection and gives the filled tunnel table.
std::shared_ptr<TunnelTable> publish_connected(protocol::frames::AuthOk accepted, const EdgeSettings& settings,
                                               SessionStatusSender& status, ConnectionSampler sample,
                                               TunnelListState& lists);
// Acts on one frame after authentication; false when it ends the connection (Revoke).
bool apply_control_frame(protocol::ControlFrame& frame, TunnelTable& table, TunnelListState& lists,
                         SessionStatusSender& status);
// Says why the control stream ended, unless the session is being stopped.
void log_control_end(const Error& error, const asio::cancellation_state& cancellation);

// The Edge's answer to the auth frame, or an error when none came within `timeout`.
template <ControlStream Stream>
asio::awaitable<Result<protocol::ControlFrame>> read_auth_reply(Stream& control, std::chrono::milliseconds timeout) {
  auto reading = within(protocol::read_control_frame(control), timeout);
  auto reply = co_await std::move(reading);
  if (!reply) co_return fail(auth_reply_timed_out(timeout));
  co_return std::move(*reply);
}

// However the attempt ends once authenticated (an end, a cancellation), the figures stop calling
// it connected and keep its last loss count.
template <class Connection>
struct ConnectedFigures {
  SessionFigures& figures;
  const Connection& connection;
  ~ConnectedFigures() { figures.disconnected(connection.stats().packets_lost); }
};

}  // namespace serve_detail

// The control stream of an authenticated connection and the Edge's acceptance.
template <class Stream>
struct AuthenticatedEdge {
  std::shared_ptr<Stream> control;
  protocol::frames::AuthOk accepted;
};

// Opens the control stream, sends Auth with the settings' token and reads the Edge's answer
// within `settings.auth_reply_timeout`: the AuthOk, or the error (an `AuthRejected` payload when
// the Edge refused the token).
template <class Connection>
  requires ControlStream<OpenedStream<Connection>>
asio::awaitable<Result<AuthenticatedEdge<OpenedStream<Connection>>>> authenticate_edge(Connection& connection,
                                                                                     const EdgeSettings& settings) {
  using namespace serve_detail;
  auto opened = co_await connection.open_bidi_stream();
  if (!opened) co_return fail(std::move(opened.error()));
  auto control = std::move(*opened);

  // Auth goes out on the bare send half: nothing else writes before the ControlWriter exists.
  auto auth = auth_frame(settings);
  if (!auth) co_return fail(std::move(auth.error()));
  if (auto written = co_await control->write_all(*auth); !written) co_return fail(std::move(written.error()));
  auto accepted = accepted_auth(co_await read_auth_reply(*control, settings.auth_reply_timeout));
  if (!accepted) co_return fail(std::move(accepted.error()));
  co_return AuthenticatedEdge<OpenedStream<Connection>>{std::move(control), std::move(*accepted)};
}

// Gives success when the control loop ends (read error, logged with its reason, or Revoke), or the
// error that failed the attempt before it (an `AuthRejected` payload when the Edge refused the
// token; a timeout when the Edge did not answer the auth within `settings.auth_reply_timeout`).
// Ends with the workers stopped and the connection closed.
template <EdgeLink Connection>
asio::awaitable<Result<ServedConnection>> serve_edge_connection(std::shared_ptr<Connection> connection,
                                                                const EdgeSettings& settings,
                                                                SessionStatusSender& status) {
  using namespace serve_detail;
  auto authenticating = authenticate_edge(*connection, settings);
  auto authenticated = co_await std::move(authenticating);
  if (!authenticated) co_return fail(std::move(authenticated.error()));
  auto control = std::move(authenticated->control);

  const auto accepted_at = std::chrono::steady_clock::now();
  TunnelListState lists{.local_host = settings.local_host, .local_ports = settings.local_ports, .figures = status.figures()};
  auto table = publish_connected(std::move(authenticated->accepted), settings, status, sampler_of(connection), lists);
  const ConnectedFigures<Connection> connected_figures{*status.figures(), *connection};

  auto executor = co_await asio::this_coro::executor;
  auto writer = std::make_shared<ControlWriter>(executor, control);
  ConnectionWorkers workers = start_connection_workers(
      executor, ConnectionContext<Connection>{connection, table, writer, settings.local_host, settings.probe_interval,
                                              status.figures()});

  for (;;) {
    auto frame = co_await protocol::read_control_frame(*control);
    if (!frame) {
      // The stream or connection ended, or the Edge sent garbage: an ordinary end.
      log_control_end(frame.error(), co_await asio::this_coro::cancellation_state);
      break;
    }
    if (!apply_control_frame(*frame, *table, lists, status)) break;
  }

  const auto served = std::chrono::steady_clock::now() - accepted_at;
  // Stopping or not, the workers end and the connection closes in order: a stop request already
  // delivered must not turn these waits into exceptions.
  const bool throws_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await workers.stop(WORKERS_STOP_WAIT);
  (void)co_await connection->sample_stats();  // the loss count the figures keep for this connection
  co_await asio::this_coro::throw_if_cancelled(throws_if_cancelled);
  // TCP relays hold the connection too and end on their own; closing it here makes sure an
  // abandoned connection does not linger (kept alive by its keep-alives) next to the new one.
  connection->close();
  co_return ServedConnection{served};
}

}  // namespace velmora::agent
