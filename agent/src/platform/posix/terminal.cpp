#ifndef _WIN32
#include "platform/terminal.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include "platform/alternate_screen.hpp"

namespace velmora::platform {
namespace {

// The mode found by enter_raw_mode. Read by the signal handler too, so it is a plain object that
// is written before `raw_on` is set and never while it is set.
struct termios saved_mode;
std::atomic<bool> raw_on{false};

Error errno_error(std::string_view what) {
  return Error(std::string(what) + ": " + std::strerror(errno));
}

// Only async-signal-safe calls: tcsetattr and write.
void emergency_restore() {
  if (take_alternate_screen()) {
    [[maybe_unused]] auto n = ::write(STDOUT_FILENO, EMERGENCY_RESET, sizeof EMERGENCY_RESET - 1);
  }
  if (raw_on.exchange(false)) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_mode);
}

std::terminate_handler previous_terminate = nullptr;

void on_terminate() {
  emergency_restore();
  if (previous_terminate) previous_terminate();
  std::abort();
}

// Signals that end the process from outside. Crash signals keep their own handlers (a sanitizer's
// report matters more there), and an internal failure goes through std::terminate.
constexpr int FATAL_SIGNALS[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

void on_fatal_signal(int signo) {
  emergency_restore();
  // Default handling of the same signal ends the process with the status the caller expects.
  ::signal(signo, SIG_DFL);
  ::raise(signo);
}

}  // namespace

Result<void> enter_raw_mode() {
  if (raw_on.load()) return {};
  struct termios mode;
  if (::tcgetattr(STDIN_FILENO, &mode) != 0) return fail(errno_error("cannot read the terminal mode"));
  saved_mode = mode;
  ::cfmakeraw(&mode);
  // Output post-processing stays as it was: the frames position every row themselves, but a
  // message printed by someone else should still start on its own line.
  mode.c_oflag = saved_mode.c_oflag;
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &mode) != 0) return fail(errno_error("cannot switch the terminal to raw mode"));
  raw_on.store(true);
  return {};
}

Result<void> leave_raw_mode() {
  if (!raw_on.load()) return {};
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_mode) != 0) return fail(errno_error("cannot restore the terminal mode"));
  raw_on.store(false);
  return {};
}

Result<void> write_output(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A non-blocking terminal that is full: wait until it drains instead of spinning.
        struct pollfd fd {STDOUT_FILENO, POLLOUT, 0};
        ::poll(&fd, 1, 100);
        continue;
      }
      return fail(errno_error("cannot write to the terminal"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<TerminalSize> terminal_size() {
  struct winsize size {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return fail(errno_error("cannot read the terminal size"));
  return TerminalSize{size.ws_col, size.ws_row};
}

Result<std::size_t> read_input(std::span<char> buffer, std::chrono::milliseconds timeout) {
  struct pollfd fd {STDIN_FILENO, POLLIN, 0};
  const int ready = ::poll(&fd, 1, static_cast<int>(timeout.count()));
  if (ready < 0) {
    if (errno == EINTR) return std::size_t{0};
    return fail(errno_error("cannot wait for terminal input"));
  }
  if (ready == 0) return std::size_t{0};
  const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return std::size_t{0};
    return fail(errno_error("cannot read terminal input"));
  }
  if (n == 0) return fail("terminal input ended");
  return static_cast<std::size_t>(n);
}

void restore_terminal_on_abnormal_end() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  previous_terminate = std::set_terminate(on_terminate);
  for (int signo : FATAL_SIGNALS) {
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    ::sigaction(signo, &action, nullptr);
  }
}

}  // namespace velmora::platform
#endif
