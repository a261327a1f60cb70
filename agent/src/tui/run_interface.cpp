#include "tui/run_interface.hpp"

#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <vector>

#include "tui/draw.hpp"
#include "tui/interface_controller.hpp"
#include "velmora/base/as_value.hpp"
#include "velmora/base/within.hpp"
#include "velmora/base/task_handle.hpp"

namespace velmora::agent::tui {
namespace {


// How long quitting waits for the background tasks to finish after aborting them.
constexpr std::chrono::seconds TASK_STOP_WAIT{1};

// Turns every status change into a wake-up of the loop.
asio::awaitable<void> watch_status(SessionStatusReceiver status, std::weak_ptr<EventQueue> events) {
  for (;;) {
    auto change = status.changed();
    if (!co_await std::move(change)) co_return;
    auto queue = events.lock();
    if (!queue) co_return;
    queue->wake();
  }
}

Result<void> show_frame(InterfaceState& state, FrameSurface& surface, Clock::time_point now) {
  auto size = surface.size();
  if (!size) return fail(size.error());
  Grid frame(size->columns, size->rows);
  draw(state, frame, now);
  return surface.present(frame);
}

// The loop proper, on its own strand: the queue's wake-ups rely on that.
asio::awaitable<Result<void>> event_loop(InterfaceSettings settings, std::shared_ptr<LogBuffer> log, FrameSurface& surface,
                                         InterfaceServices services, InputStarter start_input) {
  const auto strand = co_await asio::this_coro::executor;
  auto queue = std::make_shared<EventQueue>(asio::strand<asio::any_io_executor>(strand));
  InterfaceState state(settings.control_url, settings.config_path, std::move(log), queue);
  InterfaceController controller(state, std::move(services), settings.agent_name, strand);

  start_input(queue);
  controller.begin();
  BackgroundTask watcher = start_background_task(strand, watch_status(state.status, queue), "status watch");

  Result<void> outcome;
  auto next_tick = Clock::now();
  for (;;) {
    if (auto shown = show_frame(state, surface, Clock::now()); !shown) {
      outcome = fail(shown.error());
      break;
    }
    std::optional<InterfaceEvent> event;
    for (;;) {
      event = queue->try_pop();
      if (event || queue->take_wake()) break;
      const auto now = Clock::now();
      if (now >= next_tick) {
        next_tick = now + TICK_INTERVAL;
        break;
      }
      auto waiting = queue->wait_until(next_tick);
      co_await std::move(waiting);
    }
    if (!event) continue;
    if (auto end = controller.handle(*event, Clock::now())) {
      outcome = std::move(*end);
      break;
    }
  }
  // Asked to stop now, as `run` does on Ctrl+C, and given a short while to do so: the session then
  // closes its connection in order instead of being torn down mid-step when the runtime goes.
  watcher.cancel();
  queue->close();
  std::vector<BackgroundTask> stopping;
  if (state.run_task) stopping.push_back(*state.run_task);
  if (state.login_task) stopping.push_back(*state.login_task);
  if (state.doctor_task) stopping.push_back(*state.doctor_task);
  for (const auto& task : stopping) task.cancel();
  auto ended = within(wait_all(std::move(stopping)), TASK_STOP_WAIT);
  (void)co_await std::move(ended);
  co_return outcome;
}

}  // namespace

asio::awaitable<Result<void>> run_interface(InterfaceSettings settings, std::shared_ptr<LogBuffer> log,
                                            FrameSurface& surface, InterfaceServices services, InputStarter start_input) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto loop = run_on(std::move(strand),
                     event_loop(std::move(settings), std::move(log), surface, std::move(services), std::move(start_input)));
  co_return co_await std::move(loop);
}

}  // namespace velmora::agent::tui
