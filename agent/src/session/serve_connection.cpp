/*
 * Supplies the steps of a served connection that don't depend on the connection's type, for the
 * templates in the header to call between their reads and writes. auth_frame gives the bytes to
 * send, accepted_auth sorts the reply, and publish_connected fills the tunnel table and announces
 * the connection. After that apply_control_frame handles one frame at a time until it returns
 * false or a read fails. The same TunnelListState goes to publish_connected and to each later
 * apply_control_frame.
 */
#include "session/serve_connection.hpp"

#include <fmt/format.h>

#include "text/display_text.hpp"
#include "session/auth_rejected.hpp"
#include "session/tunnel_sync.hpp"
#include "version/version.hpp"
#include "platform/process_limits.hpp"
#include "velmora/base/log.hpp"
#include "velmora/base/wall_clock.hpp"

namespace velmora::agent::serve_detail {

namespace {

namespace frames = protocol::frames;

constexpr std::string_view CONNECTED = "Connected to {} ({})";
constexpr std::string_view HEARTBEAT_PONG = "heartbeat pong";
constexpr std::string_view ACCESS_REVOKED = "Access revoked by edge: {}";
constexpr std::string_view UNEXPECTED_AUTH_RESPONSE = "unexpected auth response: {}";
constexpr std::string_view AUTH_REPLY_TIMED_OUT = "the edge did not answer the auth within {}";
constexpr std::string_view CONTROL_STREAM_ENDED = "Connection to edge ended: {}";
// A tunnel list at least this long is followed by giving freed memory back to the system.
constexpr std::size_t LARGE_TUNNEL_LIST = 256;

}  // namespace

Result<std::vector<std::uint8_t>> auth_frame(const EdgeSettings& settings) {
  auto auth = protocol::encode_control_frame(frames::Auth{settings.token, std::string(AGENT_VERSION)});
  if (!auth) return fail(auth.error().message());
  return std::move(*auth);
}

Error auth_reply_timed_out(std::chrono::milliseconds waited) {
  return Error(fmt::format(AUTH_REPLY_TIMED_OUT, duration_text(waited)));
}

Result<frames::AuthOk> accepted_auth(Result<protocol::ControlFrame> reply) {
  // A failed read and the reply timeout both arrive here as errors and are passed on as they are.
  if (!reply) return fail(std::move(reply.error()));
  // run_edge_session looks for this payload to show AccessRejected; an error without it shows as
  // Reconnecting.
  if (auto* rejected = std::get_if<frames::AuthErr>(&*reply)) return fail(Error::of(AuthRejected{rejected->reason}));
  auto* accepted = std::get_if<frames::AuthOk>(&*reply);
  if (!accepted) return fail(fmt::format(UNEXPECTED_AUTH_RESPONSE, protocol::debug_text(*reply)));
  return std::move(*accepted);
}

std::shared_ptr<TunnelTable> publish_connected(frames::AuthOk accepted, const EdgeSettings& settings,
                                               SessionStatusSender& status, ConnectionSampler sample,
                                               TunnelListState& lists) {
  auto& tunnels = accepted.tunnels;
  const std::string edge_addr = socket_address_text(settings.edge_addr);
  log::info(log::targets::agent, fmt::format(CONNECTED, accepted.edge_node_id, edge_addr));
  auto table = std::make_shared<TunnelTable>();
  assign_tunnels(*table, tunnels, lists);
  // State and list go out in one write, so no reader sees Connected with the previous connection's
  // tunnels. The list is copied, not moved, because its size is still needed below.
  status.replace(SessionStatus{connection_state::Connected{accepted.edge_node_id}, tunnels});
  status.figures()->connected(std::move(sample), edge_addr, settings.local_host, std::chrono::system_clock::now());
  if (tunnels.size() >= LARGE_TUNNEL_LIST) platform::release_free_memory();
  return table;
}

bool apply_control_frame(protocol::ControlFrame& frame, TunnelTable& table, TunnelListState& lists,
                         SessionStatusSender& status) {
  if (auto* pong = std::get_if<frames::Pong>(&frame)) {
    log::debug(log::targets::agent, HEARTBEAT_PONG, {{"rtt_ms", round_trip_ms(pong->ts_ms, unix_time_ms())}});
  } else if (auto* sync = std::get_if<frames::TunnelSync>(&frame)) {
    // Taken before the list is moved away on the next line, since its size can't be relied on
    // afterwards. A list of 256 counts as large, one of 255 doesn't.
    const bool large = sync->tunnels.size() >= LARGE_TUNNEL_LIST;
    apply_tunnel_sync(table, std::move(sync->tunnels), status, lists);
    // The frame's text and its decoded list (moved into the table and freed there) were large
    // and are gone now; without asking, the allocator would keep their pages for good.
    if (large) platform::release_free_memory();
  } else if (auto* revoke = std::get_if<frames::Revoke>(&frame)) {
    // Returning false only ends the control loop. serve_edge_connection still gives success, so
    // the session goes on to reconnect with the same token and shows Reconnecting, not
    // AccessRejected.
    log::warn(log::targets::agent, fmt::format(ACCESS_REVOKED, revoke->reason));
    return false;
  }
  // Every other kind is ignored after authentication.
  return true;
}

void log_control_end(const Error& error, const asio::cancellation_state& cancellation) {
  // Stopping the session also makes the pending read fail; without this check an ordinary quit
  // would be logged as a lost connection.
  if (cancellation.cancelled() != asio::cancellation_type::none) return;
  log::warn(log::targets::agent, fmt::format(CONTROL_STREAM_ENDED, format_error_chain(error)));
}

}  // namespace velmora::agent::serve_detail
