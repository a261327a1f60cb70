#include "main/run_command.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <csignal>

#include "lib/edge_session.hpp"
#include "lib/edge_settings.hpp"
#include "pairing/saved_config.hpp"
#include "lib/session_status.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent {

namespace {
constexpr std::string_view SHUTTING_DOWN = "Shutting down";
}

asio::awaitable<Result<void>> run_command(const RunArgs& args) {
  auto executor = co_await asio::this_coro::executor;
  // Watched from the start, so that an interrupt during start-up also ends the program normally.
  // Services are stopped with SIGTERM as people stop the console program with Ctrl+C.
  asio::signal_set interrupt(executor, SIGINT, SIGTERM);

  const auto path = args.config ? *args.config : default_config_path();
  std::optional<SavedAgentConfig> saved;
  if (auto loaded = load_saved_config(path)) {
    saved = std::move(*loaded);
  }

  auto settings = co_await resolve_edge_settings(args, saved);
  if (!settings) {
    co_return fail(std::move(settings.error()));
  }

  auto [sender, receiver] = make_session_status_channel(initial_session_status());
  (void)receiver;  // nobody draws the status in this mode

  // The session and its workers share one strand; cancelling is posted onto it so that the
  // cancellation never runs beside one of their steps on another thread.
  auto session_strand = asio::make_strand(executor);
  auto cancel = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(session_strand, run_edge_session(std::move(*settings), std::move(sender)),
                 asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));

  co_await interrupt.async_wait(asio::use_awaitable);
  log::info(log::targets::agent, SHUTTING_DOWN);
  asio::post(session_strand, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
  co_return Result<void>{};
}

}  // namespace velmora::agent
