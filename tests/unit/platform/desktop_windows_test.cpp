// The desktop tools on Windows: rundll32.exe and clip.exe from SystemRoot's System32, here a
// stand-in program copied under those names into a SystemRoot of the test's own.
#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "platform/desktop.hpp"
#include "support/windows/fake_system_root.hpp"

namespace velmora::platform {
namespace {

class WindowsDesktop : public test::FakeSystemRoot {
 protected:
  WindowsDesktop() : FakeSystemRoot({"rundll32.exe", "clip.exe"}) {}
  // The browser tool is not waited for: wait for its output instead.
  bool wait_for(const char* what) const {
    for (int i = 0; i < 200; ++i) {
      if (std::filesystem::exists(root_ / "out" / what) && std::filesystem::exists(root_ / "out" / "stdin")) return true;
      Sleep(25);
    }
    return false;
  }
};

TEST_F(WindowsDesktop, BrowserToolGetsTheHandlerAndTheAddressAsItsTwoArguments) {
  // The embedded quotes force the argument to be quoted and its inner quotes to be escaped with
  // backslashes; the second address below needs neither.
  const std::string url = "http://127.0.0.1:8080/pair?code=AB12-CD34&x=\"y\"";
  auto started = start_browser(url);
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(wait_for("command-line"));
  // The address arrives whole and unquoted where it can, as the URL handler reads its command line.
  EXPECT_EQ(written("command-line"),
            "\"" + tool("rundll32.exe") + "\" url.dll,FileProtocolHandler \"http://127.0.0.1:8080/pair?code=AB12-CD34&x=\\\"y\\\"\"");
  EXPECT_EQ(written("stdin"), "");  // connected to nothing

  // Without removing the first run's files, the next wait would succeed at once and the test would
  // read the old command line.
  std::filesystem::remove(root_ / "out" / "command-line");
  std::filesystem::remove(root_ / "out" / "stdin");
  ASSERT_TRUE(start_browser("https://127.0.0.1/console"));
  ASSERT_TRUE(wait_for("command-line"));
  EXPECT_EQ(written("command-line"), "\"" + tool("rundll32.exe") + "\" url.dll,FileProtocolHandler https://127.0.0.1/console");
}

TEST_F(WindowsDesktop, ClipboardToolGetsTheTextOnItsInputAndItsStatusCounts) {
  // The last character is two bytes in UTF-8 and has to reach the tool unchanged.
  const std::string text = "play.velmora.test:25565 \xc3\xa9";
  auto copied = copy_text_to_clipboard(text);
  ASSERT_TRUE(copied) << copied.error().message();
  // Read without waiting, unlike the browser test: the copy has to return after the tool has
  // finished, as its exit status is part of the result.
  EXPECT_EQ(written("stdin"), text);

  set("FAKE_TOOL_STATUS", "1");
  auto refused = copy_text_to_clipboard(text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "clipboard command failed");
}

TEST_F(WindowsDesktop, MissingToolsFailToStart) {
  std::filesystem::remove(root_ / "System32" / "clip.exe");
  std::filesystem::remove(root_ / "System32" / "rundll32.exe");
  EXPECT_FALSE(copy_text_to_clipboard("x"));
  EXPECT_FALSE(start_browser("https://127.0.0.1/"));
}

}  // namespace
}  // namespace velmora::platform
#endif
