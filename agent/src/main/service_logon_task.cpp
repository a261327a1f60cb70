#ifdef _WIN32
// The logon task of the Task Scheduler, through schtasks.exe from the system directory with an
// argument vector. A task with a logon trigger for the current user and least privilege needs no
// administrator.
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "velmora/base/text_file.hpp"
#include "main/service_manager.hpp"
#include "platform/desktop.hpp"
#include "platform/program.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent {
namespace {

using namespace std::chrono_literals;

// Applies to each schtasks call, not to a whole command: removing a task makes three calls, each
// with its own limit.
constexpr auto SCHTASKS_TIMEOUT = 30s;
constexpr std::string_view CREATE_FAILED = "schtasks could not create the task {}: {}";
constexpr std::string_view WRITE_FAILED = "cannot write the task definition {}";
constexpr std::string_view STARTED = "Registered and started the task {}: it starts at every logon and restarts after a failure.\n";
constexpr std::string_view NOT_STARTED = "Registered the task {}; starting it now failed ({}). It starts at the next logon.\n";
constexpr std::string_view LOG_AT = "Its log: {}\n";
constexpr std::string_view NOT_INSTALLED = "The task {} is not installed\n";
constexpr std::string_view REMOVED = "Removed the task {}\n";
constexpr std::string_view DELETE_FAILED = "schtasks could not remove the task {}: {}";
constexpr std::string_view RUNNING = "The task {} is installed and running\n";
constexpr std::string_view NOT_RUNNING = "The task {} is installed and not running ({})\n";
constexpr std::string_view NO_ANSWER = "Whether the task {} is installed is unknown: schtasks /Query printed nothing\n";
constexpr std::string_view UNKNOWN_STATE = "The task {} is installed; schtasks says: {}\n";

// Asks for the tool by its place under SystemRoot instead of by bare name. An unset variable is
// passed on as absent, leaving the choice to system_tool_path.
std::string schtasks() {
  const char* root = std::getenv("SystemRoot");
  return platform::system_tool_path(root ? std::optional<std::string_view>(root) : std::nullopt, "schtasks.exe");
}

// `ok` means that schtasks ran and exited with 0. `output` stays raw so that it can be parsed;
// text meant for the terminal goes through said(), which escapes control characters.
struct Answer {
  bool ok = false;
  std::string output;  // as schtasks wrote it, trimmed; escaped when shown
  std::string said() const { return log::escape_control(output); }
};

// Callers give only the options, and the program's path is put in front here. A program that could
// not be run becomes a failed answer carrying the error's text, so callers have a single failure
// path.
Answer run_schtasks(std::vector<std::string> args) {
  args.insert(args.begin(), schtasks());
  auto ran = platform::run_program(args, SCHTASKS_TIMEOUT);
  if (!ran) return {false, ran.error().message()};
  std::string output = ran->output;
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r' || output.back() == ' ')) output.pop_back();
  return {ran->exit_status == 0, output};
}

std::string current_user() {
  const char* domain = std::getenv("USERDOMAIN");
  const char* name = std::getenv("USERNAME");
  std::string user = name ? name : "";
  // Gives the DOMAIN\name form, such as PC\ana, and the bare name when USERDOMAIN is unset or
  // empty.
  if (domain && *domain) user = std::string(domain) + "\\" + user;
  return user;
}

// schtasks reads a definition file as UTF-16 with its byte-order mark.
Result<void> write_utf16(const std::filesystem::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  // The byte-order mark FF FE announces little-endian order, which the loop below must match by
  // writing the low byte first. Binary mode keeps newline bytes from being expanded in the middle
  // of a pair.
  file.write("\xff\xfe", 2);
  // The path type serves purely as a converter from UTF-8 to wide characters; the text is no path.
  // A wchar_t is one UTF-16 unit on Windows, so a character outside the basic plane arrives as two
  // units and is written as two pairs. U+00E9 becomes the bytes E9 00.
  const std::wstring wide = path_from_utf8(text).wstring();
  for (wchar_t c : wide) {
    const char pair[2] = {static_cast<char>(c & 0xff), static_cast<char>((c >> 8) & 0xff)};
    file.write(pair, 2);
  }
  file.flush();
  // Stream errors stick, so this one check after the flush covers opening and every write.
  if (!file) return fail(Error("the file could not be written").context(fmt::format(WRITE_FAILED, path_text(path))));
  return {};
}

// The log file the task's `run` writes: beside the saved configuration.
std::optional<std::filesystem::path> log_file_of(const ServiceLaunch& launch) {
  // Comparing i + 1 with the size keeps the value after the flag in range, and an empty list does
  // not wrap below zero. In run, --config, C, --log-file, L the flag is at index 3 and index 4 is
  // returned.
  for (std::size_t i = 0; i + 1 < launch.args.size(); ++i) {
    if (launch.args[i] == "--log-file") return path_from_utf8(launch.args[i + 1]);
  }
  return std::nullopt;
}

}  // namespace

