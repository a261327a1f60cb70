/*
 * Draws agent states into an in-memory Grid and compares row texts and cell styles, so no terminal
 * is needed. Most tests fill the state of a Harness or MainState, call draw and read the grid; a
 * few call the row, wrapping and rate helpers directly. Time is passed in as an argument, which
 * lets countdowns, flashes and traffic rates be checked without sleeping. Drawing also writes to
 * the state: it corrects the selection and scroll offset, drops an expired flash and remembers
 * traffic samples. Frames taken from one state therefore depend on their order.
 */
#include "tui/draw.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "interface_fixture.hpp"
#include "tui/screen_parts.hpp"

namespace velmora::agent::tui {
namespace {

using namespace test;
using protocol::GameProtocol;
using Rows = std::vector<std::string>;

// Takes the public port before the local one, while the struct wants the local port first and the
// public port last. Both are 16-bit numbers, so a swap would compile: tunnel(2, p, "mc.example",
// 25570, 25566) means public 25570 and local 25566.
protocol::AgentTunnelAssignment tunnel(std::uint32_t id, GameProtocol p, std::string host, std::uint16_t public_port,
                                       std::uint16_t local_port) {
  return protocol::AgentTunnelAssignment{id, p, local_port, std::move(host), public_port, false};
}

// A state on the Main screen with a saved configuration, without background tasks.
struct MainState : Harness {
  // The console URL decides whether the hints offer [O] Open dashboard; without one that hint is
  // missing.
  explicit MainState(std::optional<std::string> console_url = std::nullopt) {
    state.saved = sample_config(std::move(console_url));
    state.screen = screens::Main{};
  }
  // Replaces the connection state and the tunnel list together, so a call without tunnels empties
  // the list.
  void status(ConnectionState s, std::vector<protocol::AgentTunnelAssignment> tunnels = {}) {
    state.status_sender.replace(SessionStatus{std::move(s), std::move(tunnels)});
  }
  // Each call draws on a fresh grid, so text from an earlier frame cannot linger. What carries
  // over from frame to frame is in state, which draw may change.
  Grid frame(int width, int height, Clock::time_point now = Clock::now()) {
    Grid grid(width, height);
    draw(state, grid, now);
    return grid;
  }
};

// No status has been sent yet, and the screen already reads as connecting. The fixed layout shows
// here: of 10 rows the last is the hints, the one above it is kept for the flash, and the
// remaining 8 form the main area.
TEST(DrawMain, FirstFrameWithSavedConfiguration) {
  MainState m;
  EXPECT_EQ(m.frame(48, 10).rows(), (Rows{
                                        "Velmora   Connecting...",
                                        "",
                                        "Tunnels",
                                        "  -",
                                        "",
                                        "Log",
                                        "",
                                        "",
                                        "",
                                        "[?] Keys  [Q] Quit",
                                    }));
}

// Only a connected agent with an empty list is told to create a tunnel; in the other states the
// list is not known, so a dash stands there.
TEST(DrawMain, StateTextsAndPlaceholders) {
  struct Case {
    ConnectionState state;
    std::string header;
    std::string placeholder;
    Colour colour;
  } cases[] = {
      {connection_state::Connecting{}, "Velmora   Connecting...", "  -", Colour::Yellow},
      {connection_state::Connected{"edge-fra-1"}, "Velmora   Connected  edge-fra-1",
       "  No tunnels yet. Create one in the dashboard.", Colour::Green},
      {connection_state::Reconnecting{}, "Velmora   Reconnecting...", "  -", Colour::Yellow},
      {connection_state::AccessRejected{}, "Velmora   Access rejected", "  -", Colour::Red},
  };
  for (const auto& c : cases) {
    MainState m;
    m.status(c.state);
    const Grid g = m.frame(60, 10);
    EXPECT_EQ(g.row_text(0), c.header);
    EXPECT_EQ(g.row_text(3), c.placeholder);
    EXPECT_EQ(g.at(0, 0).style, (Style{Colour::Default, true}));
    // The state text starts at column 10, after the 7 letters of the name and 3 blanks.
    EXPECT_EQ(g.at(10, 0).style.colour, c.colour);
    EXPECT_EQ(g.at(2, 3).style.colour, Colour::DarkGray);
  }
}

// The address column is as wide as the longest address, here "mc.example:25570" with 10 + 6 = 16
// characters, and two blanks follow it. A public port is shown only if it is not the game's
// default, 25565 for Java and 19132 for Bedrock.
TEST(DrawMain, TunnelRowsAlignAddressesAndHighlightTheSelection) {
  MainState m("https://dash.example.net");
  m.status(connection_state::Connected{"edge-1"},
           {tunnel(1, GameProtocol::MinecraftJava, "mc.example", 25565, 25565),          // 10 characters
            tunnel(2, GameProtocol::MinecraftJava, "mc.example", 25570, 25566),          // 16 characters
            tunnel(3, GameProtocol::MinecraftBedrock, "be.example.n", 19132, 19132)});  // 12 characters
  const Grid g = m.frame(60, 12);
  EXPECT_EQ(g.row_text(3), "> Java     mc.example        -> 25565");
  EXPECT_EQ(g.row_text(4), "  Java     mc.example:25570  -> 25566");
  EXPECT_EQ(g.row_text(5), "  Bedrock  be.example.n      -> 19132");
  // The whole hints row needs 74 columns: narrower, the keys stay and only ? and Q keep their labels.
  EXPECT_EQ(g.row_text(11), "[Up/Down] [C] [O] [?] Keys  [Q] Quit");
  EXPECT_EQ(m.frame(74, 12).row_text(11), "[Up/Down] Select  [C] Copy address  [O] Open dashboard  [?] Keys  [Q] Quit");
  // Drawing stores the chosen row in the state, so later frames start from it.
  EXPECT_EQ(m.state.selection.selected, 0u) << "no selection becomes the first row";
  EXPECT_EQ(g.at(0, 3).style, (Style{Colour::Cyan, true}));
  EXPECT_EQ(g.at(59, 3).style, (Style{Colour::Cyan, true})) << "the highlight spans the row";
  EXPECT_EQ(g.at(2, 4).style, PLAIN);
  // The key "[Up/Down]" fills columns 0 to 8 and is bold; column 9 is the plain blank after it.
  EXPECT_EQ(g.at(0, 11).style, (Style{Colour::Default, true}));
  EXPECT_EQ(g.at(9, 11).style, PLAIN);
}

// The node id and the public host come from the Edge: what would steer the terminal is drawn
// escaped, as in the log.
TEST(DrawMain, EdgeTextsAreDrawnEscaped) {
  MainState m;
  m.status(connection_state::Connected{"edge\x1b[31m\nERROR"},
           {tunnel(1, GameProtocol::MinecraftJava, "mc\x1b]0;t\x07.example", 25565, 25565)});
  const Grid g = m.frame(60, 10);
  // The line feed is drawn as a backslash and an n, so the header stays on one row.
  EXPECT_EQ(g.row_text(0), "Velmora   Connected  edge\\u{1b}[31m\\nERROR");
  // Only the start is compared; the blank after the host shows that the escaped name ends there.
  EXPECT_TRUE(g.row_text(3).starts_with("> Java     mc\\u{1b}]0;t\\u{7}.example ")) << g.row_text(3);
}

// The first row needs 34 columns up to the local port, 45 with the players, 80 with the rates and
// 117 with the totals. The widths 40, 60, 90 and 130 each leave room for one more column than the
// width before.
TEST(DrawMain, TunnelRowsEndWithTheirPlayersAndTrafficAsFarAsTheyFit) {
  MainState m;
  m.status(connection_state::Connected{"edge-1"},
           {tunnel(1, GameProtocol::MinecraftJava, "mc.example", 25565, 25565),
            tunnel(2, GameProtocol::MinecraftBedrock, "be.example", 19132, 19132),
            tunnel(3, GameProtocol::MinecraftJava, "quiet.example", 25565, 25570)});
  auto& figures = *m.state.status_sender.figures();
  // This handle is kept because the counters are live: a later write through it shows in the next
  // frame without a new status.
  auto java = figures.tunnel(1);
  java->tcp_players = 2;
  java->bytes_to_local = 1500;
  java->bytes_to_edge = 2'500'000;
  figures.tunnel(2)->udp_flows = 1;
  // Tunnel 3 has had no player and no probe yet: its row has no figures.

  // On the first frame nothing has flowed yet in the last seconds.
  const Grid wide = m.frame(130, 12);
  // Units step by 1000, so 1500 bytes read as 1.5 kB and 2'500'000 as 2.5 MB.
  EXPECT_EQ(wide.row_text(3),
            "> Java     mc.example     -> 25565  2 players  0 B/s to server, 0 B/s to players  1.5 kB to server, 2.5 MB to players");
  // The singular "1 player" is padded to the width of "2 players", which keeps the rates aligned.
  EXPECT_EQ(wide.row_text(4),
            "  Bedrock  be.example     -> 19132  1 player   0 B/s to server, 0 B/s to players  0 B to server, 0 B to players");
  EXPECT_EQ(wide.row_text(5), "  Java     quiet.example  -> 25570");
  EXPECT_EQ(wide.at(60, 3).style, (Style{Colour::Cyan, true})) << "plain columns take the selection's highlight";
  EXPECT_EQ(wide.at(129, 3).style, (Style{Colour::Cyan, true})) << "the highlight still spans the row";
  EXPECT_EQ(m.frame(90, 12).row_text(3), "> Java     mc.example     -> 25565  2 players  0 B/s to server, 0 B/s to players");

  // Columns that do not fit whole are left out rather than cut.
  EXPECT_EQ(m.frame(60, 12).row_text(3), "> Java     mc.example     -> 25565  2 players");
  EXPECT_EQ(m.frame(40, 12).row_text(3), "> Java     mc.example     -> 25565");

  // A player leaving shows at the next frame.
  java->tcp_players = 0;
  EXPECT_EQ(m.frame(60, 12).row_text(3), "> Java     mc.example     -> 25565  0 players");
}

// The steps build on each other, since each frame starts from the offset the one before left
// behind. The window moves only as far as it must to keep the selected row visible.
TEST(DrawMain, LongTunnelListScrollsToFollowTheSelection) {
  MainState m;
  std::vector<protocol::AgentTunnelAssignment> tunnels;
  for (std::uint32_t i = 0; i < 10; ++i) {
    tunnels.push_back(tunnel(i, GameProtocol::MinecraftJava, fmt::format("t{}.example", i), 25565, 30000 + i));
  }
  m.status(connection_state::Connected{"e"}, tunnels);
  // 14 rows: a main area of 12 rows, so the list gets 6.
  Grid g = m.frame(40, 14);
  // The local port is 30000 plus the index, so each row proves which tunnel it shows.
  EXPECT_EQ(g.row_text(3), "> Java     t0.example  -> 30000");
  EXPECT_EQ(g.row_text(8), "  Java     t5.example  -> 30005");
  EXPECT_EQ(g.row_text(9), "");
  EXPECT_EQ(g.row_text(10), "Log");

  // Index 7 must be the last of 6 visible rows, so the offset becomes 7 - 6 + 1 = 2 and the rows
  // show t2 to t7.
  m.state.selection.selected = 7;
  g = m.frame(40, 14);
  EXPECT_EQ(g.row_text(3), "  Java     t2.example  -> 30002");
  EXPECT_EQ(g.row_text(8), "> Java     t7.example  -> 30007");
  EXPECT_EQ(m.state.selection.offset, 2u);

  m.state.selection.selected = 42;  // beyond the end: clamped to the last row
  g = m.frame(40, 14);
  EXPECT_EQ(g.row_text(8), "> Java     t9.example  -> 30009");
  // The corrected index is written back. The window now covers t4 to t9, which is why index 3 lies
  // above it in the next step.
  EXPECT_EQ(m.state.selection.selected, 9u);

  m.state.selection.selected = 3;  // above the window: it moves up just enough
  g = m.frame(40, 14);
  EXPECT_EQ(g.row_text(3), "> Java     t3.example  -> 30003");
  EXPECT_EQ(m.state.selection.offset, 3u);

  m.status(connection_state::Reconnecting{});  // list gone: selection cleared
  // Drawn only for its effect on the state; the grid itself is not needed.
  m.frame(40, 14);
  EXPECT_FALSE(m.state.selection.selected.has_value());
  EXPECT_EQ(m.state.selection.offset, 0u);
}

// The panel fills from the newest line backwards. Three pieces of the error and one row for the
// warning use up the 4 rows, so "old line" drops out.
TEST(DrawMain, LogPanelShowsTheNewestRowsWrapped) {
  MainState m;
  m.log->push(LogLine{log::Level::info, "old line"});
  m.log->push(LogLine{log::Level::warn, "warned"});
  // Panel width 12: wrap width 10; 25 characters take three rows.
  m.log->push(LogLine{log::Level::error, "abcdefghijKLMNOPQRSTuvwxy"});
  // Height 12: main area 10, log panel from row 6 with 4 rows.
  Grid g = m.frame(12, 12);
  EXPECT_EQ(g.row_text(6), "  warned");
  EXPECT_EQ(g.row_text(7), "  abcdefghij");
  EXPECT_EQ(g.row_text(8), "  KLMNOPQRST");
  EXPECT_EQ(g.row_text(9), "  uvwxy");
  // Column 2 is the first one after the indent. Wrapped pieces keep the colour of their level, as
  // the red second piece shows.
  EXPECT_EQ(g.at(2, 6).style.colour, Colour::Yellow);
  EXPECT_EQ(g.at(2, 8).style.colour, Colour::Red);

  // A 2-row panel shows only the last two pieces of the newest line.
  g = m.frame(12, 10);
  EXPECT_EQ(g.row_text(6), "  KLMNOPQRST");
  EXPECT_EQ(g.row_text(7), "  uvwxy");
}

// Counting bytes would break the text inside a character: the first three characters alone take 5
// bytes.
TEST(DrawMain, LogRowsCountCharactersNotBytes) {
  LogBuffer log;
  log.push(LogLine{log::Level::info, "\xc3\xa9t\xc3\xa9 \xe2\x82\xac"});  // "été €": 5 scalars, 9 bytes
  const auto rows = log_panel_rows(log, 5, 4);  // wrap width 3
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0].text, "  \xc3\xa9t\xc3\xa9");
  // Two blanks are the indent and the third is from the text. Log lines are split at a fixed count
  // and keep their blanks, unlike wrap_cells, which breaks at them.
  EXPECT_EQ(rows[1][0].text, "   \xe2\x82\xac");
  EXPECT_TRUE(log_panel_rows(log, 5, 0).empty());
}

