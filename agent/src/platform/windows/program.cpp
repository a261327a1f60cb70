/*
 * Runs a program with its output captured and a time limit, and finds the running executable.
 * `run_program` joins the arguments into one quoted command line, starts the child with both
 * outputs on a pipe, then alternates between draining the pipe and waiting briefly for the
 * process. The loop ends when the process is gone and the pipe is empty, or when the deadline has
 * passed; the exit status is read after that.
 */
#ifdef _WIN32
#include "platform/program.hpp"

#include <windows.h>


namespace velmora::platform {
namespace {

// Reads the last error itself, so it has to be called before another system call can replace the
// code.
Error windows_error(const std::string& what) {
  return Error(what + ": Windows error " + std::to_string(::GetLastError()));
}

std::wstring utf16_of(const std::string& text) {
  if (text.empty()) return {};
  // The first call gives the length in UTF-16 units, the second fills a string of that size.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

}  // namespace

Result<ProgramOutcome> run_program(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  if (args.empty()) return fail("no program to run");
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  // Both ends are created inheritable; the read end then loses that, so the child is given the
  // write end alone.
  if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) return fail(windows_error("cannot create a pipe"));
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE input = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);

  std::string utf8_command_line;
  for (const auto& arg : args) {
    if (!utf8_command_line.empty()) utf8_command_line += ' ';
    utf8_command_line += windows_argument(arg);
  }
  // CreateProcessW may write into its command line, so it gets a buffer that is not const.
  std::wstring command_line = utf16_of(utf8_command_line);
  const std::wstring program = utf16_of(args.front());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  PROCESS_INFORMATION process{};
  const BOOL started = ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                        nullptr, nullptr, &startup, &process);
  // Taken before the CloseHandle calls below could change the last error, even though a successful
  // start has no use for it.
  const Error start_error = windows_error("cannot start " + args.front());
  ::CloseHandle(write_end);
  if (input != INVALID_HANDLE_VALUE) ::CloseHandle(input);
  if (!started) {
    ::CloseHandle(read_end);
    return fail(start_error);
  }

  // The pipe is drained by peeking, never by a read that could block past the deadline (a
  // grandchild may hold the pipe open long after the program ended).
  ProgramOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool exited = false;
  for (;;) {
    DWORD available = 0;
    // Our own write end is closed by now, so peeking fails once the last other holder has closed
    // its copy.
    const bool open = ::PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr) != 0;
    if (open && available > 0) {
      char chunk[4096];
      DWORD n = 0;
      if (::ReadFile(read_end, chunk, available < sizeof chunk ? available : sizeof chunk, &n, nullptr) && n > 0) {
        outcome.output.append(chunk, n);
      }
      continue;
    }
    // `exited` was set at the end of an earlier round, so the pipe has been looked at once more
    // since then and the program's last output is not lost.
    if (exited && (!open || available == 0)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      outcome.timed_out = true;
      break;
    }
    // The wait of up to 10 ms also paces the loop, and it returns early when the process ends.
    exited = ::WaitForSingleObject(process.hProcess, 10) == WAIT_OBJECT_0;
  }
  if (outcome.timed_out) {
    ::TerminateProcess(process.hProcess, 1);
    ::WaitForSingleObject(process.hProcess, 5000);
  }
  // After a timeout `exit_status` keeps its -1, as the code could be just the 1 given to
  // TerminateProcess.
  DWORD code = 0;
  if (!outcome.timed_out && ::GetExitCodeProcess(process.hProcess, &code)) outcome.exit_status = static_cast<int>(code);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  ::CloseHandle(read_end);
  return outcome;
}

Result<std::filesystem::path> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fail(windows_error("cannot find the path of this program"));
    // A result as long as the buffer means the path was cut off, so 260 units are tried first,
    // then 520, then 1040. A shorter one is the length without the final null.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace velmora::platform
#endif
