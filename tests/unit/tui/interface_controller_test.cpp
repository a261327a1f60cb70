#include "tui/interface_controller.hpp"

#include <gtest/gtest.h>

#include "interface_fixture.hpp"
#include "support/log_capture.hpp"

namespace velmora::agent::tui {
namespace {

using namespace test;

template <class S>
bool showing(const InterfaceState& state) {
  return std::holds_alternative<S>(state.screen);
}

TEST(InterfaceController, SavedConfigurationStartsTheSessionOnMain) {
  Harness h;
  h.script->saved = sample_config();
  h.begin();
  EXPECT_TRUE(showing<screens::Main>(h.state));
  // The session starts in the background, so it is awaited; starts counts pairing requests, and a
  // saved configuration makes none.
  EXPECT_TRUE(h.run_until([&] { return h.script->sessions_started == 1; }));
  EXPECT_EQ(h.script->starts, 0);
  EXPECT_TRUE(h.script->opened.empty());
  EXPECT_EQ(h.state.status.snapshot(), initial_session_status());
}

TEST(InterfaceController, PairingOpensTheBrowserOnceAndShowsTheCode) {
  Harness h;
  h.script->start = sample_pairing(600);
  h.begin();
  EXPECT_TRUE(showing<screens::Contacting>(h.state));
  ASSERT_TRUE(h.run_until([&] { return h.script->starts == 1; }));
  // The time is taken once and passed to each delivery, so the deadline can be compared exactly,
  // whichever round brings the event.
  const auto now = Clock::now();
  ASSERT_TRUE(h.run_until([&] {
    h.deliver_events(now);
    return showing<screens::WaitingForApproval>(h.state);
  }));
  const auto& waiting = std::get<screens::WaitingForApproval>(h.state.screen);
  EXPECT_EQ(waiting.pairing, sample_pairing(600));
  EXPECT_EQ(waiting.deadline, now + std::chrono::seconds(600));
  // One entry before a key was pressed: the controller opened the link itself. The O below makes
  // it two.
  EXPECT_EQ(h.script->opened, std::vector<std::string>{sample_pairing().verify_url});
  EXPECT_EQ(h.state.flash->text, "Opened in your browser");

  h.press(letter('O'));
  h.press(letter('c'));
  EXPECT_EQ(h.script->opened.size(), 2u);
  EXPECT_EQ(h.script->copied, std::vector<std::string>{sample_pairing().verify_url});
  EXPECT_EQ(h.state.flash->text, "Copied " + sample_pairing().verify_url);
}

TEST(InterfaceController, ApprovalSwitchesToMainWithTheNewCredentials) {
  Harness h;
  h.script->start = sample_pairing();
  h.script->poll = sample_config("https://console.example.net");
  h.begin();
  // Delivery is repeated because approval takes two steps: the started pairing, then the result of
  // the poll.
  ASSERT_TRUE(h.run_until([&] {
    h.deliver_events();
    return showing<screens::Main>(h.state);
  }));
  EXPECT_EQ(h.state.saved, sample_config("https://console.example.net"));
  EXPECT_TRUE(h.run_until([&] { return h.script->sessions_started == 1; }));
}

TEST(InterfaceController, FailuresShowTheMessageAndRRetries) {
  Harness h;
  h.script->start = fail(Error("connection refused").context("failed to connect to 127.0.0.1:9"));
  h.begin();
  ASSERT_TRUE(h.run_until([&] {
    h.deliver_events();
    return showing<screens::LoginFailed>(h.state);
  }));
  // The context comes before the cause, joined by a colon.
  EXPECT_EQ(std::get<screens::LoginFailed>(h.state.screen).message, "failed to connect to 127.0.0.1:9: connection refused");
  h.press(letter('x'));
  EXPECT_TRUE(showing<screens::LoginFailed>(h.state));
  h.press(letter('R'));
  EXPECT_TRUE(showing<screens::Contacting>(h.state));
  EXPECT_TRUE(h.run_until([&] { return h.script->starts == 2; }));
}

TEST(InterfaceController, EscGoesBackOnlyWithSavedCredentials) {
  Harness h;
  h.begin();  // no saved configuration: Contacting, the start never answers
  h.press(key(KeyCode::Esc));
  EXPECT_TRUE(showing<screens::Contacting>(h.state));

  Harness with;
  with.script->saved = sample_config();
  with.begin();
  ASSERT_TRUE(with.run_until([&] { return with.script->sessions_started == 1; }));
  // Logging in again leaves the old session running, so that Esc can return to it.
  with.controller->start_login();
  EXPECT_TRUE(showing<screens::Contacting>(with.state));
  with.press(key(KeyCode::Esc));
  EXPECT_TRUE(showing<screens::Main>(with.state));
  // A condition that is never true turns this into a 30 ms wait, time for a stopped session to
  // show up in sessions_ended.
  with.run_until([] { return false; }, std::chrono::milliseconds(30));
  EXPECT_EQ(with.script->sessions_ended, 0) << "the run task keeps running";
}

TEST(InterfaceController, StalePairingResultsDoNotLeaveMain) {
  Harness h;
  h.script->saved = sample_config();
  h.begin();
  // Handed straight to the controller, like late results of a pairing that has been left. Neither
  // may change the screen, and the second must not open a browser.
  h.controller->handle(events::PairingFailed{"pairing code expired before approval"}, Clock::now());
  h.controller->handle(events::PairingStarted{sample_pairing()}, Clock::now());
  EXPECT_TRUE(showing<screens::Main>(h.state));
  EXPECT_TRUE(h.script->opened.empty());
}

TEST(InterfaceController, SelectionMovesAndStopsAtTheEnds) {
  Harness h;
  h.script->saved = sample_config();
  h.begin();
  protocol::AgentTunnelAssignment a{1, protocol::GameProtocol::MinecraftJava, 25565, "a.example.net", 25565, false};
  protocol::AgentTunnelAssignment b{2, protocol::GameProtocol::MinecraftBedrock, 19132, "b.example.net", 19140, false};
  h.state.status_sender.replace(SessionStatus{connection_state::Connected{"edge-1"}, {a, b}});

  h.press(key(KeyCode::Up));
  EXPECT_EQ(h.state.selection.selected, 1u) << "no selection: Up selects the last row";
  h.state.selection = {};
  // With no selection the first Down picks row 0, so three presses end at 2, one past the last of
  // the two rows.
  for (int i = 0; i < 3; ++i) h.press(key(KeyCode::Down));
  EXPECT_EQ(h.state.selection.selected, 2u) << "the index runs past the end; drawing clamps it";
  h.state.selection.selected = 0;
  h.press(key(KeyCode::Up));
  EXPECT_EQ(h.state.selection.selected, 0u);

  h.state.selection.selected = 1;
  h.press(letter('c'));
  // Bedrock's default port is 19132, so 19140 is copied along with the host.
  EXPECT_EQ(h.script->copied, std::vector<std::string>{"b.example.net:19140"});
  h.state.selection.selected = 5;
  h.press(letter('c'));
  EXPECT_EQ(h.script->copied.size(), 1u) << "a row that is not in the list copies nothing";
}

TEST(InterfaceController, KeysOfTheMainScreen) {
  Harness h;
  h.script->saved = sample_config(std::nullopt);
  h.begin();
  h.press(letter('o'));
  EXPECT_TRUE(h.script->opened.empty()) << "no console_url";
  h.press(letter('l'));
  EXPECT_TRUE(showing<screens::Main>(h.state)) << "l needs AccessRejected";
  // modify changes the connection state in place and leaves the tunnel list alone, where replace
  // would swap both.
  h.state.status_sender.modify([](SessionStatus& s) { s.state = connection_state::AccessRejected{}; });
  h.press(letter('L'));
  EXPECT_TRUE(showing<screens::Contacting>(h.state));

  Harness dash;
  dash.script->saved = sample_config("https://dash.example.net");
  dash.begin();
  dash.press(letter('O'));
  EXPECT_EQ(dash.script->opened, std::vector<std::string>{"https://dash.example.net"});
}

TEST(InterfaceController, QuestionMarkShowsTheKeysAndOnlyItsOwnKeysCloseThem) {
  Harness h;
  h.script->saved = sample_config("https://dash.example.net");
  h.begin();
  h.press(letter('?'));
  EXPECT_TRUE(h.state.show_keys);
  h.press(letter('o'));  // behind the list nothing happens
  EXPECT_TRUE(h.script->opened.empty());
  EXPECT_TRUE(h.state.show_keys);
  h.press(key(KeyCode::Esc));
  EXPECT_FALSE(h.state.show_keys);
  h.press(letter('?'));
  h.press(letter('?'));
  EXPECT_FALSE(h.state.show_keys);
  h.press(letter('?'));
  // press returns a value when the interface should end, and nothing otherwise.
  EXPECT_TRUE(h.press(letter('q')).has_value()) << "quitting works from the list too";
}

TEST(InterfaceController, DRunsTheDoctorOnItsOwnScreenWithoutASecondAuthentication) {
  Harness h;
  h.script->saved = sample_config();
  h.begin();
  const std::vector<protocol::AgentTunnelAssignment> tunnels{{1, protocol::GameProtocol::MinecraftJava, 25565, "a.test", 25565}};
  h.state.status_sender.replace(SessionStatus{connection_state::Connected{"edge-7"}, tunnels});
  h.press(letter('d'));
  EXPECT_TRUE(h.state.doctor.shown);
  EXPECT_TRUE(h.state.doctor.running);
  ASSERT_TRUE(h.run_until([&] {
    h.deliver_events();
    return h.state.doctor.report.has_value();
  }));
  EXPECT_FALSE(h.state.doctor.running);
  ASSERT_EQ(h.script->doctor_runs.size(), 1u);
  EXPECT_EQ(h.script->doctor_runs[0].first, h.state.config_path);
  // The interface's own connection stands in for the doctor's authentication.
  ASSERT_TRUE(h.script->doctor_runs[0].second.has_value());
  EXPECT_EQ(h.script->doctor_runs[0].second->edge_node_id, "edge-7");
  EXPECT_EQ(h.script->doctor_runs[0].second->tunnels, tunnels);
  EXPECT_EQ(h.state.doctor.report->lines.size(), 2u);

  // Keys of the main screen do nothing behind it; Esc closes it and keeps the report.
  h.press(key(KeyCode::Down));
  EXPECT_FALSE(h.state.selection.selected.has_value());
  h.press(key(KeyCode::Esc));
  EXPECT_FALSE(h.state.doctor.shown);
  EXPECT_TRUE(h.state.doctor.report.has_value());

  // Not connected: there is no session to stand in, so the doctor authenticates itself.
  h.state.status_sender.replace(SessionStatus{connection_state::Reconnecting{}, {}});
  h.press(letter('D'));
  ASSERT_TRUE(h.run_until([&] {
    h.deliver_events();
    return h.script->doctor_runs.size() == 2 && !h.state.doctor.running;
  }));
  EXPECT_FALSE(h.script->doctor_runs[1].second.has_value());
  h.press(letter('d'));
  EXPECT_FALSE(h.state.doctor.shown) << "D closes the screen it opened";
}

TEST(InterfaceController, AnUnusableSavedFileIsReportedBeforePairing) {
  // The capture comes first so that it is in place when begin() logs the warning.
  velmora::test::LogCapture capture;
  Harness h;
  // A failed result stands for a file that is there but unusable. It leads to pairing just as a
  // missing file does, but leaves a notice.
  h.script->saved = Result<SavedAgentConfig>(fail("parse error at line 1, column 3"));
  h.begin();
  EXPECT_TRUE(showing<screens::Contacting>(h.state));
  const std::string expected =
      "The saved configuration at /tmp/unused-config.json cannot be used and counts as absent: parse error at line "
      "1, column 3. Pairing keeps it as /tmp/unused-config.json.bak.";
  EXPECT_EQ(h.state.config_notice, expected);
  const auto lines = capture.events_for(log::targets::tui);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::warn);
  EXPECT_EQ(lines[0].rendered, expected);

