#ifdef _WIN32
// The logon task of the Task Scheduler, through schtasks.exe from the system directory with an
// argument vector. A task with a logon trigger for the current user and least privilege needs no
// administrator.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "velmora/base/text_file.hpp"
#include "commands/service_manager.hpp"
#include "platform/desktop.hpp"
#include "platform/program.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent {
namespace {

using namespace std::chrono_literals;

constexpr auto SCHTASKS_TIMEOUT = 30s;
// How long `install` watches the task it started before it says that it does not run.
constexpr auto START_WAIT = 5s;
constexpr auto START_POLL = 250ms;
constexpr std::string_view CREATE_FAILED = "schtasks could not create the task {}: {}";
constexpr std::string_view WRITE_FAILED = "cannot write the task definition {}";
constexpr std::string_view STARTED = "Registered and started the task {}: it starts at every logon and restarts after a failure.\n";
constexpr std::string_view NOT_STARTED = "Registered the task {}; starting it now failed ({}). It starts at the next logon.\n";
constexpr std::string_view STOPPED_AFTER_START =
    "Registered the task {} and started it, but it is not running ({}). It starts again at the next logon.\n";
constexpr std::string_view START_UNKNOWN = "Registered the task {} and started it; whether it runs is unknown: {}\n";
constexpr std::string_view LOG_AT = "Its log: {}\n";
constexpr std::string_view NOT_INSTALLED = "The task {} is not installed\n";
constexpr std::string_view REMOVED = "Removed the task {}\n";
constexpr std::string_view DELETE_FAILED = "schtasks could not remove the task {}: {}";
constexpr std::string_view RUNNING = "The task {} is installed and running\n";
constexpr std::string_view NOT_RUNNING = "The task {} is installed and not running ({})\n";
constexpr std::string_view NO_ANSWER = "schtasks /Query printed nothing";
constexpr std::string_view UNKNOWN = "Whether the task {} is installed and runs is unknown: {}\n";
// The states of an English listing for a task that does not run.
constexpr std::string_view NOT_RUNNING_STATES[] = {"Ready", "Queued", "Disabled", "Could not start", "Unknown"};
constexpr std::string_view UNKNOWN_STATE = "The task {} is installed; whether it runs is unknown, schtasks says: {}\n";

std::string schtasks() {
  const char* root = std::getenv("SystemRoot");
  return platform::system_tool_path(root ? std::optional<std::string_view>(root) : std::nullopt, "schtasks.exe");
}

struct Answer {
  bool ran = false;  // schtasks started and ended by itself
  bool ok = false;
  int exit_status = -1;
  std::string output;  // as schtasks wrote it, trimmed; escaped when shown
  std::string said() const {
    if (output.empty()) return ran ? fmt::format("it gave no reason, exit status {}", exit_status) : "it did not run";
    return log::escape_control(output);
  }
};

Answer run_schtasks(std::vector<std::string> args) {
  args.insert(args.begin(), schtasks());
  auto ran = platform::run_program(args, SCHTASKS_TIMEOUT);
  if (!ran) return {false, false, -1, ran.error().message()};
  std::string output = ran->output;
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r' || output.back() == ' ')) output.pop_back();
  return {!ran->timed_out && ran->exit_status != -1, ran->exit_status == 0, ran->exit_status, output};
}

// Listed: installed, in a listing of another language, whose state this program cannot read.
// Silent: schtasks succeeded and printed nothing (Wine's does so for any task, known or not).
enum class TaskState { NotInstalled, Running, NotRunning, Listed, Silent, Unknown };

struct TaskQuery {
  TaskState state = TaskState::Unknown;
  std::string said;  // the state schtasks named, or why it is unknown; escaped
};

// What schtasks knows of the task. Windows lists a task it knows and fails for one it does not;
// Wine's schtasks prints nothing and succeeds either way, which tells nothing.
TaskQuery query_task() {
  const auto query = run_schtasks({"/Query", "/TN", std::string(SERVICE_NAME), "/FO", "LIST"});
  if (!query.ran) return {TaskState::Unknown, query.said()};
  if (!query.ok) return {TaskState::NotInstalled, query.said()};
  if (query.output.empty()) return {TaskState::Silent, std::string(NO_ANSWER)};
  const std::string state = schtasks_status(query.output);
  if (state == SCHTASKS_RUNNING) return {TaskState::Running, state};
  if (std::find(std::begin(NOT_RUNNING_STATES), std::end(NOT_RUNNING_STATES), state) != std::end(NOT_RUNNING_STATES)) {
    return {TaskState::NotRunning, state};
  }
  // Another language (German keeps the "Status:" key, not its values): shown as it came.
  return {TaskState::Listed, query.said()};
}

// A freshly started task reads as not running until its program is up: watched for a while.
TaskQuery query_started_task() {
  const auto deadline = std::chrono::steady_clock::now() + START_WAIT;
  for (;;) {
    auto query = query_task();
    if (query.state != TaskState::NotRunning || std::chrono::steady_clock::now() >= deadline) return query;
    std::this_thread::sleep_for(START_POLL);
  }
}

std::string current_user() {
  const char* domain = std::getenv("USERDOMAIN");
  const char* name = std::getenv("USERNAME");
  std::string user = name ? name : "";
  if (domain && *domain) user = std::string(domain) + "\\" + user;
  return user;
}

// schtasks reads a definition file as UTF-16 with its byte-order mark.
Result<void> write_utf16(const std::filesystem::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write("\xff\xfe", 2);
  const std::wstring wide = path_from_utf8(text).wstring();
  for (wchar_t c : wide) {
    const char pair[2] = {static_cast<char>(c & 0xff), static_cast<char>((c >> 8) & 0xff)};
    file.write(pair, 2);
  }
  file.flush();
  if (!file) return fail(Error("the file could not be written").context(fmt::format(WRITE_FAILED, path_text(path))));
  return {};
}

// The log file the task's `run` writes: beside the saved configuration.
std::optional<std::filesystem::path> log_file_of(const ServiceLaunch& launch) {
  for (std::size_t i = 0; i + 1 < launch.args.size(); ++i) {
    if (launch.args[i] == "--log-file") return path_from_utf8(launch.args[i + 1]);
  }
  return std::nullopt;
}

}  // namespace

