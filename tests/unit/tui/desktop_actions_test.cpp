/*
 * Checks which addresses may reach the system browser, what the user is told, and how the path of
 * a Windows system tool is built. The actions take a state, a set of desktop tools and a time; the
 * tools here are fakes that log their calls in the harness's script, so a test reads both the
 * script and the flash left in the state. The path test needs neither.
 */
#include "tui/desktop_actions.hpp"

#include <gtest/gtest.h>

#include "interface_fixture.hpp"
#include "platform/desktop.hpp"

namespace velmora::agent::tui {
namespace {

using namespace test;

TEST(DesktopActions, OnlyPlainWebAddressesAreOpened) {
  struct Case {
    std::string address;
    bool accepted;
  } cases[] = {
      {"https://dash.example.net/pair?code=AB", true},
      {"http://127.0.0.1:8080/", true},
      {"ftp://host", false},
      {"HTTPS://host", false},
      {"https://host/a b", false},
      {"https://host/\nrm", false},
      {"https://host/\t", false},
      {"https://host/\x7f", false},
      {"https://host/\xc2\x85", false},      // U+0085, a C1 control
      {"https://host/\xe3\x80\x80", false},  // U+3000, an ideographic space
      {"https://host/\xff", false},
      {"https://h\xc3\xa9.example/", true},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // A fresh harness per case keeps the opened count at 0 or 1. A rejected address never reaches
    // the tool, yet the user sees the same flash as for a browser that failed, with the address to
    // visit by hand.
    Harness h;
    auto tools = fake_services(h.script).desktop;
    open_in_browser(h.state, tools, c.address, Clock::now());
    EXPECT_EQ(is_web_address(c.address), c.accepted) << c.address;
    EXPECT_EQ(h.script->opened.size(), c.accepted ? 1u : 0u) << c.address;
    EXPECT_EQ(h.state.flash->text, c.accepted ? "Opened in your browser" : "Could not open a browser. Visit " + c.address);
  }
}

TEST(DesktopActions, FailuresEndInTheFailureFlash) {
  Harness h;
  h.script->browser_fails = true;
  h.script->clipboard_fails = true;
  auto tools = fake_services(h.script).desktop;
  open_in_browser(h.state, tools, "https://dash.example.net", Clock::now());
  EXPECT_EQ(h.state.flash->text, "Could not open a browser. Visit https://dash.example.net");
  copy_to_clipboard(h.state, tools, "mc.example.net", Clock::now());
  EXPECT_EQ(h.state.flash->text, "Could not copy to the clipboard");
}

TEST(DesktopActions, TheLaterFlashReplacesTheEarlierOne) {
  Harness h;
  auto tools = fake_services(h.script).desktop;
  const auto t = Clock::now();
  // Copying has no web address rule: forty letters go through, and the flash repeats them uncut.
  const std::string address(40, 'a');
  open_in_browser(h.state, tools, "https://dash.example.net", t);
  copy_to_clipboard(h.state, tools, address, t + std::chrono::seconds(2));
  EXPECT_EQ(h.state.flash->text, "Copied " + address);
  EXPECT_EQ(h.state.flash->set_at, t + std::chrono::seconds(2));
}

TEST(SystemToolPath, UsesSystemRootOrTheWindowsDefault) {
  EXPECT_EQ(platform::system_tool_path(std::nullopt, "clip.exe"), "C:\\Windows\\System32\\clip.exe");
  EXPECT_EQ(platform::system_tool_path("", "clip.exe"), "C:\\Windows\\System32\\clip.exe");
  EXPECT_EQ(platform::system_tool_path("D:\\Win", "rundll32.exe"), "D:\\Win\\System32\\rundll32.exe");
  // A root that already ends in a backslash gets no second one.
  EXPECT_EQ(platform::system_tool_path("D:\\Win\\", "rundll32.exe"), "D:\\Win\\System32\\rundll32.exe");
}

}  // namespace
}  // namespace velmora::agent::tui