  Harness absent;  // no file at all is the first run: nothing to say
  absent.begin();
  EXPECT_FALSE(absent.state.config_notice);

  // Once paired, the notice is about a file that is gone: logging in again later does not repeat it.
  Harness paired;
  paired.script->saved = Result<SavedAgentConfig>(fail("parse error"));
  paired.script->start = sample_pairing();
  paired.script->poll = sample_config("https://console.example.net");
  paired.begin();
  // Without this check the last one would also pass if the notice had never been set.
  ASSERT_TRUE(paired.state.config_notice);
  ASSERT_TRUE(paired.run_until([&] {
    paired.deliver_events();
    return showing<screens::Main>(paired.state);
  }));
  EXPECT_FALSE(paired.state.config_notice);
}

TEST(InterfaceController, QuitKeys) {
  // The flags are Ctrl, Alt and Shift in that order. Ctrl makes a letter a different key, so
  // Ctrl+Q does not quit, while Alt and Shift make no difference to q.
  constexpr Modifiers CTRL{true, false, false};
  struct Case {
    const char* name;
    Key key;
    bool quits;
  } cases[] = {
      {"q", letter('q'), true},
      {"Q", letter('Q', Modifiers{false, false, true}), true},
      {"Ctrl+C", letter('c', CTRL), true},
      {"Ctrl+Q", letter('q', CTRL), false},
      {"Ctrl+O", letter('o', CTRL), false},
      {"Alt+Q", letter('q', Modifiers{false, true, false}), true},
      {"Enter", key(KeyCode::Enter), false},
  };
  for (const auto& c : cases) {
    Harness h;
    h.script->saved = sample_config();
    h.begin();
    auto end = h.press(c.key);
    EXPECT_EQ(end.has_value(), c.quits) << c.name;
    if (end) {
      // The inner result tells how the interface ended: quitting by key is a success, not an
      // error.
      EXPECT_TRUE(end->has_value()) << c.name;
    }
    if (!c.quits) {
      EXPECT_TRUE(h.script->opened.empty()) << c.name;
    }
  }
}

TEST(InterfaceController, UnresolvableSettingsAreLoggedAndRetried) {
  velmora::test::LogCapture capture;
  Harness h;
  h.script->saved = sample_config();
  h.script->settings_fail = true;
  h.begin();
  // A third attempt follows two failed ones, so at least two warnings are logged by then.
  ASSERT_TRUE(h.run_until([&] { return h.script->resolves >= 3; }));
  EXPECT_TRUE(std::holds_alternative<connection_state::Reconnecting>(h.state.status.snapshot().state));
  EXPECT_EQ(h.script->sessions_started, 0);
  const auto lines = capture.events_for(log::targets::tui);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, log::Level::warn);
  EXPECT_EQ(lines[0].rendered, "failed to resolve edge address: nowhere:7443: edge host did not resolve, retrying in 20ms");
}

TEST(InterfaceController, NewSessionAbortsTheOldOne) {
  Harness h;
  h.script->saved = sample_config();
  h.begin();
  ASSERT_TRUE(h.run_until([&] { return h.script->sessions_started == 1; }));
  // Set to Connected so that the reset to the initial status can be seen after the new pairing.
  h.state.status_sender.replace(SessionStatus{connection_state::Connected{"edge-1"}, {}});
  h.controller->handle(events::Paired{sample_config("https://other.example.net")}, Clock::now());
  EXPECT_EQ(h.state.status.snapshot(), initial_session_status());
  // Both counts matter: the new session has started and the old one has ended, so the two do not
  // go on side by side.
  EXPECT_TRUE(h.run_until([&] { return h.script->sessions_started == 2 && h.script->sessions_ended == 1; }));
}

TEST(InterfaceController, HugeExpirySaturates) {
  const auto now = Clock::now();
  // Adding that many seconds would overflow the clock's range, so the deadline becomes the latest
  // time the clock can hold.
  EXPECT_EQ(saturating_deadline(now, UINT64_MAX), Clock::time_point::max());
  EXPECT_EQ(saturating_deadline(now, 65), now + std::chrono::seconds(65));
}

}  // namespace
}  // namespace velmora::agent::tui
