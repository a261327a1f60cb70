#include "commands/service_definition.hpp"

#include <fmt/format.h>

#include "velmora/base/text_file.hpp"
#include "platform/program.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent {
namespace {

constexpr std::string_view UNIT_TEMPLATE = R"([Unit]
Description=Velmora agent: forwards this machine's game servers through the Edge

[Service]
Type=simple
ExecStart={}
Restart=on-failure
RestartSec=5

[Install]
WantedBy=default.target
)";

constexpr std::string_view TASK_TEMPLATE = R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <Description>Velmora agent: forwards this machine's game servers through the Edge</Description>
  </RegistrationInfo>
  <Triggers>
    <LogonTrigger>
      <Enabled>true</Enabled>
      <UserId>{user}</UserId>
    </LogonTrigger>
  </Triggers>
  <Principals>
    <Principal id="Author">
      <UserId>{user}</UserId>
      <LogonType>InteractiveToken</LogonType>
      <RunLevel>LeastPrivilege</RunLevel>
    </Principal>
  </Principals>
  <Settings>
    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>
    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>
    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>
    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>
    <RestartOnFailure>
      <Interval>PT1M</Interval>
      <Count>999</Count>
    </RestartOnFailure>
    <Enabled>true</Enabled>
  </Settings>
  <Actions Context="Author">
    <Exec>
      <Command>{command}</Command>
      <Arguments>{arguments}</Arguments>
    </Exec>
  </Actions>
</Task>
)";

bool has_control_character(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::string xml_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::optional<std::filesystem::path> absolute_directory(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  std::filesystem::path path = path_from_utf8(*text);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

std::vector<std::string> service_run_args(const std::filesystem::path& config,
                                          const std::optional<std::filesystem::path>& log_file,
                                          const std::optional<LocalPortList>& local_ports) {
  std::vector<std::string> args{"run", "--config", path_text(config)};
  if (log_file) {
    args.emplace_back("--log-file");
    args.push_back(path_text(*log_file));
  }
  if (local_ports) {
    args.emplace_back("--local-ports");
    args.push_back(local_ports->text());
  }
  return args;
}

std::optional<std::filesystem::path> systemd_unit_path(std::optional<std::string_view> xdg_config_home,
                                                       std::optional<std::string_view> home) {
  // The XDG rule: a relative XDG_CONFIG_HOME is to be ignored.
  if (auto config = absolute_directory(xdg_config_home)) return *config / "systemd" / "user" / SYSTEMD_UNIT_FILE;
  if (auto base = absolute_directory(home)) return *base / ".config" / "systemd" / "user" / SYSTEMD_UNIT_FILE;
  return std::nullopt;
}

Result<std::string> systemd_word(std::string_view text) {
  if (has_control_character(text)) {
    return fail(fmt::format("\"{}\" holds a control character, which a systemd unit cannot carry",
                            log::escape_control(text)));
  }
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

Result<std::string> systemd_unit(const ServiceLaunch& launch) {
  auto program = systemd_word(path_text(launch.program));
  if (!program) return fail(std::move(program.error()));
  std::string exec = *program;
  for (const auto& arg : launch.args) {
    auto word = systemd_word(arg);
    if (!word) return fail(std::move(word.error()));
    exec += ' ';
    exec += *word;
  }
  return fmt::format(fmt::runtime(UNIT_TEMPLATE), exec);
}

std::string schtasks_status(std::string_view listing) {
  constexpr std::string_view key = "Status:";
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    return std::string(line);
  }
  return {};
}

std::string logon_task_xml(const ServiceLaunch& launch, std::string_view user) {
  std::string arguments;
  for (const auto& arg : launch.args) {
    if (!arguments.empty()) arguments.push_back(' ');
    arguments += platform::windows_argument(arg);
  }
  return fmt::format(fmt::runtime(TASK_TEMPLATE), fmt::arg("user", xml_text(user)),
                     fmt::arg("command", xml_text(path_text(launch.program))), fmt::arg("arguments", xml_text(arguments)));
}

}  // namespace velmora::agent
