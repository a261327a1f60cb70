// The parsed command line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/run_args.hpp"
#include "velmora/protocol/types.hpp"

namespace velmora::agent {

inline constexpr std::string_view PROGRAM_NAME = "velmora-agent";
// What the program needs is the user's own rights: no administrator, no root.
#ifdef _WIN32
inline constexpr std::string_view PROGRAM_ABOUT = "Lightweight CLI agent for Velmora (no administrator rights required)";
#else
inline constexpr std::string_view PROGRAM_ABOUT = "Lightweight CLI agent for Velmora (no root required)";
#endif
// The hosted control plane.
inline constexpr std::string_view DEFAULT_CONTROL_URL = "https://control.velmora.gg";
inline constexpr std::string_view DEFAULT_AGENT_NAME = "velmora-host";

struct LoginArgs {
  std::string control_url;
  std::string name;
  std::optional<std::filesystem::path> config;
};


struct ProbeArgs {
  protocol::GameProtocol protocol;
  std::uint16_t port;
};

// `status`: the metrics endpoint of the agent to ask.
struct StatusArgs {
  asio::ip::tcp::endpoint metrics;
};

enum class ServiceAction { Install, Uninstall, Status };

struct ServiceArgs {
  ServiceAction action;
  std::optional<std::filesystem::path> config;  // install: the saved configuration `run` uses
  std::optional<LocalPortList> local_ports;     // install: passed on to `run --local-ports`
};

// `doctor`: the options of `run` (its `metrics`: where an agent already running here answers, the
// default status endpoint when absent), and the form.
struct DoctorArgs {
  RunArgs run;
  bool json = false;  // one JSON document instead of lines for a person
};

using Command = std::variant<LoginArgs, RunArgs, ProbeArgs, StatusArgs, ServiceArgs, DoctorArgs>;

struct Cli {
  std::optional<Command> command;  // absent: no subcommand (the full-screen interface)
};

}  // namespace velmora::agent
