/*
 * Runs scripted sequences of probe outcomes through `record_local_server` and checks, after each
 * one, the lines logged and the state stored in the tunnel's counters. Every sequence works on one
 * set of counters, so a step's expected result depends on the steps before it: down, down, up, up
 * must give a warning, nothing, an info line, nothing.
 */
#include "probes/local_server_health.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace velmora::agent {
namespace {

// Probe outcomes one after another, and what the user hears of each: a line only when the
// server's state changes, never one per probe.
TEST(LocalServerHealth, SaysEachChangeOnce) {
  const protocol::AgentTunnelAssignment tunnel{3, protocol::GameProtocol::MinecraftBedrock, 19140, "pe.example.net",
                                               19132, false};
  const auto local_host = asio::ip::make_address("127.0.0.1");
  const protocol::ProbeOutcome down{false, "timeout waiting for pong"};
  const protocol::ProbeOutcome up{true, "minecraft_bedrock pong verified"};
  // Compared as a whole, so a change of wording in the logged line must be made here too. The port
  // is the local 19140, not the public 19132, and the reason is the outcome's own detail.
  const std::string warn =
      "Local server of tunnel 3 (pe.example.net) at 127.0.0.1:19140 is not answering: timeout waiting for pong; "
      "players of this tunnel cannot join until it runs";
  const std::string info = "Local server of tunnel 3 (pe.example.net) at 127.0.0.1:19140 answers again";
  struct Step {
    protocol::ProbeOutcome outcome;
    // Empty means the probe must log nothing for the agent target.
    std::vector<std::pair<log::Level, std::string>> heard;
    LocalServerState state;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"up from the start", {{up, {}, LocalServerState::Up}, {up, {}, LocalServerState::Up}}},
      {"down from the start, then back",
       {{down, {{log::Level::warn, warn}}, LocalServerState::Down},
        {down, {}, LocalServerState::Down},
        {up, {{log::Level::info, info}}, LocalServerState::Up},
        {up, {}, LocalServerState::Up}}},
      {"goes down, comes back, goes down again",
       {{up, {}, LocalServerState::Up},
        {down, {{log::Level::warn, warn}}, LocalServerState::Down},
        {up, {{log::Level::info, info}}, LocalServerState::Up},
        {down, {{log::Level::warn, warn}}, LocalServerState::Down}}},
  };
  test::LogCapture capture;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so that its first probe meets counters no earlier case has touched.
    TunnelCounters counters;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("probe " + std::to_string(i + 1));
      // Without this, the silent second `down` would still find the first one's warning.
      capture.clear();
      record_local_server(counters, tunnel, local_host, c.steps[i].outcome);
      std::vector<std::pair<log::Level, std::string>> heard;
      for (const auto& e : capture.events_for(log::targets::agent)) heard.emplace_back(e.level, e.rendered);
      EXPECT_EQ(heard, c.steps[i].heard);
      EXPECT_EQ(counters.local_server.load(), c.steps[i].state);
    }
  }
}

}  // namespace
}  // namespace velmora::agent
