/*
 * Runs the whole interface loop against fake services and a surface that records frames. The loop
 * runs on a worker thread, while the test thread drives it by waiting for a frame with the
 * expected text and then pushing an event into the queue. Frames and the queue handle cross
 * between the threads, so each has its own mutex. Each test ends by checking the loop's final
 * result, which is empty if the loop never finished.
 */
#include "tui/run_interface.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "interface_fixture.hpp"
#include "support/run_awaitable.hpp"

namespace velmora::agent::tui {
namespace {

using namespace test;

// Keeps every frame's rows; can be told to fail.
class RecordingSurface final : public FrameSurface {
 public:
  Result<platform::TerminalSize> size() override { return platform::TerminalSize{60, 12}; }
  Result<void> present(const Grid& frame) override {
    std::lock_guard lock(mutex_);
    frames_.push_back(frame.rows());
    // The frame is stored before this check, so the failing one counts too: with a limit of 3, the
    // third call fails, and so does any later one.
    if (fail_after_ && frames_.size() >= *fail_after_) return fail("cannot write to the terminal: broken pipe");
    return {};
  }
  // Returns a copy, so the test can walk the frames while the loop goes on adding more.
  std::vector<std::vector<std::string>> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  // Read without a guard of its own for the test's write, so set it before run() starts the
  // worker.
  std::optional<std::size_t> fail_after_;

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> frames_;
};

// Runs the interface on a runtime thread with the test as its input.
struct LoopRun {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  RecordingSurface surface;
  std::weak_ptr<EventQueue> input;
  std::mutex input_mutex;

  // Calls `drive` on the test's thread while the worker runs the loop. The result is written on
  // the worker and read only after the join, so it needs no lock. A failed ASSERT inside `drive`
  // leaves just that lambda; the join still follows.
  std::optional<Result<void>> run(std::function<void(LoopRun&)> drive) {
    asio::io_context io;
    auto log = std::make_shared<LogBuffer>();
    InterfaceSettings settings{"https://control.example.net", "/tmp/unused.json", "velmora-host"};
    std::optional<Result<void>> result;
    asio::co_spawn(io, run_interface(settings, log, surface, fake_services(script), [this](std::weak_ptr<EventQueue> q) {
                     std::lock_guard lock(input_mutex);
                     input = std::move(q);
                   }),
                   [&](std::exception_ptr, Result<void> r) {
                     result = std::move(r);
                     // The faked session waits on a 24-hour timer, so without this stop the worker
                     // would run to its ten-second limit.
                     io.stop();
                   });
    std::thread worker([&] { io.run_for(std::chrono::seconds(10)); });
    drive(*this);
    worker.join();
    return result;
  }
  void push(InterfaceEvent event) {
    std::lock_guard lock(input_mutex);
    auto q = input.lock();
    ASSERT_TRUE(q);
    q->push(std::move(event));
  }
  // Searches every frame recorded so far, not just the latest, so a short-lived screen is still
  // found, but a match may already be out of date.
  bool wait_for_frame(std::function<bool(const std::vector<std::string>&)> match) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      auto frames = surface.frames();
      for (const auto& f : frames) {
        if (match(f)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

TEST(RunInterface, FirstFrameIsMainAndQQuits) {
  LoopRun run;
  run.script->saved = sample_config();
  auto result = run.run([](LoopRun& r) {
    ASSERT_TRUE(r.wait_for_frame([](const auto& f) { return f[0] == "Velmora   Connecting..."; }));
    r.push(Key{KeyCode::Char, U'q', {}});
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  EXPECT_EQ(run.surface.frames().front()[0], "Velmora   Connecting...");
  EXPECT_TRUE(run.script->opened.empty());
}

TEST(RunInterface, PairingThroughTheLoopAndStatusChangesRedraw) {
  LoopRun run;
  run.script->start = sample_pairing();
  auto result = run.run([](LoopRun& r) {
    ASSERT_TRUE(r.wait_for_frame([](const auto& f) { return f[4] == "Code  ABCD-1234"; }));
    // The script has no poll answer, so the test itself supplies the event that completes the
    // pairing.
    r.push(events::Paired{sample_config()});
    ASSERT_TRUE(r.wait_for_frame([](const auto& f) { return f[0] == "Velmora   Connecting..."; }));
    r.push(Key{KeyCode::Char, U'c', {true, false, false}});
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  EXPECT_EQ(run.script->opened.size(), 1u);
}

TEST(RunInterface, DrawingErrorEndsTheInterface) {
  LoopRun run;
  run.script->saved = sample_config();
  run.surface.fail_after_ = 3;  // the tick redraws, so a third frame comes without any event
  auto result = run.run([](LoopRun&) {});
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().message(), "cannot write to the terminal: broken pipe");
}

TEST(RunInterface, InputFailureEndsTheInterface) {
  LoopRun run;
  run.script->saved = sample_config();
  auto result = run.run([](LoopRun& r) {
    ASSERT_TRUE(r.wait_for_frame([](const auto&) { return true; }));
    r.push(events::InputFailed{"terminal input ended"});
  });
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(format_error_chain(result->error()), "cannot read the terminal input: terminal input ended");
}

}  // namespace
}  // namespace velmora::agent::tui
