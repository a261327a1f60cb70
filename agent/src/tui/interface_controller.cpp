/*
 * Turns events and key presses into changes of the interface state, and starts the background
 * tasks behind them. begin loads the saved configuration and starts either the session or the
 * login. The tasks work on their own copies: login and doctor report by events through the queue,
 * which handle applies to the state, while the run task reports through the status channel. A
 * Paired event stores the new credentials and leads back to start_session.
 */
#include "tui/interface_controller.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <memory>

#include "text/display_text.hpp"
#include "runtime/thread_contexts.hpp"
#include "pairing/saved_config.hpp"
#include "velmora/base/text_file.hpp"
#include "text/tunnel_listing.hpp"
#include "tui/desktop_actions.hpp"
#include "tui/event_queue.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent::tui {
namespace {

constexpr std::string_view CONFIG_KEPT = "{}. Pairing keeps it as {}.";

// The run task: settings from the saved configuration alone (the interface takes no options),
// retried until they resolve, then the session, which never ends by itself.
asio::awaitable<void> run_task(SavedAgentConfig saved, SessionStatusSender status, InterfaceServices services) {
  for (;;) {
    RunArgs args;  // every option absent; local_host 127.0.0.1; certificate checks on
    // `saved` is copied for each attempt, since a failed one needs it again; `args` is built anew
    // in each round and can be moved.
    auto resolving = services.resolve_settings(std::move(args), saved);
    Result<EdgeSettings> settings = co_await std::move(resolving);
    if (settings) {
      auto session = services.run_session(std::move(*settings), status);
      // Only resolving the settings is retried here; once the session has been entered, its return
      // ends the task.
      co_await std::move(session);
      co_return;
    }
    const std::string line = fmt::format("{}, retrying in {}", format_error_chain(settings.error()),
                                         duration_text(services.settings_retry_delay));
    log::warn(log::targets::tui, line);
    // Changes the state alone and leaves the rest of the status as it was during the wait.
    status.modify([](SessionStatus& s) { s.state = connection_state::Reconnecting{}; });
    asio::steady_timer delay(co_await asio::this_coro::executor, services.settings_retry_delay);
    auto waiting = delay.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
  }
}

// Events go through a weak reference: a task outliving the loop has nobody to tell.
void send(const std::weak_ptr<EventQueue>& events, InterfaceEvent event) {
  // The locked pointer keeps the queue alive during the push. A closed queue refuses the event,
  // which is then dropped.
  if (auto queue = events.lock()) queue->push(std::move(event));
}

// The parameters are taken by value because the coroutine lives on after the call that creates it,
// when references to the caller's data could dangle.
asio::awaitable<void> login_task(std::string control_url, std::filesystem::path config_path, std::string agent_name,
                                 std::weak_ptr<EventQueue> events, InterfaceServices services) {
  // `control_url` is copied because the polling below needs it again; `agent_name` has its last
  // use here.
  auto starting = services.start_pairing(control_url, std::move(agent_name));
  Result<PendingPairing> pending = co_await std::move(starting);
  if (!pending) {
    send(events, events::PairingFailed{format_error_chain(pending.error())});
    co_return;
  }
  // Sent before the polling starts, so that the code is on screen while the user still has to
  // approve it.
  send(events, events::PairingStarted{*pending});
  auto polling = services.poll_pairing(PAIRING_POLL_INTERVAL, std::move(control_url), *pending, std::move(config_path));
  Result<SavedAgentConfig> saved = co_await std::move(polling);
  if (saved) {
    send(events, events::Paired{std::move(*saved)});
  } else {
    send(events, events::PairingFailed{format_error_chain(saved.error())});
  }
}

// The DoctorDone event sent at the end is what clears `running` and lets the checks be started
// again.
asio::awaitable<void> doctor_task(std::filesystem::path config_path, std::optional<protocol::frames::AuthOk> own_session,
                                  std::weak_ptr<EventQueue> events, InterfaceServices services) {
  auto checking = services.run_doctor(std::move(config_path), std::move(own_session));
  doctor::DoctorReport report = co_await std::move(checking);
  send(events, events::DoctorDone{std::move(report)});
}

// Upper-case ASCII letters count as their lower-case selves.
char32_t folded(char32_t c) { return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c; }

// Shift and Alt are not looked at, so 'Q' and 'q' both match U'q'. `letter` must be given in lower
// case; characters such as '?' pass through the folding unchanged.
bool is_letter(const Key& key, char32_t letter) { return key.code == KeyCode::Char && folded(key.ch) == letter; }

}  // namespace