// The sizes include an empty grid and ones too small for the whole layout. For 0 by 0 there is no
// row to compare, so the check is just that drawing returns.
TEST(DrawMain, TinyTerminalsStillDraw) {
  MainState m;
  m.log->push(LogLine{log::Level::info, "hello"});
  m.status(connection_state::Connected{"e"}, {tunnel(1, GameProtocol::MinecraftJava, "a.example", 25565, 1)});
  for (auto [w, h] : {std::pair{1, 1}, {1, 12}, {3, 2}, {0, 0}, {80, 3}, {5, 7}}) {
    Grid g(w, h);
    draw(m.state, g, Clock::now());
    if (h >= 1) {
      const std::string full = "[Up/Down] Select  [C] Copy address  [?] Keys  [Q] Quit";
      const std::string keys = "[Up/Down] [C] [?] Keys  [Q] Quit";
      const std::string least = "[?] Keys  [Q] Quit";
      const auto width = static_cast<std::size_t>(w);
      // Hints shrink in steps: first the labels other than those of ? and Q go, then the other
      // keys, and at last the text is cut at the edge. The full row needs 54 columns, the short
      // one 32, and 3 columns leave "[?]".
      const std::string expected = width >= full.size() ? full : width >= keys.size() ? keys : least.substr(0, width);
      EXPECT_EQ(g.row_text(h - 1), expected) << w << " columns";
    }
  }
  // One column: the header's first letter, and the log's rows (only their indent fits).
  const Grid g = m.frame(1, 12);
  EXPECT_EQ(g.row_text(0), "V");
  EXPECT_EQ(g.row_text(5), "L");
  // One column less an indent of two would be negative, so the wrap width is held at 1 and "hello"
  // takes five rows.
  EXPECT_EQ(log_panel_rows(*m.log, 1, 10).size(), 5u) << "wrap width 1: one row per character";
}

