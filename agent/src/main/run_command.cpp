#include "main/run_command.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <csignal>

#include <fmt/format.h>

#include "lib/edge_session.hpp"
#include "lib/edge_settings.hpp"
#include "pairing/saved_config.hpp"
#include "lib/session_status.hpp"
#include "metrics/metrics_endpoint.hpp"
#include "velmora/base/as_value.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent {

using namespace asio::experimental::awaitable_operators;

namespace {
// Signalled once when the session task has ended.
using SessionEnded = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
constexpr std::string_view SHUTTING_DOWN = "Shutting down";
constexpr std::string_view SERVING_METRICS = "Serving metrics on http://{}/metrics";
constexpr std::string_view INSECURE_SKIP_VERIFY =
    "--insecure-skip-verify is set: the Edge's certificate is not checked, so anyone on the network path can "
    "pose as the Edge and receive the agent token";
// How long the cancelled session may take to close its connection before the runtime is dropped.
constexpr auto SHUTDOWN_GRACE = std::chrono::seconds(1);
// After the session has ended, a moment for its workers and relays to let go of the connection.
constexpr auto WORKER_WIND_DOWN = std::chrono::milliseconds(100);
}  // namespace

asio::awaitable<Result<void>> run_command(const RunArgs& args) {
  auto executor = co_await asio::this_coro::executor;
  // Watched from the start, so that an interrupt during start-up also ends the program normally.
  // Services are stopped with SIGTERM as people stop the console program with Ctrl+C.
  asio::signal_set interrupt(executor, SIGINT, SIGTERM);

  const auto path = args.config ? *args.config : default_config_path();
  // An unusable file counts as none, but the user hears which file and why.
  auto startup = load_startup_config(path);
  if (startup.problem) log::warn(log::targets::agent, unusable_config_text(path, *startup.problem));
  std::optional<SavedAgentConfig> saved = std::move(startup.config);

  auto settings = co_await resolve_edge_settings(args, saved);
  if (!settings) {
    co_return fail(std::move(settings.error()));
  }
  if (settings->insecure_skip_verify) log::warn(log::targets::agent, INSECURE_SKIP_VERIFY);

  auto [sender, receiver] = make_session_status_channel(initial_session_status());

  // Bound before the session starts, so that an address that cannot be served stops the command
  // at once with the address in the error, instead of running without the figures.
  auto stop_metrics = std::make_shared<asio::cancellation_signal>();
  auto metrics_strand = asio::make_strand(executor);  // the endpoint's accept loop and its stop request
  if (args.metrics) {
    auto acceptor = metrics::open_metrics_endpoint(executor, *args.metrics);
    if (!acceptor) co_return fail(std::move(acceptor.error()));
    log::info(log::targets::agent, fmt::format(SERVING_METRICS, metrics::endpoint_text(acceptor->local_endpoint())));
    asio::co_spawn(metrics_strand, metrics::serve_metrics(std::move(*acceptor), receiver),
                   asio::bind_cancellation_slot(stop_metrics->slot(), [stop_metrics](std::exception_ptr) {}));
  }

  // The session and its workers share one strand; cancelling is posted onto it so that the
  // cancellation never runs beside one of their steps on another thread.
  auto session_strand = asio::make_strand(executor);
  auto cancel = std::make_shared<asio::cancellation_signal>();
  auto ended = std::make_shared<SessionEnded>(executor, 1);
  asio::co_spawn(session_strand, run_edge_session(std::move(*settings), std::move(sender)),
                 asio::bind_cancellation_slot(cancel->slot(), [cancel, ended](std::exception_ptr) {
                   ended->try_send(asio::error_code{}, 0);
                 }));

  co_await interrupt.async_wait(asio::use_awaitable);
  log::info(log::targets::agent, SHUTTING_DOWN);
  asio::post(metrics_strand, [stop_metrics] { stop_metrics->emit(asio::cancellation_type::terminal); });
  asio::post(session_strand, [cancel] { cancel->emit(asio::cancellation_type::terminal); });

  // Let the session close its connection (the Edge then sees a proper close instead of waiting
  // for its idle timeout), but never hold up the exit for long.
  asio::steady_timer grace(executor, SHUTDOWN_GRACE);
  auto wait_ended = ended->async_receive(as_value);
  auto wait_grace = grace.async_wait(as_value);
  auto first = co_await (std::move(wait_ended) || std::move(wait_grace));
  if (first.index() == 0) {
    asio::steady_timer wind_down(executor, WORKER_WIND_DOWN);
    auto wait_wind_down = wind_down.async_wait(as_value);
    co_await std::move(wait_wind_down);
  }
  co_return Result<void>{};
}

}  // namespace velmora::agent
