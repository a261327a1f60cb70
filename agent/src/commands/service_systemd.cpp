/*
 * Writes, removes and reports on the agent's per-user systemd unit. The three public functions
 * first work out the unit file's path from the environment and fail if there is none. The file's
 * presence on disk decides whether the service counts as installed, while systemctl is asked only
 * to act on the unit or to say whether it is active. A systemctl call that does not succeed is not
 * an error here: its reason goes into the text for the user, and the file work stands on its own.
 */
#ifndef _WIN32
// The systemd user unit, driven through `systemctl --user` as found on PATH.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "velmora/base/text_file.hpp"
#include "commands/service_manager.hpp"
#include "platform/program.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent {
namespace {

using namespace std::chrono_literals;

constexpr const char* SYSTEMCTL = "systemctl";
// systemctl answers at once when the user manager is there; one that hangs is as good as absent.
constexpr auto SYSTEMCTL_TIMEOUT = 20s;

constexpr std::string_view NO_UNIT_DIRECTORY =
    "cannot tell where systemd user units go: set HOME (or XDG_CONFIG_HOME) to your home directory";
constexpr std::string_view WRITE_FAILED = "cannot write the service unit {}";
constexpr std::string_view REMOVE_FAILED = "cannot remove the service unit {}";
constexpr std::string_view WROTE_UNIT = "Wrote the service unit {}\n";
constexpr std::string_view STARTED = "Enabled and started {}: it restarts after a failure and starts at every login.\n";
// Takes the reason first and the unit name second, the reverse of the templates that open with the
// unit name.
constexpr std::string_view UNREACHABLE =
    "systemctl --user is not reachable here ({}).\nTo enable and start the service, run:\n"
    "  systemctl --user daemon-reload\n  systemctl --user enable --now {}\n";
constexpr std::string_view LINGER =
    "To keep it running while you are logged out, and to start it at boot, run once:\n  loginctl enable-linger {}\n";
constexpr std::string_view JOURNAL = "Its log: journalctl --user -u {}\n";
constexpr std::string_view NOT_INSTALLED = "{} is not installed (no {})\n";
constexpr std::string_view STOP_UNREACHABLE =
    "systemctl --user is not reachable here ({}); if the service still runs, stop it with:\n"
    "  systemctl --user stop {}\n";
constexpr std::string_view REMOVED = "Removed the service unit {}\n";
constexpr std::string_view RUNNING = "{} is installed ({}) and running\n";
constexpr std::string_view NOT_RUNNING = "{} is installed ({}) and not running ({})\n";
constexpr std::string_view UNKNOWN_STATE = "{} is installed ({}); whether it runs is unknown: systemctl --user is not reachable here ({})\n";
// What `systemctl is-active` prints for a unit that the user manager knows but that does not run.
constexpr std::string_view NOT_RUNNING_STATES[] = {"inactive", "failed", "activating", "deactivating", "reloading"};

// Keeps unset (none) apart from set but empty (an empty view). The view points into the
// environment itself, so it holds only while that variable is left unchanged.
std::optional<std::string_view> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

Result<std::filesystem::path> unit_path() {
  auto path = systemd_unit_path(variable("XDG_CONFIG_HOME"), variable("HOME"));
  if (!path) return fail(std::string(NO_UNIT_DIRECTORY));
  return *path;
}

// Without a newline, find gives npos and substr takes the whole text. "inactive\n" becomes
// "inactive", the bare word that service_state compares with NOT_RUNNING_STATES.
std::string first_line(std::string_view text) {
  const auto end = text.find('\n');
  std::string line(text.substr(0, end));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

struct SystemctlAnswer {
  bool reached = false;  // it ran and exited 0
  int exit_status = -1;
  std::string said;      // its first line, or why it could not run, escaped for the terminal
};

// Every outcome is folded into one answer. If the program cannot be run, exit_status stays -1 and
// said holds the error; on a timeout said is "no answer within 20s"; otherwise it is the first
// output line, or for example "exit status 1" when that line is empty.
SystemctlAnswer systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), {std::string(SYSTEMCTL), "--user"});
  auto ran = platform::run_program(args, SYSTEMCTL_TIMEOUT);
  SystemctlAnswer answer;
  if (!ran) {
    answer.said = log::escape_control(ran.error().message());
    return answer;
  }
  answer.exit_status = ran->exit_status;
  // A systemctl that ran and answered with a nonzero status also counts as not reached, so callers
  // that care about the difference have to look at said.
  answer.reached = ran->exit_status == 0;
  if (ran->timed_out) {
    answer.said = fmt::format("no answer within {}s", SYSTEMCTL_TIMEOUT.count());
  } else {
    answer.said = log::escape_control(first_line(ran->output));
    if (answer.said.empty()) answer.said = fmt::format("exit status {}", ran->exit_status);
  }
  return answer;
}

std::string user_name() {
  for (const char* name : {"USER", "LOGNAME"}) {
    // A variable that is set but empty is passed over like an unset one. The value ends up in a
    // command shown on the terminal, hence the escaping.
    if (auto value = variable(name); value && !value->empty()) return log::escape_control(*value);
  }
  // Left for the user's shell to expand when the printed loginctl command is pasted.
  return "$USER";
}