// The flash is still drawn at exactly 3 s. The frame at 3.25 s has to come last, because it
// removes the flash from the state and no earlier time could bring it back.
TEST(DrawFlash, VisibleForThreeSecondsThenCleared) {
  MainState m;
  const auto t = Clock::now();
  set_flash(m.state, "Copied mc.example", t);
  // Row 6 of 8 is the row directly above the hints.
  EXPECT_EQ(m.frame(40, 8, t + std::chrono::seconds(3)).row_text(6), "Copied mc.example");
  EXPECT_EQ(m.frame(40, 8, t + std::chrono::seconds(3)).at(0, 6).style.colour, Colour::Cyan);
  EXPECT_EQ(m.frame(40, 8, t + std::chrono::milliseconds(3250)).row_text(6), "");
  EXPECT_FALSE(m.state.flash.has_value());
}

// A login can be left with [Esc] only when there is a saved configuration to go back to, so the
// hint appears once state.saved is set.
TEST(DrawLogin, ContactingAndFailure) {
  Harness h;
  h.state.screen = screens::Contacting{};
  Grid g(60, 6);
  draw(h.state, g, Clock::now());
  EXPECT_EQ(g.rows(), (Rows{"Velmora   Log in", "", "Contacting https://control.example.net ...", "", "", "[?] Keys  [Q] Quit"}));
  EXPECT_EQ(g.at(10, 0).style.colour, Colour::Yellow);

  h.state.saved = sample_config();
  h.state.screen = screens::LoginFailed{"pairing start failed (HTTP 503): busy"};
  g = Grid(60, 6);
  draw(h.state, g, Clock::now());
  EXPECT_EQ(g.rows(), (Rows{"Velmora   Log in", "", "Could not log in.", "pairing start failed (HTTP 503): busy", "",
                            "[R] Try again  [Esc] Back  [?] Keys  [Q] Quit"}));
  EXPECT_EQ(g.at(0, 2).style.colour, Colour::Red);
  EXPECT_EQ(g.at(0, 3).style, PLAIN);
}

