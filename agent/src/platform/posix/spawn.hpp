// Starting a system program on POSIX, shared by the desktop tools and `run_program`.
#pragma once
#ifndef _WIN32

#include <sys/types.h>

#include <string>
#include <vector>

#include "velmora/base/error.hpp"

namespace velmora::platform {

// Starts `args[0]` (looked up in PATH) with `args`, its standard input, output and error on the
// given descriptors (-1: /dev/null). Nothing else of ours is passed on: a program that kept a
// player's connection or the Edge's socket open would hold them long after we closed them.
Result<pid_t> spawn_program(const std::vector<std::string>& args, int stdin_fd, int stdout_fd, int stderr_fd);

// "what: the system's message for `code`".
Error errno_error(std::string_view what, int code);

}  // namespace velmora::platform

#endif