// Written beside the target and renamed over it, so a unit is never seen half-written.
Result<void> write_unit(const std::filesystem::path& path, const std::string& text) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return fail(Error(error.message()).context(fmt::format(WRITE_FAILED, path_text(path))));
  // concat adds to the file name without a separator, so the temporary file lies in the target's
  // own directory and the rename stays within one file system.
  const auto temp = std::filesystem::path(path).concat(".new");
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    file << text;
    // Buffered text may fail to reach the disk only here, so the stream is tested after the flush.
    // The enclosing block then closes the file before it is renamed.
    file.flush();
    if (!file) {
      std::filesystem::remove(temp, error);
      return fail(Error("the file could not be written").context(fmt::format(WRITE_FAILED, path_text(path))));
    }
  }
  std::filesystem::rename(temp, path, error);
  if (error) {
    // A separate code for the cleanup, because remove would overwrite the rename's error, which is
    // reported below.
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return fail(Error(error.message()).context(fmt::format(WRITE_FAILED, path_text(path))));
  }
  return {};
}

// Where the unit file goes, and whether it is there.
struct UnitFile {
  std::filesystem::path path;
  bool installed = false;
};
Result<UnitFile> unit_file() {
  auto path = unit_path();
  if (!path) return fail(std::move(path.error()));
  std::error_code error;
  // With an error code, exists gives false instead of throwing, so a path that cannot be examined
  // counts as not installed.
  const bool installed = std::filesystem::exists(*path, error);
  return UnitFile{std::move(*path), installed};
}

}  // namespace

Result<int> install_service(const ServiceLaunch& launch, std::ostream& out) {
  auto path = unit_path();
  if (!path) return fail(std::move(path.error()));
  // The unit text is complete before anything is written, so a launch that cannot be expressed as
  // a unit leaves an existing file untouched.
  auto unit = systemd_unit(launch);
  if (!unit) return fail(std::move(unit.error()));
  if (auto written = write_unit(*path, *unit); !written) return fail(std::move(written.error()));
  out << fmt::format(WROTE_UNIT, path_text(*path));

  // Restarted rather than started: an agent already running from an older unit (another binary or
  // configuration) must not go on with it.
  auto done = systemctl({"daemon-reload"});
  // Each step runs only if the one before exited 0, so done ends up with the first failure and its
  // reason. The reload comes first because the user manager would otherwise go on using the
  // definition it had already loaded.
  if (done.reached) done = systemctl({"enable", std::string(SYSTEMD_UNIT_FILE)});
  if (done.reached) done = systemctl({"restart", std::string(SYSTEMD_UNIT_FILE)});
  if (done.reached) {
    out << fmt::format(STARTED, SYSTEMD_UNIT_FILE);
  } else {
    out << fmt::format(UNREACHABLE, done.said, SYSTEMD_UNIT_FILE);
  }
  out << fmt::format(LINGER, user_name()) << fmt::format(JOURNAL, SYSTEMD_UNIT_FILE);
  out.flush();
  return 0;
}

Result<int> uninstall_service(std::ostream& out) {
  auto unit = unit_file();
  if (!unit) return fail(std::move(unit.error()));
  const std::filesystem::path& path = unit->path;
  if (!unit->installed) {
    out << fmt::format(NOT_INSTALLED, SYSTEMD_UNIT_FILE, path_text(path));
    out.flush();
    return 0;
  }
  // Done while the unit file still exists; --now stops the service as well as disabling it. A
  // failure does not keep the file from being removed, it only adds the stop command for the user
  // to run.
  auto disabled = systemctl({"disable", "--now", std::string(SYSTEMD_UNIT_FILE)});
  if (!disabled.reached) out << fmt::format(STOP_UNREACHABLE, disabled.said, SYSTEMD_UNIT_FILE);
  std::error_code error;
  std::filesystem::remove(path, error);
  if (error) return fail(Error(error.message()).context(fmt::format(REMOVE_FAILED, path_text(path))));
  // Makes the manager drop the definition whose file has just gone. Its answer is ignored, as the
  // removal is already complete.
  if (disabled.reached) systemctl({"daemon-reload"});
  out << fmt::format(REMOVED, path_text(path));
  out.flush();
  return 0;
}

Result<ServiceState> service_state() {
  auto unit = unit_file();
  if (!unit) return fail(std::move(unit.error()));
  const std::filesystem::path& path = unit->path;
  ServiceState state;
  if (!unit->installed) {
    state.running = ServiceState::Running::No;
    state.text = fmt::format(NOT_INSTALLED, SYSTEMD_UNIT_FILE, path_text(path));
    return state;
  }
  state.installed = true;
  // is-active exits 0 only for an active unit; for a stopped one it prints the state and exits
  // nonzero. So "inactive" arrives with reached false and is told from a real failure by its word
  // alone.
  const auto active = systemctl({"is-active", std::string(SYSTEMD_UNIT_FILE)});
  const bool known_state = std::find(std::begin(NOT_RUNNING_STATES), std::end(NOT_RUNNING_STATES), active.said) !=
                           std::end(NOT_RUNNING_STATES);
  if (active.reached) {
    state.running = ServiceState::Running::Yes;
    state.text = fmt::format(RUNNING, SYSTEMD_UNIT_FILE, path_text(path));
  } else if (known_state) {
    state.running = ServiceState::Running::No;
    state.text = fmt::format(NOT_RUNNING, SYSTEMD_UNIT_FILE, path_text(path), active.said);
  } else {
    // Any other text, such as the timeout message, proves nothing about the service, so running
    // keeps its default value.
    state.text = fmt::format(UNKNOWN_STATE, SYSTEMD_UNIT_FILE, path_text(path), active.said);
  }
  return state;
}

}  // namespace velmora::agent
#endif