// The remaining 545.9 s are cut to whole seconds, not rounded: 545 = 9 * 60 + 5 gives 9:05, where
// rounding would give 9:06.
TEST(DrawLogin, WaitingForApprovalWithCountdown) {
  Harness h;
  const auto now = Clock::now();
  h.state.screen = screens::WaitingForApproval{sample_pairing(), now + std::chrono::seconds(545) + std::chrono::milliseconds(900)};
  Grid g(60, 10);
  draw(h.state, g, now);
  EXPECT_EQ(g.rows(), (Rows{"Velmora   Log in", "", "Approve this computer in your browser.", "", "Code  ABCD-1234",
                            "Link  https://dash.example.net/pair?code=ABCD-1234", "",
                            "Waiting for approval... expires in 9:05", "", "[O] Open browser  [C] Copy link  [?] Keys  [Q] Quit"}));
  // Column 6 is the first character of the code, after the label and its blanks.
  EXPECT_EQ(g.at(6, 4).style, (Style{Colour::Cyan, true}));
  EXPECT_EQ(g.at(0, 4).style, PLAIN);
  EXPECT_EQ(g.at(0, 7).style.colour, Colour::DarkGray);

  g = Grid(60, 10);
  draw(h.state, g, now + std::chrono::hours(1));
  // A deadline in the past stays at zero instead of going negative.
  EXPECT_EQ(g.row_text(7), "Waiting for approval... expires in 0:00");
}

