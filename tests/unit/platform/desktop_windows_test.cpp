// The desktop tools on Windows: rundll32.exe and clip.exe from SystemRoot's System32, here a
// stand-in program copied under those names into a SystemRoot of the test's own.
#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/desktop.hpp"

namespace velmora::platform {
namespace {

// Reads in binary mode so that line endings and bytes compare exactly as the tool wrote them. A
// file that does not exist reads as an empty string, so an empty result alone does not prove that
// the tool ran.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Points SystemRoot at a private directory for the length of one test. The environment belongs to
// the whole process, so it is put back afterwards for the tests that follow.
class WindowsDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied before SetUp overwrites the variable. If it was unset, the saved string
    // stays empty, and setting an empty value on Windows removes the variable again.
    if (const char* root = std::getenv("SystemRoot")) saved_root_ = root;
    root_ = std::filesystem::temp_directory_path() / ("velmora-system-root-" + std::to_string(GetCurrentProcessId()));
    // Leftovers of an earlier run with the same process id have to go first, since copy_file fails
    // when its target exists.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "System32");
    std::filesystem::create_directories(root_ / "out");
    for (const char* tool : {"rundll32.exe", "clip.exe"}) {
      std::filesystem::copy_file(VELMORA_FAKE_SYSTEM_TOOL, root_ / "System32" / tool);
    }
    set("SystemRoot", root_.string());
    set("FAKE_TOOL_OUT", (root_ / "out").string());
    set("FAKE_TOOL_STATUS", "0");
  }
  void TearDown() override {
    set("SystemRoot", saved_root_);
    // The overload with an error code does not throw when a file cannot be removed, for instance
    // while a started tool is still running from it.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  static void set(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }
  std::string tool(const char* name) const { return (root_ / "System32" / name).string(); }
  std::string written(const char* what) const { return read_file(root_ / "out" / what); }
  // The browser tool is not waited for: wait for its output instead.
  bool wait_for(const char* what) const {
    // Up to 200 rounds of 25 ms, about five seconds. Both files must exist: a missing stdin file
    // would read as empty and pass for empty input.
    for (int i = 0; i < 200; ++i) {
      if (std::filesystem::exists(root_ / "out" / what) && std::filesystem::exists(root_ / "out" / "stdin")) return true;
      Sleep(25);
    }
    return false;
  }

  std::filesystem::path root_;
  std::string saved_root_;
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
