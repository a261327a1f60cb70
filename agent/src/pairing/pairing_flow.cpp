// The two requests of pairing and the polling loop around the second.
#include <fmt/format.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "pairing/http_client.hpp"
#include "pairing/pairing.hpp"
#include "pairing/saved_config.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/base/as_value.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent {
namespace {

using Clock = std::chrono::steady_clock;


constexpr int HTTP_GONE = 410;
constexpr std::string_view POLL_REFUSED = "The control plane answered a poll with HTTP {}, polling again: {}";
constexpr std::string_view POLL_ANSWERED = "The control plane answers polls again";
// Enough of an error body to say what it is, not a whole error page.
constexpr std::size_t BODY_EXCERPT = 200;

std::string excerpt(const std::string& body) {
  if (body.size() <= BODY_EXCERPT) return body;
  return std::string(utf8_prefix(body, BODY_EXCERPT)) + "...";
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Now plus `seconds`, or the clock's end when that lies beyond it: a pairing that long never times out.
Clock::time_point deadline_after(std::uint64_t seconds) {
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  if (seconds >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
  return now + std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

}  // namespace

asio::awaitable<Result<PendingPairing>> start_pairing(std::string control_url, std::string agent_name) {
  nlohmann::json body = {{"agentName", std::move(agent_name)}};
  std::string path(PAIRING_START_PATH);
  auto response = co_await post_json(std::move(control_url), std::move(path), std::move(body));
  if (!response) co_return fail(response.error());
  if (!is_success(response->status)) {
    co_return fail(fmt::format("pairing start failed (HTTP {}): {}", response->status, response->body));
  }
  co_return decode_pending_pairing(response->body);
}

asio::awaitable<Result<SavedAgentConfig>> poll_pairing(std::chrono::milliseconds interval, std::string control_url,
                                                       PendingPairing pending, std::filesystem::path config_path) {
  const auto deadline = deadline_after(pending.expires_in_sec);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The status of the last refused poll: a control plane in trouble is reported once, not every
  // interval, and its recovery once too.
  std::optional<std::uint16_t> refused;
  while (true) {
    if (Clock::now() >= deadline) co_return fail(std::string(PAIRING_TIMED_OUT_ERROR));
    timer.expires_after(interval);
    // Cancelling the task while it waits abandons the pairing, as an error rather than a throw.
    if (auto [ec] = co_await timer.async_wait(as_value); ec) co_return fail(ec.message());

    nlohmann::json body = {{"deviceCode", pending.device_code}};
    std::string url = control_url;
    std::string path(PAIRING_POLL_PATH);
    auto response = co_await post_json(std::move(url), std::move(path), std::move(body));
    if (!response) co_return fail(response.error());
    if (response->status == HTTP_GONE) co_return fail(std::string(PAIRING_EXPIRED_ERROR));
    if (!is_success(response->status)) {
      if (refused != response->status) {
        log::warn(log::targets::agent, fmt::format(POLL_REFUSED, response->status, excerpt(response->body)));
      }
      refused = response->status;
      continue;
    }
    if (refused) log::info(log::targets::agent, POLL_ANSWERED);
    refused.reset();

    auto reply = decode_poll_response(response->body);
    if (!reply) co_return fail(reply.error());
    if (reply->status != "approved") continue;

    auto config = saved_config_from_approval(*reply, pending);
    if (!config) co_return fail(config.error());
    if (auto written = write_saved_config(config_path, *config); !written) co_return fail(written.error());
    co_return std::move(*config);
  }
}

}  // namespace velmora::agent