// "Could not log in." has 17 characters, one more than the width, so it breaks before "in.". With
// 9 rows the main area ends at row 6, which the address already fills. The hints need 18 columns
// and lose their last two characters.
TEST(DrawLogin, NarrowTerminalWrapsAtBlanks) {
  Harness h;
  h.state.screen = screens::LoginFailed{"failed to connect to 127.0.0.1:9: refused"};
  Grid g(16, 9);
  draw(h.state, g, Clock::now());
  EXPECT_EQ(g.rows(), (Rows{"Velmora   Log in", "", "Could not log", "in.", "failed to", "connect to", "127.0.0.1:9:",
                            "", "[?] Keys  [Q] Qu"}))
      << "the main area ends above the flash row: \"refused\" is cut";
}

TEST(WrapCells, BreaksAtBlanksKeepsLeadingOnesAndSplitsLongWords) {
  // Joins the cells of each row into a string. The cast to char keeps only single-byte characters,
  // so use it with ASCII text.
  auto texts = [](const std::vector<std::vector<Cell>>& rows) {
    Rows out;
    for (const auto& row : rows) {
      std::string s;
      for (const Cell& c : row) s += static_cast<char>(c.ch);
      out.push_back(s);
    }
    return out;
  };
  // "  indented" fills the 10 columns exactly; the blank at the break is dropped, while those at
  // the start of the line stay.
  EXPECT_EQ(texts(wrap_cells(Line{Span{"  indented text", PLAIN}}, 10)), (Rows{"  indented", "text"}));
  EXPECT_EQ(texts(wrap_cells(Line{Span{"abcdefghijkl", PLAIN}}, 5)), (Rows{"abcde", "fghij", "kl"}));
  // An empty line still gives one row, so blank lines keep their height.
  EXPECT_EQ(texts(wrap_cells(Line{}, 5)), (Rows{""}));
}