Result<void> install_service(const ServiceLaunch& launch, std::ostream& out) {
  std::error_code error;
  const auto definition = std::filesystem::temp_directory_path(error) / "velmora-agent-task.xml";
  if (error) return fail(Error(error.message()).context(fmt::format(WRITE_FAILED, "in the temporary folder")));
  if (auto written = write_utf16(definition, logon_task_xml(launch, current_user())); !written) return written;
  // /F replaces a task of the same name, so installing again updates it instead of failing.
  const auto created = run_schtasks({"/Create", "/TN", std::string(SERVICE_NAME), "/XML", path_text(definition), "/F"});
  // Done before the result is looked at, so the temporary file goes away whether or not the task
  // was created. A failure to delete it is ignored.
  std::filesystem::remove(definition, error);
  if (!created.ok) return fail(fmt::format(CREATE_FAILED, SERVICE_NAME, created.said()));
  const auto started = run_schtasks({"/Run", "/TN", std::string(SERVICE_NAME)});
  if (started.ok) {
    out << fmt::format(STARTED, SERVICE_NAME);
  } else {
    // Still a success for the caller: the task exists and its logon trigger will start it.
    out << fmt::format(NOT_STARTED, SERVICE_NAME, started.said());
  }
  if (auto log_file = log_file_of(launch)) out << fmt::format(LOG_AT, path_text(*log_file));
  out.flush();
  return {};
}

Result<void> uninstall_service(std::ostream& out) {
  if (!run_schtasks({"/Query", "/TN", std::string(SERVICE_NAME)}).ok) {
    out << fmt::format(NOT_INSTALLED, SERVICE_NAME);
    return {};
  }
  // The answer is ignored because a task that is not running cannot be ended, and that must not
  // prevent its removal.
  run_schtasks({"/End", "/TN", std::string(SERVICE_NAME)});
  // /F skips the confirmation question, which nobody could answer here.
  const auto deleted = run_schtasks({"/Delete", "/TN", std::string(SERVICE_NAME), "/F"});
  if (!deleted.ok) return fail(fmt::format(DELETE_FAILED, SERVICE_NAME, deleted.said()));
  out << fmt::format(REMOVED, SERVICE_NAME);
  out.flush();
  return {};
}

Result<ServiceState> service_state() {
  ServiceState state;
  const auto query = run_schtasks({"/Query", "/TN", std::string(SERVICE_NAME), "/FO", "LIST"});
  if (!query.ok) {
    state.running = ServiceState::Running::No;
    state.text = fmt::format(NOT_INSTALLED, SERVICE_NAME);
    return state;
  }
  state.installed = true;
  // Windows always lists a task it knows; an empty answer (Wine's schtasks) tells nothing.
  if (query.output.empty()) {
    state.text = fmt::format(NO_ANSWER, SERVICE_NAME);
    return state;
  }
  const std::string status = schtasks_status(query.output);
  if (status == SCHTASKS_RUNNING) {
    state.running = ServiceState::Running::Yes;
    state.text = fmt::format(RUNNING, SERVICE_NAME);
  } else if (!status.empty()) {
    state.running = ServiceState::Running::No;
    state.text = fmt::format(NOT_RUNNING, SERVICE_NAME, log::escape_control(status));
  } else {
    // A listing in another language: shown as it came.
    state.text = fmt::format(UNKNOWN_STATE, SERVICE_NAME, query.said());
  }
  return state;
}

Result<void> print_service_status(std::ostream& out) {
  auto state = service_state();
  if (!state) return fail(std::move(state.error()));
  out << state->text;
  out.flush();
  return {};
}

}  // namespace velmora::agent
#endif
