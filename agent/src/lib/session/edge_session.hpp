// The Edge session: one authenticated QUIC connection to the Edge kept alive for ever, with
// reconnects after a delay that doubles up to a cap.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <chrono>
#include <memory>
#include <string_view>

#include "lib/config/edge_settings.hpp"
#include "lib/session/session_status.hpp"
#include "velmora/base/error.hpp"
#include "velmora/protocol/control_frame.hpp"
#include "velmora/quic/connection.hpp"

namespace velmora::agent {

// `agent_version` of the Auth frame.
inline constexpr std::string_view AGENT_VERSION = "0.1.0";

// Connects, serves and reconnects until cancelled; never completes by itself. Run it on a strand:
// its workers share that strand, so cancelling them never races with their own steps.
asio::awaitable<void> run_edge_session(EdgeSettings settings, SessionStatusSender status);

// How long an authenticated connection was served, from the auth reply to its end.
struct ServedConnection {
  std::chrono::steady_clock::duration served{};
};

// The connected part of one attempt: control stream, Auth, tunnel table, workers, control loop.
// Gives success when the control loop ends (read error, logged with its reason, or Revoke), or the
// error that failed the attempt before it (an `AuthRejected` payload when the Edge refused the
// token; a timeout when the Edge did not answer the auth within `settings.auth_reply_timeout`).
asio::awaitable<Result<ServedConnection>> serve_edge_connection(std::shared_ptr<quic::Connection> connection,
                                                    const EdgeSettings& settings, SessionStatusSender& status);

}  // namespace velmora::agent
