#include "commands/run_command.hpp"

#include <asio/signal_set.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <csignal>
#include <optional>

#include <fmt/format.h>

#include "session/edge_session.hpp"
#include "config/edge_settings.hpp"
#include "pairing/saved_config.hpp"
#include "session/session_status.hpp"
#include "metrics/metrics_endpoint.hpp"
#include "velmora/base/address_text.hpp"
#include "velmora/base/as_value.hpp"
#include "velmora/base/within.hpp"
#include "velmora/base/log.hpp"
#include "velmora/base/loopback.hpp"
#include "velmora/base/task_handle.hpp"

namespace velmora::agent {


namespace {
constexpr std::string_view SHUTTING_DOWN = "Shutting down";
constexpr std::string_view SERVING_METRICS = "Serving metrics on http://{}/metrics";
constexpr std::string_view METRICS_NOT_LOOPBACK =
    "The metrics endpoint on {} is not on a loopback address: its figures (the Edge's address, the tunnels, the "
    "player counts) are visible to everyone who can reach it on that network, without a password; use 127.0.0.1 "
    "or [::1] in --metrics (VELMORA_METRICS) unless that is meant";
constexpr std::string_view INSECURE_SKIP_VERIFY =
    "--insecure-skip-verify is set: the Edge's certificate is not checked, so anyone on the network path can "
    "pose as the Edge and receive the agent token";
// How long the cancelled session may take to close its connection before the runtime is dropped.
constexpr auto SHUTDOWN_GRACE = std::chrono::seconds(1);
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
  std::optional<TaskHandle<void>> metrics_task;
  if (args.metrics) {
    auto acceptor = metrics::open_metrics_endpoint(executor, *args.metrics);
    if (!acceptor) co_return fail(std::move(acceptor.error()));
    const auto serving = socket_address_text(acceptor->local_endpoint());
    log::info(log::targets::agent, fmt::format(SERVING_METRICS, serving));
    if (!is_loopback_address(args.metrics->address())) log::warn(log::targets::agent, fmt::format(METRICS_NOT_LOOPBACK, serving));
    metrics_task = TaskHandle<void>::start(asio::make_strand(executor),
                                           metrics::serve_metrics(std::move(*acceptor), receiver));
  }

  // The session runs on a strand of its own; its cancellation is posted onto that strand so that
  // it never runs beside one of the session's steps on another thread.
  auto session = TaskHandle<void>::start(asio::make_strand(executor),
                                         run_edge_session(std::move(*settings), std::move(sender)));

  co_await interrupt.async_wait(asio::use_awaitable);
  log::info(log::targets::agent, SHUTTING_DOWN);
  if (metrics_task) metrics_task->cancel();
  session.cancel();

  // Let the session close its connection (the Edge then sees a proper close instead of waiting
  // for its idle timeout), but never hold up the exit for long.
  auto ended = within(session.wait(), SHUTDOWN_GRACE);
  (void)co_await std::move(ended);
  co_return Result<void>{};
}

}  // namespace velmora::agent
