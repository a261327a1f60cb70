// The desktop tools are real programs started from PATH; a stand-in clipboard tool shows what the
// started program receives.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/desktop.hpp"

namespace velmora::platform {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Clipboard, TheToolGetsTheTextAndNoneOfOurDescriptors) {
  const auto dir = std::filesystem::temp_directory_path() / ("velmora-clipboard-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // An open socket without close-on-exec, like the relays' TCP sockets.
  const int inheritable = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(inheritable, 0);
  {
    std::ofstream tool(dir / "xclip");
    tool << "#!/bin/sh\n"
            "cat > \"$CLIPBOARD_OUT\"\n"
            "if [ -e /proc/$$/fd/" << inheritable << " ]; then echo inherited; else echo closed; fi > \"$CLIPBOARD_OUT.fd\"\n";
  }
  std::filesystem::permissions(dir / "xclip", std::filesystem::perms::owner_all);
  const std::string path = dir.string() + ":" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("DISPLAY", ":0", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("CLIPBOARD_OUT", (dir / "out").c_str(), 1);

  auto copied = copy_text_to_clipboard("play.example.net:25565");
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(read_file(dir / "out"), "play.example.net:25565");
  EXPECT_EQ(read_file(dir / "out.fd"), "closed\n");

  ::close(inheritable);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::platform