// The last row of the grid is compared for each screen, with and without a saved configuration.
// The select and copy hints also depend on the tunnel list, as the two rejected frames show: they
// appear only in the second, which has a tunnel.
TEST(Hints, DependOnTheScreenAndTheSavedConfiguration) {
  struct Case {
    const char* name;
    Screen screen;
    bool saved;
    std::string row;
  } cases[] = {
      {"contacting", screens::Contacting{}, false, "[?] Keys  [Q] Quit"},
      {"contacting, saved", screens::Contacting{}, true, "[Esc] Back  [?] Keys  [Q] Quit"},
      {"waiting, saved", screens::WaitingForApproval{sample_pairing(), Clock::now()}, true,
       "[O] Open browser  [C] Copy link  [Esc] Back  [?] Keys  [Q] Quit"},
      {"failed", screens::LoginFailed{"x"}, false, "[R] Try again  [?] Keys  [Q] Quit"},
  };
  for (const auto& c : cases) {
    // A new Harness for each case keeps one case's saved configuration out of the next.
    Harness h;
    if (c.saved) h.state.saved = sample_config();
    h.state.screen = c.screen;
    Grid g(80, 4);
    draw(h.state, g, Clock::now());
    EXPECT_EQ(g.row_text(3), c.row) << c.name;
  }
  MainState rejected("https://dash.example.net");
  rejected.status(connection_state::AccessRejected{});
  EXPECT_EQ(rejected.frame(80, 8).row_text(7), "[O] Open dashboard  [L] Log in again  [?] Keys  [Q] Quit");
  // Every hint at once is 93 columns: on an 80-column terminal each key still shows.
  rejected.status(connection_state::AccessRejected{}, {tunnel(1, GameProtocol::MinecraftJava, "a.example", 25565, 1)});
  EXPECT_EQ(rejected.frame(80, 8).row_text(7), "[Up/Down] [C] [O] [L] [?] Keys  [Q] Quit");
}

TEST(DrawMain, TunnelRowsShowWhetherTheLocalServerAnswers) {
  MainState m;
  m.status(connection_state::Connected{"edge-1"}, {tunnel(1, GameProtocol::MinecraftJava, "a.example", 25565, 25565),
                                                   tunnel(2, GameProtocol::MinecraftBedrock, "b.example", 19132, 80),
                                                   tunnel(3, GameProtocol::MinecraftJava, "c.example", 25565, 25570)});
  auto& figures = *m.state.status_sender.figures();
  figures.tunnel(1)->local_server = LocalServerState::Up;
  figures.tunnel(2)->local_server = LocalServerState::Down;
  // Asking for the figures is enough to create them, so this row shows "0 players" although
  // nothing was counted. A tunnel whose figures were never asked for shows no players column at
  // all.
  figures.tunnel(3);  // counted into, but not probed yet
  const Grid g = m.frame(60, 12);
  // The column lines up after local ports of different widths; so does the players column after
  // it, also where the health column is still empty.
  EXPECT_EQ(g.row_text(3), "> Java     a.example  -> 25565  server up    0 players");
  // "-> 80" is padded to the width of "-> 25565", and "server up" in the row above to that of
  // "server down".
  EXPECT_EQ(g.row_text(4), "  Bedrock  b.example  -> 80     server down  0 players");
  EXPECT_EQ(g.row_text(5), "  Java     c.example  -> 25570               0 players");
  EXPECT_EQ(g.at(33, 3).style.colour, Colour::Green) << "the selection's highlight leaves the column's colour";
  // The health column starts at column 32, so 33 lies inside its text.
  EXPECT_EQ(g.at(33, 4).style.colour, Colour::Red);
}

