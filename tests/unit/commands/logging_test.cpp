/*
 * Checks how log events become lines of text and where those lines end up: on the console, in a
 * rotating file or in a bounded in-memory buffer. Most tests build events with one fixed local
 * time and hand them straight to a formatter or sink, so whole lines can be compared exactly. The
 * last test instead goes through the process-wide `log::` functions after setting up interface
 * logging, so its lines carry the real time and only their endings are compared. The file tests
 * work in temporary folders named after the process id.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "commands/log_sinks.hpp"
#include "velmora/base/text_file.hpp"
#include "commands/logging.hpp"
#include "support/environment.hpp"

namespace velmora::agent {
namespace {

// 14 May, 14:03:07 local time, whatever the machine's time zone.
std::chrono::system_clock::time_point local_time_of_day() {
  std::tm parts{};
  parts.tm_year = 2025 - 1900;
  // `tm_mon` counts from zero, so 4 is May.
  parts.tm_mon = 4;
  parts.tm_mday = 14;
  parts.tm_hour = 14;
  parts.tm_min = 3;
  parts.tm_sec = 7;
  // A negative value lets `mktime` work out whether daylight saving applies; a fixed 0 could shift
  // the hour where it does.
  parts.tm_isdst = -1;
  // The extra 250 ms must not show: the expected lines stop at whole seconds, `14:03:07`.
  return std::chrono::system_clock::from_time_t(std::mktime(&parts)) + std::chrono::milliseconds(250);
}

log::Event event(log::Level level, std::string_view target, std::string_view message,
                 std::span<const log::Field> fields = {}) {
  return log::Event{level, target, message, fields, local_time_of_day()};
}

TEST(LoggingTest, ConsoleAndCapturedLineFormats) {
  const std::vector<log::Field> fields{{"rtt_ms", 12}, {"detail", "say \"hi\""}, {"ok", true}};
  struct Case {
    log::Level level;
    std::string console;
    std::string captured;
  };
  // The two formats pad the level to five characters on opposite sides: the console has ` INFO`,
  // the captured line `INFO `. Only the console line carries the date.
  const Case cases[] = {
      {log::Level::info, "05-14 14:03:07  INFO heartbeat pong", "14:03:07  INFO  heartbeat pong"},
      {log::Level::error, "05-14 14:03:07 ERROR heartbeat pong", "14:03:07  ERROR heartbeat pong"},
      {log::Level::warn, "05-14 14:03:07  WARN heartbeat pong", "14:03:07  WARN  heartbeat pong"},
      {log::Level::trace, "05-14 14:03:07 TRACE heartbeat pong", "14:03:07  TRACE heartbeat pong"},
      {log::Level::debug, "05-14 14:03:07 DEBUG heartbeat pong", "14:03:07  DEBUG heartbeat pong"},
  };
  // Numbers and booleans are written bare, while text is quoted with its inner quotes escaped, so
  // the line really reads `detail="say \"hi\""`.
  const std::string rendered_fields = " rtt_ms=12 detail=\"say \\\"hi\\\"\" ok=true";
  for (const auto& c : cases) {
    const auto e = event(c.level, log::targets::agent, "heartbeat pong", fields);
    EXPECT_EQ(format_console_line(e, false), c.console + rendered_fields);
    EXPECT_EQ(format_captured_line(e), c.captured + rendered_fields);
  }
  // The time is dimmed and the level is yellow, each closed by its own reset so that the message
  // stays plain. The padding space of ` WARN` lies inside the colour.
  EXPECT_EQ(format_console_line(event(log::Level::warn, log::targets::agent, "m"), true),
            "\x1b[2m05-14 14:03:07\x1b[0m \x1b[33m WARN\x1b[0m m");
}

// The file gets the console's line, never coloured; past its size it moves to agent.1.log and the
// older ones up, the oldest beyond `keep` dropped. Its folders are made.
TEST(LoggingTest, LogFileRotatesBySizeAndKeepsTheNewestFiles) {
  // A folder name outside ASCII, as a Windows user name often is.
  const auto dir = std::filesystem::temp_directory_path() / path_from_utf8("velmora-log-rotation-Zoë-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left, since old lines would upset
  // the exact comparison below.
  std::filesystem::remove_all(dir);
  const auto path = dir / "logs" / "agent.log";
  // Six lines of 29 bytes make 174; a seventh would make 203, so it starts a new file.
  constexpr std::size_t max_bytes = 200;
  {  // the sink closes its file at the end of the block: Windows removes no open file
    auto file = rotating_file_sink(path, max_bytes, 2);
    ASSERT_TRUE(file) << file.error().message();
    const auto sink = sink_function({*file});
    for (int i = 0; i < 20; ++i) sink(event(log::Level::info, log::targets::agent, fmt::format("line {:02}", i)));

    // The files are read while the sink still holds the log open, so each line must have reached
    // the file by the time the sink call returns.
    const auto read = [](const std::filesystem::path& p) {
      std::ifstream in(p);
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
    };
    const std::string newest = read(path);
    EXPECT_TRUE(newest.ends_with("05-14 14:03:07  INFO line 19\n")) << newest;
    EXPECT_LE(newest.size(), max_bytes);
    EXPECT_LE(std::filesystem::file_size(dir / "logs" / "agent.1.log"), max_bytes);
    EXPECT_TRUE(read(dir / "logs" / "agent.2.log").starts_with("05-14 14:03:07  INFO line "));
    EXPECT_FALSE(std::filesystem::exists(dir / "logs" / "agent.3.log"));
    // Lines of 29 bytes, six to a file: the three files kept hold the newest lines, in order.
    std::string expected;
    for (int i = 6; i < 20; ++i) expected += fmt::format("05-14 14:03:07  INFO line {:02}\n", i);
    EXPECT_EQ(read(dir / "logs" / "agent.2.log") + read(dir / "logs" / "agent.1.log") + newest, expected);
  }
  std::filesystem::remove_all(dir);
}

// A file that cannot be opened again after a rotation (its folder went away) loses the lines
// meanwhile, says so once, and takes lines again once it can be opened.
TEST(LoggingTest, ALogFileThatCannotBeReopenedIsTriedAgainWithTheNextLine) {
  const auto dir = std::filesystem::temp_directory_path() / ("velmora-log-reopen-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const auto path = dir / "agent.log";
  {
    auto file = rotating_file_sink(path, 60, 1);
    ASSERT_TRUE(file) << file.error().message();
    const auto sink = sink_function({*file});
    sink(event(log::Level::info, log::targets::agent, "first"));
    std::error_code gone;
    // The `error_code` overload reports a refused removal without throwing, so the test can skip
    // on such a system.
    std::filesystem::remove_all(dir, gone);
    if (gone || std::filesystem::exists(dir)) GTEST_SKIP() << "this system keeps a folder with an open file in it";
    sink(event(log::Level::info, log::targets::agent, "lost: too long to join the first line"));
    sink(event(log::Level::info, log::targets::agent, "short"));  // would fit beside the first
    std::filesystem::create_directories(dir);
    sink(event(log::Level::info, log::targets::agent, "back"));
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // Only `back` is there: lines logged while the folder was missing are not kept for later.
    EXPECT_EQ(text.str(), "05-14 14:03:07  INFO back\n");
  }
  std::filesystem::remove_all(dir);
}

TEST(LoggingTest, ColourOnlyOnATerminalWithoutNoColor) {
  EXPECT_TRUE(console_colour_wanted(true, std::nullopt));
  // An empty NO_COLOR counts as unset.
  EXPECT_TRUE(console_colour_wanted(true, ""));
  EXPECT_FALSE(console_colour_wanted(true, "1"));
  EXPECT_FALSE(console_colour_wanted(false, std::nullopt));
  EXPECT_FALSE(console_colour_wanted(false, ""));
}

TEST(LoggingTest, BufferKeepsTheNewest500Lines) {
  LogBuffer buffer;
  for (int i = 0; i < 501; ++i) buffer.push(LogLine{log::Level::info, "line " + std::to_string(i)});
  const auto lines = buffer.snapshot();
  ASSERT_EQ(lines.size(), LOG_BUFFER_CAPACITY);
  EXPECT_EQ(lines.front().text, "line 1");
  EXPECT_EQ(lines.back().text, "line 500");
  std::size_t seen = 0;
  // `seen` starts at 0, so the check also fails if `read` never calls its callback.
  buffer.read([&](const std::deque<LogLine>& held) { seen = held.size(); });
  EXPECT_EQ(seen, LOG_BUFFER_CAPACITY);
}

TEST(LoggingTest, BufferTakesLinesFromManyThreads) {
  LogBuffer buffer;
  std::vector<std::thread> writers;
  // Four writers push 1200 lines in all, well past the capacity, so they also contend while old
  // lines are being dropped.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&buffer] {
      for (int i = 0; i < 300; ++i) buffer.push(LogLine{log::Level::debug, "x"});
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(buffer.snapshot().size(), LOG_BUFFER_CAPACITY);
}

TEST(LoggingTest, CaptureLeavesOutTheTunnelListing) {
  auto buffer = std::make_shared<LogBuffer>();
  auto sink = capture_sink(buffer);
  sink(event(log::Level::info, log::targets::tunnels, "tunnel"));
  sink(event(log::Level::warn, log::targets::agent, "kept"));
  // The tunnel filter matches the whole target, not a prefix.
  sink(event(log::Level::info, "velmora_agent::tunnels::more", "a child target is captured"));
  const auto lines = buffer->snapshot();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (LogLine{log::Level::warn, "14:03:07  WARN  kept"}));
  EXPECT_EQ(lines[1].text, "14:03:07  INFO  a child target is captured");
}

TEST(LoggingTest, InterfaceLoggingFiltersAndCaptures) {
  // The default level is warn, with `velmora_agent::tui` opened up to debug.
  test::set_env("SPDLOG_LEVEL", "warn,velmora_agent::tui=debug");
  auto buffer = std::make_shared<LogBuffer>();
  init_interface_logging(buffer);
  // The level must be read during the call above, because the variable is gone before the first
  // line is logged.
  test::unset_env("SPDLOG_LEVEL");
  log::info(log::targets::agent, "not at info");
  log::warn(log::targets::agent, "session lost", {{"error", "timed out"}});
  log::debug(log::targets::tui, "key");
  // An error passes the level filter, so its absence shows that the capture itself drops the
  // target.
  log::error(log::targets::tunnels, "never captured");
  const auto lines = buffer->snapshot();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].text.ends_with("  WARN  session lost error=\"timed out\"")) << lines[0].text;
  EXPECT_EQ(lines[0].level, log::Level::warn);
  EXPECT_TRUE(lines[1].text.ends_with("  DEBUG key")) << lines[1].text;
}

}  // namespace
}  // namespace velmora::agent
