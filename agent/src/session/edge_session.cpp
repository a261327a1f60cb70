#include "session/edge_session.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "text/display_text.hpp"
#include "session/auth_rejected.hpp"
#include "session/edge_connection.hpp"
#include "config/reconnect_backoff.hpp"
#include "session/serve_connection.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent {

namespace {

constexpr std::string_view CONNECTING = "Connecting to edge {}";
constexpr std::string_view DISCONNECTED = "Disconnected from edge, reconnecting in {}";
constexpr std::string_view COULD_NOT_CONNECT = "Could not connect to edge {}: {}, retrying in {}";
constexpr std::string_view ENDED_QUICKLY =
    "Connection to edge ended {} after it was accepted; another agent may be running with the same token. "
    "Reconnecting in {}";

// One attempt: connect, then serve. The endpoint and connection are released when it returns.
asio::awaitable<Result<ServedConnection>> attempt(const EdgeSettings& settings, SessionStatusSender& status) {
  auto connected = co_await connect_edge(settings);
  if (!connected) {
    co_return fail(std::move(connected.error()));
  }
  co_return co_await serve_edge_connection(connected->connection, settings, status);
}

}  // namespace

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