// "port not allowed" is the longest health text here, so the column grows to 16 characters and
// "server up" is padded to match. It is drawn in red, like a server that is down.
TEST(DrawMain, ATunnelRefusedByTheLocalPortListSaysSoInItsRow) {
  MainState m;
  m.status(connection_state::Connected{"edge-1"}, {tunnel(1, GameProtocol::MinecraftJava, "a.example", 25565, 25565),
                                                   tunnel(2, GameProtocol::MinecraftJava, "b.example", 25565, 22)});
  auto& figures = *m.state.status_sender.figures();
  figures.tunnel(1)->local_server = LocalServerState::Up;
  figures.tunnel(2)->local_server = LocalServerState::PortNotAllowed;
  const Grid g = m.frame(64, 12);
  EXPECT_EQ(g.row_text(3), "> Java     a.example  -> 25565  server up         0 players");
  EXPECT_EQ(g.row_text(4), "  Java     b.example  -> 22     port not allowed  0 players");
  EXPECT_EQ(g.at(33, 4).style.colour, Colour::Red);
}

// The list replaces the main area, and the hints shrink to leaving it or quitting. show_keys stays
// set while the screen changes, so the last frame shows the keys of the new screen.
TEST(DrawKeys, TheKeyListCoversTheMainAreaForItsScreen) {
  MainState m;
  m.state.show_keys = true;
  const Grid g = m.frame(80, 11);
  EXPECT_EQ(g.row_text(0), "Velmora   Keys");
  EXPECT_EQ(g.row_text(2), "  [Up/Down]  select a tunnel");
  EXPECT_EQ(g.row_text(6), "  [D]        check each link to the Edge and the game servers (doctor)");
  EXPECT_EQ(g.row_text(8), "  [Q]        quit (Ctrl+C too)");
  EXPECT_EQ(g.row_text(10), "[Esc] Back  [Q] Quit");

  m.state.screen = screens::Contacting{};
  EXPECT_EQ(m.frame(80, 11).row_text(2), "  [O]        open the approval link in the browser");
}

// Rates come from samples that earlier frames left in the state, so the frames must be drawn in
// order of time.
TEST(DrawMain, TunnelRowsShowTheTrafficOfTheLastSeconds) {
  MainState m;
  m.status(connection_state::Connected{"edge-1"}, {tunnel(1, GameProtocol::MinecraftJava, "mc.example", 25565, 25565)});
  auto java = m.state.status_sender.figures()->tunnel(1);
  java->tcp_players = 1;
  const auto t0 = Clock::now();
  java->bytes_to_local = 10'000;
  java->bytes_to_edge = 50'000;
  // The first frame only records a starting point: the totals already show, but there is nothing
  // to measure a rate against.
  EXPECT_EQ(m.frame(140, 12, t0).row_text(3),
            "> Java     mc.example  -> 25565  1 player  0 B/s to server, 0 B/s to players  10.0 kB to server, 50.0 kB to players");
  // Two seconds later 3 kB more went to the server and 8 kB more to the players.
  java->bytes_to_local = 13'000;
  java->bytes_to_edge = 58'000;
  // 3000 bytes over 2 s give 1.5 kB/s and 8000 bytes give 4.0 kB/s, while the totals count from
  // the start.
  EXPECT_THAT(m.frame(140, 12, t0 + std::chrono::seconds(2)).row_text(3),
              ::testing::HasSubstr("1 player  1.5 kB/s to server, 4.0 kB/s to players  13.0 kB to server, 58.0 kB to players"));
  // Quiet for longer than the window: the rate falls back to nothing.
  EXPECT_THAT(m.frame(140, 12, t0 + std::chrono::seconds(8)).row_text(3),
              ::testing::HasSubstr("0 B/s to server, 0 B/s to players"));
}

