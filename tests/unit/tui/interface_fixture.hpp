// A state, a controller and fake services for the interface's tests: pairing, settings and the
// session are scripted, the desktop tools recorded.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tui/event_queue.hpp"
#include "tui/interface_controller.hpp"
#include "tui/interface_services.hpp"
#include "tui/interface_state.hpp"

namespace velmora::agent::tui::test {

// Waits until cancelled: a pairing poll or a session that never finishes by itself.
inline asio::awaitable<void> park_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
  auto wait = timer.async_wait(asio::use_awaitable);
  co_await std::move(wait);
}

struct Script {
  std::optional<Result<PendingPairing>> start;       // none: the start never answers
  std::optional<Result<SavedAgentConfig>> poll;      // none: the poll never answers
  std::optional<Result<SavedAgentConfig>> saved;     // the file load_config finds; none: no file
  bool settings_fail = false;
  bool browser_fails = false;
  bool clipboard_fails = false;
  // Filled in as the fakes run.
  std::atomic<int> starts{0};
  std::atomic<int> resolves{0};
  std::atomic<int> sessions_started{0};
  std::atomic<int> sessions_ended{0};
  std::vector<std::string> opened;
  std::vector<std::string> copied;
  // What the doctor was run with: the configuration path and the interface's own session.
  std::vector<std::pair<std::filesystem::path, std::optional<protocol::frames::AuthOk>>> doctor_runs;
};

inline SavedAgentConfig sample_config(std::optional<std::string> console_url = "https://dash.example.net") {
  return SavedAgentConfig{"agent-1", "secret-token", "127.0.0.1:7443", "localhost", std::nullopt, std::move(console_url)};
}

inline PendingPairing sample_pairing(std::uint64_t expires = 600) {
  return PendingPairing{"device-code", "ABCD-1234", "https://dash.example.net/pair?code=ABCD-1234", expires};
}

inline InterfaceServices fake_services(std::shared_ptr<Script> script) {
  InterfaceServices s;
  s.start_pairing = [script](std::string, std::string) -> asio::awaitable<Result<PendingPairing>> {
    ++script->starts;
    if (!script->start) co_await park_forever();
    co_return *script->start;
  };
  s.poll_pairing = [script](std::chrono::milliseconds, std::string, PendingPairing,
                            std::filesystem::path) -> asio::awaitable<Result<SavedAgentConfig>> {
    if (!script->poll) co_await park_forever();
    co_return *script->poll;
  };
  s.resolve_settings = [script](RunArgs, std::optional<SavedAgentConfig>) -> asio::awaitable<Result<EdgeSettings>> {
    ++script->resolves;
    if (script->settings_fail) co_return fail(Error("edge host did not resolve").context("failed to resolve edge address: nowhere:7443"));
    co_return EdgeSettings{};
  };
  s.run_session = [script](EdgeSettings, SessionStatusSender) -> asio::awaitable<void> {
    ++script->sessions_started;
    struct Ended {
      Script* s;
      ~Ended() { ++s->sessions_ended; }
    } ended{script.get()};
    co_await park_forever();
  };
  s.load_config = [script](const std::filesystem::path&) -> StartupConfig {
    StartupConfig found;
    if (script->saved && *script->saved) found.config = **script->saved;
    if (script->saved && !*script->saved) found.problem = script->saved->error();
    return found;
  };
  s.desktop.open_browser = [script](std::string_view url) -> Result<void> {
    if (script->browser_fails) return fail("cannot start");
    script->opened.emplace_back(url);
    return {};
  };
  s.desktop.copy_text = [script](std::string_view text) -> Result<void> {
    if (script->clipboard_fails) return fail("clipboard command failed");
    script->copied.emplace_back(text);
    return {};
  };
  s.run_doctor = [script](std::filesystem::path config,
                          std::optional<protocol::frames::AuthOk> own) -> asio::awaitable<doctor::DoctorReport> {
    script->doctor_runs.emplace_back(config, own);
    co_return doctor::DoctorReport{{{"configuration", doctor::CheckLevel::Ok, "loads", ""},
                                    {"tunnel 1", doctor::CheckLevel::Fail, "no server answers", "start it"}}};
  };
  s.settings_retry_delay = std::chrono::milliseconds(20);
  return s;
}

// One interface's state and controller on a test io_context, driven by hand.
struct Harness {
  // The script outlives the io_context, whose destruction ends the fakes still running.
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<LogBuffer> log = std::make_shared<LogBuffer>();
  asio::io_context io;
  std::shared_ptr<EventQueue> queue = std::make_shared<EventQueue>(asio::make_strand(io.get_executor()));
  InterfaceState state{"https://control.example.net", "/tmp/unused-config.json", log, queue};
  std::optional<InterfaceController> controller;

  void begin() {
    controller.emplace(state, fake_services(script), "velmora-host", io.get_executor());
    controller->begin();
  }
  // Runs the background tasks until `done` holds, at most `limit`.
  template <class Pred>
  bool run_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  // Hands every queued event to the controller, as the loop does.
  std::optional<Result<void>> deliver_events(Clock::time_point now = Clock::now()) {
    while (auto event = queue->try_pop()) {
      if (auto end = controller->handle(*event, now)) return end;
    }
    return std::nullopt;
  }
  std::optional<Result<void>> press(Key key, Clock::time_point now = Clock::now()) { return controller->handle(key, now); }
};

inline Key letter(char32_t c, Modifiers m = {}) { return Key{KeyCode::Char, c, m}; }
inline Key key(KeyCode code) { return Key{code, 0, {}}; }

}  // namespace velmora::agent::tui::test