Result<int> install_service(const ServiceLaunch& launch, std::ostream& out) {
  std::error_code error;
  const auto definition = std::filesystem::temp_directory_path(error) / "velmora-agent-task.xml";
  if (error) return fail(Error(error.message()).context(fmt::format(WRITE_FAILED, "in the temporary folder")));
  if (auto written = write_utf16(definition, logon_task_xml(launch, current_user())); !written) return fail(written.error());
  // /F replaces a task of an earlier install, the program's path in it included: installing again
  // after the program has moved (an upgrade into another folder) points the task at this one.
  const auto created = run_schtasks({"/Create", "/TN", std::string(SERVICE_NAME), "/XML", path_text(definition), "/F"});
  std::filesystem::remove(definition, error);
  if (!created.ok) return fail(fmt::format(CREATE_FAILED, SERVICE_NAME, created.said()));
  // A program still running from the old definition is ended first: a task runs once at a time,
  // so /Run would otherwise leave the old one going.
  run_schtasks({"/End", "/TN", std::string(SERVICE_NAME)});
  const auto started = run_schtasks({"/Run", "/TN", std::string(SERVICE_NAME)});
  int status = 1;
  if (!started.ok) {
    out << fmt::format(NOT_STARTED, SERVICE_NAME, started.said());
  } else if (const auto query = query_started_task(); query.state == TaskState::Running) {
    out << fmt::format(STARTED, SERVICE_NAME);
    status = 0;
  } else if (query.state == TaskState::NotRunning) {
    out << fmt::format(STOPPED_AFTER_START, SERVICE_NAME, query.said);
  } else {
    out << fmt::format(START_UNKNOWN, SERVICE_NAME, query.state == TaskState::NotInstalled ? "schtasks no longer finds it" : query.said);
  }
  if (auto log_file = log_file_of(launch)) out << fmt::format(LOG_AT, path_text(*log_file));
  out.flush();
  return status;
}

Result<int> uninstall_service(std::ostream& out) {
  if (query_task().state == TaskState::NotInstalled) {
    out << fmt::format(NOT_INSTALLED, SERVICE_NAME);
    return 0;
  }
  run_schtasks({"/End", "/TN", std::string(SERVICE_NAME)});
  const auto deleted = run_schtasks({"/Delete", "/TN", std::string(SERVICE_NAME), "/F"});
  if (!deleted.ok) {
    // Where /Query cannot tell (Wine), a refused delete of a task nobody lists is one of a task
    // that does not exist.
    const auto after = query_task();
    if (deleted.ran && (after.state == TaskState::NotInstalled || after.state == TaskState::Silent)) {
      out << fmt::format(NOT_INSTALLED, SERVICE_NAME);
      out.flush();
      return 0;
    }
    return fail(fmt::format(DELETE_FAILED, SERVICE_NAME, deleted.said()));
  }
  out << fmt::format(REMOVED, SERVICE_NAME);
  out.flush();
  return 0;
}

Result<ServiceState> service_state() {
  const auto query = query_task();
  ServiceState state;
  // schtasks that exits 0 and prints nothing (Wine's) knows the task; one that could not run tells nothing.
  state.installed = query.state != TaskState::NotInstalled && query.state != TaskState::Unknown;
  switch (query.state) {
    case TaskState::NotInstalled:
      state.running = ServiceState::Running::No;
      state.text = fmt::format(NOT_INSTALLED, SERVICE_NAME);
      break;
    case TaskState::Running:
      state.running = ServiceState::Running::Yes;
      state.text = fmt::format(RUNNING, SERVICE_NAME);
      break;
    case TaskState::NotRunning:
      state.running = ServiceState::Running::No;
      state.text = fmt::format(NOT_RUNNING, SERVICE_NAME, query.said);
      break;
    case TaskState::Listed: state.text = fmt::format(UNKNOWN_STATE, SERVICE_NAME, query.said); break;
    case TaskState::Silent:
    case TaskState::Unknown: state.text = fmt::format(UNKNOWN, SERVICE_NAME, query.said); break;
  }
  return state;
}

}  // namespace velmora::agent
#endif
