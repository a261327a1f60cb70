// The Edge session: one authenticated QUIC connection to the Edge kept alive for ever, with
// reconnects after a delay that doubles up to a cap.
#pragma once

#include <asio/awaitable.hpp>

#include "config/edge_settings.hpp"
#include "session/session_status.hpp"

namespace velmora::agent {

// Connects, serves and reconnects until cancelled; never completes by itself. Run it on a strand:
// its workers share that strand, so cancelling them never races with their own steps.
asio::awaitable<void> run_edge_session(EdgeSettings settings, SessionStatusSender status);

}  // namespace velmora::agent
