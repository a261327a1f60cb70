// The `login` command: pairing on the plain console.
#pragma once

#include <asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "velmora/base/error.hpp"

namespace velmora::agent {

// The shell a printed command is meant for: the one a user of the system types into.
enum class CommandShell { Posix, Cmd };
#ifdef _WIN32
inline constexpr CommandShell NATIVE_SHELL = CommandShell::Cmd;
#else
inline constexpr CommandShell NATIVE_SHELL = CommandShell::Posix;
#endif

// The command that runs the agent on the configuration saved at `config` (none: the default
// path), as the user would type it into `shell`: the path is quoted when it needs to be, in single
// quotes for a POSIX shell, in double quotes for cmd.exe (where single quotes are no quotes).
std::string run_command_line(const std::optional<std::filesystem::path>& config, CommandShell shell = NATIVE_SHELL);

// Starts a pairing for `agent_name`, prints the code, the approval link and the lifetime to `out`,
// polls until approval and saves the credentials at `config` (default_config_path when absent),
// then prints where they went and the command that starts the agent on them. The path is checked
// for writing before the pairing starts; a relative default is named in a WARN. Prints nothing
// when the start fails; never prints the token or the device code.

asio::awaitable<Result<void>> login_command(std::string control_url, std::string agent_name,
                                            std::optional<std::filesystem::path> config, std::ostream& out);

}  // namespace velmora::agent
