/*
 * Runs a program with its output captured and a time limit, and finds the running executable.
 * `run_program` gives the child the write end of a pipe for both output streams, reads the other
 * end until it closes or the deadline passes, then hands the pid to `reap`, which collects the
 * child. Reading and waiting share one deadline, so together they get `timeout`, not each.
 */
#ifndef _WIN32
#include "platform/program.hpp"

#include "platform/posix/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::platform {
namespace {

// Waits for `pid` until `deadline`, then kills it; its exit status, or -1 after a signal.
int reap(pid_t pid, std::chrono::steady_clock::time_point deadline, bool& timed_out) {
  int status = 0;
  for (;;) {
    // waitpid takes no time limit, so it is asked without blocking, every 5 ms.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      ::kill(pid, SIGKILL);
      // A killed child must still be waited for, or it would stay behind as a zombie.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return -1;
    }
    ::usleep(5000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Result<ProgramOutcome> run_program(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno_error("cannot create a pipe", errno));
  auto spawned = spawn_program(args, -1, fds[1], fds[1]);
  ::close(fds[1]);
  // Our write end is closed before either way out: while we held it, `read` would never report the
  // end of the output.
  if (!spawned) {
    ::close(fds[0]);
    return fail(std::move(spawned.error()));
  }
  const pid_t pid = *spawned;

  ProgramOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timed_out = true;
      break;
    }
    pollfd readable{fds[0], POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // the deadline is checked above
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // every writer closed: the program ended (or closed its output)
    outcome.output.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // After a timeout the deadline given is the present moment, so `reap` kills a child that is
  // still running at its first check. A child that merely closed its output early may use the time
  // that is left.
  outcome.exit_status = reap(pid, outcome.timed_out ? std::chrono::steady_clock::now() : deadline, outcome.timed_out);
  return outcome;
}

Result<std::filesystem::path> executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(Error(error.message()).context("cannot find the path of this program"));
  return path;
}

}  // namespace velmora::platform
#endif
