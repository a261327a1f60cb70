/*
 * Starts a program through posix_spawnp with its three standard streams redirected, and turns
 * error codes into messages. The redirections are queued in a file-actions object that the child
 * carries out in order; our own descriptors stay as they are, and the caller has to wait for the
 * pid it gets.
 */
#ifndef _WIN32
#include "platform/posix/spawn.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace velmora::platform {
namespace {

void use_or_null(posix_spawn_file_actions_t& actions, int fd, int target, int null_flags) {
  if (fd >= 0) {
    ::posix_spawn_file_actions_adddup2(&actions, fd, target);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_flags, 0);
  }
}

}  // namespace

Error errno_error(std::string_view what, int code) { return Error(std::string(what) + ": " + std::strerror(code)); }

Result<pid_t> spawn_program(const std::vector<std::string>& args, int stdin_fd, int stdout_fd, int stderr_fd) {
  if (args.empty()) return fail("no program to run");
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // The order matters: the descriptors are duplicated onto 0, 1 and 2 before everything from 3 up
  // is closed, because the originals may sit up there themselves.
  use_or_null(actions, stdin_fd, STDIN_FILENO, O_RDONLY);
  use_or_null(actions, stdout_fd, STDOUT_FILENO, O_WRONLY);
  use_or_null(actions, stderr_fd, STDERR_FILENO, O_WRONLY);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::vector<char*> argv;
  // The pointers borrow the strings in `args`, which outlive the call.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error code, so the message is made from `rc` and not from errno.
  if (rc != 0) return fail(errno_error("cannot start " + args[0], rc));
  return pid;
}

}  // namespace velmora::platform
#endif