Clock::time_point saturating_deadline(Clock::time_point now, std::uint64_t expires_in_sec) {
  // The whole seconds left on the clock. Comparing with them first avoids an addition that would
  // overflow: with 10 left, 9 gives now + 9 s, while 10 or more gives the last instant. The test
  // for `room <= 0` comes before the cast to unsigned, which would turn a negative value into a
  // huge one.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  if (room <= 0 || expires_in_sec >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(expires_in_sec));
}

// Keeps a reference to `state`, which must outlive the controller.
InterfaceController::InterfaceController(InterfaceState& state, InterfaceServices services, std::string agent_name,
                                         asio::any_io_executor executor)
    : state_(state), services_(std::move(services)), agent_name_(std::move(agent_name)), executor_(std::move(executor)) {}

void InterfaceController::begin() {
  auto startup = services_.load_config(state_.config_path);
  if (startup.problem) {
    // Said before pairing replaces the file, which it keeps beside the new one.
    state_.config_notice = fmt::format(CONFIG_KEPT, unusable_config_text(state_.config_path, *startup.problem),
                                       path_text(backup_path_for(state_.config_path)));
    log::warn(log::targets::tui, *state_.config_notice);
  }
  if (startup.config) {
    // Has to be set before start_session, which dereferences it.
    state_.saved = std::move(*startup.config);
    start_session();
  } else {
    start_login();
  }
}

// Needs `state_.saved` to hold a value. The task gets a copy, so credentials changed later reach
// the session only through another call.
void InterfaceController::start_session() {
  if (state_.run_task) state_.run_task->cancel();
  state_.screen = screens::Main{};
  // Without this the Main screen would go on showing what the previous session reported last,
  // until the new one reports.
  state_.status_sender.replace(initial_session_status());
  state_.run_task = start_background_task(other_thread_executor(executor_), run_task(*state_.saved, state_.status_sender, services_),
                                          "run");
}

// Leaves the run task alone: a session that was already started is replaced only when pairing
// succeeds and start_session runs.
void InterfaceController::start_login() {
  if (state_.login_task) state_.login_task->cancel();
  state_.screen = screens::Contacting{};
  state_.login_task = start_background_task(
      executor_, login_task(state_.control_url, state_.config_path, agent_name_, state_.events, services_), "login");
}

void InterfaceController::start_doctor() {
  state_.doctor.shown = true;
  // The screen opens even if no new run starts. While checks are running, a second press must not
  // start others or clear the report.
  if (state_.doctor.running || !services_.run_doctor) return;
  state_.doctor.running = true;
  state_.doctor.report.reset();
  // The session's own acceptance, when it is connected: authenticating again would push it off.
  std::optional<protocol::frames::AuthOk> own_session;
  // A snapshot of its own, since `connected` points into it and the tunnels must belong to the
  // same moment as the state.
  const SessionStatus status = state_.status.snapshot();
  if (const auto* connected = std::get_if<connection_state::Connected>(&status.state)) {
    own_session = protocol::frames::AuthOk{connected->edge_node_id, status.tunnels};
  }
  state_.doctor_task = start_background_task(
      other_thread_executor(executor_), doctor_task(state_.config_path, std::move(own_session), state_.events, services_),
      "doctor");
}

std::optional<Result<void>> InterfaceController::handle(const InterfaceEvent& event, Clock::time_point now) {
  const bool on_main = std::holds_alternative<screens::Main>(state_.screen);
  if (const auto* key = std::get_if<Key>(&event)) return handle_key(*key, now);
  if (const auto* started = std::get_if<events::PairingStarted>(&event)) {
    if (on_main) return std::nullopt;  // a stale result of an aborted login
    // The deadline below counts from `now`, the time the event is handled, not from when the
    // pairing was requested.
    open_in_browser(state_, services_.desktop, started->pairing.verify_url, now);
    state_.screen = screens::WaitingForApproval{started->pairing, saturating_deadline(now, started->pairing.expires_in_sec)};
  } else if (const auto* paired = std::get_if<events::Paired>(&event)) {
    // Accepted on Main too, unlike the other pairing events: poll_pairing has already saved these
    // credentials to the file.
    state_.saved = paired->config;
    state_.config_notice.reset();  // the file it spoke of is replaced (and kept beside) now
    start_session();
  } else if (const auto* failed = std::get_if<events::PairingFailed>(&event)) {
    // On Main the login has been left, so its failure must not pull the user back.
    if (!on_main) state_.screen = screens::LoginFailed{failed->message};
  } else if (const auto* done = std::get_if<events::DoctorDone>(&event)) {
    // `shown` stays as it is: if the user has closed the screen, the report waits there for the
    // next D.
    state_.doctor.running = false;
    state_.doctor.report = done->report;
  } else if (const auto* input = std::get_if<events::InputFailed>(&event)) {
    return Result<void>(fail(Error(input->message).context("cannot read the terminal input")));
  }
  return std::nullopt;  // Resize: the next frame takes the new size
}