// A rate is the growth since the oldest sample kept, divided by the time since then. The first
// sample of an id therefore gives 0.
TEST(TrafficRatesTest, RateSpansTheWindowAndStartsOverWhenCountersShrink) {
  TrafficRates rates;
  const auto t0 = TrafficRates::Clock::now();
  EXPECT_EQ(rates.sample(1, 0, 0, t0).to_local, 0);
  EXPECT_DOUBLE_EQ(rates.sample(1, 1000, 500, t0 + std::chrono::seconds(1)).to_local, 1000);
  // Samples older than the window drop out: 4 s on, the rate covers the last 3 s only.
  rates.sample(1, 2000, 500, t0 + std::chrono::seconds(2));
  // The sample at 2 s is now the oldest one kept and already holds 2000, so the growth is 0.
  // Measured from t0 it would be 2000 / 5 = 400.
  EXPECT_DOUBLE_EQ(rates.sample(1, 2000, 500, t0 + std::chrono::seconds(5)).to_local, 0);
  // A counter that went down belongs to a new tunnel of the same id.
  EXPECT_EQ(rates.sample(1, 10, 10, t0 + std::chrono::seconds(6)).to_local, 0);
  // Tunnels are kept apart.
  rates.sample(2, 0, 0, t0);
  // 300 bytes over 3 s give 100 per second, so a sample exactly 3 s old still counts. The times
  // lie before the last ones of tunnel 1, which does not matter because each id has its own
  // history.
  EXPECT_DOUBLE_EQ(rates.sample(2, 0, 300, t0 + std::chrono::seconds(3)).to_edge, 100);
}

// While the check runs, a progress line stands in for the report. Afterwards each check takes one
// row, and the advice follows only for the failed one: the "unused" text of the passing check is
// not drawn. The escape character in the message is shown escaped.
TEST(DrawDoctor, TheReportCoversTheMainAreaWithWhatToChange) {
  MainState m;
  m.state.doctor.shown = true;
  m.state.doctor.running = true;
  EXPECT_EQ(m.frame(80, 10).row_text(2), "  Checking every link to the Edge and the game servers...");
  m.state.doctor.running = false;
  m.state.doctor.report = doctor::DoctorReport{{{"configuration", doctor::CheckLevel::Ok, "loads", "unused"},
                                                {"tunnel 3", doctor::CheckLevel::Fail, "no server \x1b answers", "start it"}}};
  const Grid g = m.frame(80, 10);
  EXPECT_EQ(g.row_text(0), "Velmora   Doctor");
  EXPECT_EQ(g.row_text(2), "  ok    configuration: loads");
  EXPECT_EQ(g.row_text(3), "  FAIL  tunnel 3: no server \\u{1b} answers");
  EXPECT_EQ(g.row_text(4), "        To fix: start it");
  EXPECT_EQ(g.at(2, 2).style, (Style{Colour::Green, false}));
  // A failure is bold as well as red, so it stands out without colour.
  EXPECT_EQ(g.at(2, 3).style, (Style{Colour::Red, true}));
  EXPECT_EQ(g.row_text(9), "[Esc] Back  [Q] Quit");
}

// The notice pushes the contacting line down from row 2 to row 5. Its first row has 77 characters,
// and " parse" would make 83, so it wraps there at 80 columns.
TEST(DrawLogin, AnUnusableSavedFileIsNamedBeforePairing) {
  Harness h;
  h.state.config_notice = "The saved configuration at /c/agent.json cannot be used and counts as absent: parse "
                          "error. Pairing keeps it as /c/agent.json.bak.";
  Grid g(80, 8);
  draw(h.state, g, Clock::now());
  EXPECT_EQ(g.row_text(2), "The saved configuration at /c/agent.json cannot be used and counts as absent:");
  EXPECT_EQ(g.row_text(3), "parse error. Pairing keeps it as /c/agent.json.bak.");
  EXPECT_EQ(g.row_text(5), "Contacting https://control.example.net ...");
  EXPECT_EQ(g.at(0, 2).style.colour, Colour::Yellow);
}

// The second argument is the width of the address column: 9 fits "h.example", and 15 is needed
// once ":25570" is added. The result has no selection mark and no figures, which the full row adds
// around it.
TEST(TunnelRows, PublicAddressUsesTheDefaultPortRule) {
  EXPECT_EQ(tunnel_row_text(tunnel(1, GameProtocol::MinecraftJava, "h.example", 25565, 25565), 9), "Java     h.example  -> 25565");
  EXPECT_EQ(tunnel_row_text(tunnel(1, GameProtocol::MinecraftJava, "h.example", 25570, 7), 15), "Java     h.example:25570  -> 7");
  EXPECT_EQ(tunnel_row_text(tunnel(1, GameProtocol::MinecraftBedrock, "h.example", 19132, 19132), 9),
            "Bedrock  h.example  -> 19132");
}

}  // namespace
}  // namespace velmora::agent::tui
