#ifndef _WIN32
#include "platform/desktop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/spawn.hpp"
#include "platform/terminal.hpp"

namespace velmora::platform {
namespace {

bool variable_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Starts `argv[0]` with its standard streams on /dev/null, except standard input on `stdin_fd`
// when that is given.
Result<pid_t> spawn(const std::vector<std::string>& args, int stdin_fd) { return spawn_program(args, stdin_fd, -1, -1); }

Result<int> wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(errno_error("cannot wait for the clipboard tool", errno));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs one clipboard tool with `text` on its standard input.
Result<void> run_clipboard_tool(const std::vector<std::string>& args, std::string_view text) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno_error("cannot create a pipe", errno));
  auto pid = spawn(args, fds[0]);
  ::close(fds[0]);
  if (!pid) {
    ::close(fds[1]);
    return fail(pid.error());
  }
  // A tool that exits without reading must not kill us with SIGPIPE.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  Result<void> written;
  while (!text.empty()) {
    const ssize_t n = ::write(fds[1], text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      written = fail(errno_error("cannot write to the clipboard tool", errno));
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fds[1]);
  ::sigaction(SIGPIPE, &previous, nullptr);
  auto status = wait_exit(*pid);
  if (!written) return written;
  if (!status) return fail(status.error());
  if (*status != 0) return fail("clipboard command failed");
  return {};
}

std::string base64(std::string_view bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += ALPHABET[v >> 18];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += ALPHABET[v >> 18];
    out += ALPHABET[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? ALPHABET[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

Result<void> start_browser(std::string_view url) {
  auto pid = spawn({"xdg-open", std::string(url)}, -1);
  if (!pid) return fail(pid.error());
  // Reap the opener when it ends; if no thread can be made, the child is left to be reaped with
  // the process rather than failing an action that already worked.
  try {
    std::thread([child = *pid] {
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
  }
  return {};
}

Result<void> copy_text_to_clipboard(std::string_view text) {
  std::vector<std::vector<std::string>> tools;
  if (variable_set("WAYLAND_DISPLAY")) tools.push_back({"wl-copy"});
  if (variable_set("DISPLAY")) {
    tools.push_back({"xclip", "-selection", "clipboard"});
    tools.push_back({"xsel", "--clipboard", "--input"});
  }
  for (const auto& tool : tools) {
    if (run_clipboard_tool(tool, text)) return {};
  }
  // OSC 52: the terminal puts the text on the clipboard of the machine the user sits at.
  return write_output("\x1b]52;c;" + base64(text) + "\x07");
}

}  // namespace velmora::platform
#endif