std::optional<Result<void>> InterfaceController::handle_key(const Key& key, Clock::time_point now) {
  // Comes before all letter tests because the decoder gives Ctrl+C as 'c' with ctrl, which would
  // otherwise copy. Other Ctrl combinations are swallowed, so Ctrl+D does not open the doctor.
  if (key.modifiers.ctrl) {
    if (is_letter(key, U'c')) return Result<void>{};
    return std::nullopt;
  }
  // Tested ahead of the key list and the doctor's screen, so quitting works from behind either.
  if (is_letter(key, U'q')) return Result<void>{};
  // The key list answers only to the keys that close it, so that nothing happens unseen behind it.
  if (state_.show_keys) {
    if (is_letter(key, U'?') || key.code == KeyCode::Esc) state_.show_keys = false;
    return std::nullopt;
  }
  if (is_letter(key, U'?')) {
    state_.show_keys = true;
    return std::nullopt;
  }
  // The doctor's screen closes with the keys that open and leave screens; it keeps its report.
  if (state_.doctor.shown) {
    // Closing only hides the screen; running checks go on.
    if (is_letter(key, U'd') || key.code == KeyCode::Esc) state_.doctor.shown = false;
    return std::nullopt;
  }

  if (std::holds_alternative<screens::Main>(state_.screen)) {
    auto& selected = state_.selection.selected;
    if (key.code == KeyCode::Up) {
      // With nothing selected, Up starts from the bottom: three tunnels give row 2, an empty list
      // row 0. Down starts at row 0.
      if (!selected) {
        const std::size_t count = state_.status.snapshot().tunnels.size();
        selected = count > 0 ? count - 1 : 0;
      } else if (*selected > 0) {
        --*selected;
      }
    } else if (key.code == KeyCode::Down) {
      selected = selected ? *selected + 1 : 0;
    } else if (is_letter(key, U'c')) {
      // One snapshot serves both the range check and the read, since the session can change the
      // list in between. The check is needed because Down moves on without looking at the count,
      // and tunnels can disappear: row 3 of three tunnels copies nothing.
      const SessionStatus status = state_.status.snapshot();
      if (selected && *selected < status.tunnels.size()) {
        copy_to_clipboard(state_, services_.desktop, public_address_text(status.tunnels[*selected]), now);
      }
    } else if (is_letter(key, U'o')) {
      if (state_.saved && state_.saved->console_url) open_in_browser(state_, services_.desktop, *state_.saved->console_url, now);
    } else if (is_letter(key, U'l')) {
      // A new login is offered only after a rejection, the same condition under which screen_hints
      // shows L.
      if (std::holds_alternative<connection_state::AccessRejected>(state_.status.snapshot().state)) start_login();
    } else if (is_letter(key, U'd')) {
      start_doctor();
    }
    return std::nullopt;
  }

  if (key.code == KeyCode::Esc) {
    // Saved credentials mean start_session has already run, so changing the screen is enough.
    // Without them there is no Main screen to return to, and Esc does nothing.
    if (state_.saved) {
      if (state_.login_task) state_.login_task->cancel();
      state_.screen = screens::Main{};
    }
    return std::nullopt;
  }
  if (const auto* waiting = std::get_if<screens::WaitingForApproval>(&state_.screen)) {
    // Copied out because both calls below receive `state_`, and `waiting` points into its screen.
    const std::string url = waiting->pairing.verify_url;
    if (is_letter(key, U'o')) open_in_browser(state_, services_.desktop, url, now);
    if (is_letter(key, U'c')) copy_to_clipboard(state_, services_.desktop, url, now);
  } else if (std::holds_alternative<screens::LoginFailed>(state_.screen)) {
    if (is_letter(key, U'r')) start_login();
  }
  return std::nullopt;
}

}  // namespace velmora::agent::tui
