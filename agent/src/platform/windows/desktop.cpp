#ifdef _WIN32
#include "platform/desktop.hpp"
#include "platform/windows/wide_text.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::platform {
namespace {

std::wstring widen(std::string_view text) { return wide_from_utf8(text); }

std::string tool(std::string_view file) {
  const wchar_t* root = ::_wgetenv(L"SystemRoot");
  if (root == nullptr) return system_tool_path(std::nullopt, file);
  return system_tool_path(utf8_from_wide(root), file);
}

// One argument as the C runtime's command-line parser reads it back: as it is when it holds no
// blank or quote (rundll32 hands the rest of its command line to the handler unparsed, so a web
// address must arrive without quotes), quoted otherwise.
std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

// The program's path as the first word of its command line, always quoted: the system reads that
// word by its own rules, and a path cannot hold a quote.
std::wstring quoted_program(const std::string& program) { return L"\"" + widen(program) + L"\""; }

HANDLE null_device(bool write) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return ::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Starts `program` with `command_line` and the given standard streams, without a console window.
// Only those three handles are passed on: a browser that inherited a player's connection or the
// Edge's socket would hold them long after we closed them.
Result<PROCESS_INFORMATION> start(const std::string& program, std::wstring command_line, HANDLE in, HANDLE out, HANDLE err) {
  std::vector<HANDLE> passed{in};
  for (HANDLE h : {out, err}) {
    if (std::find(passed.begin(), passed.end(), h) == passed.end()) passed.push_back(h);
  }
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<unsigned char> list_storage(list_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &list_size)) {
    return fail(last_windows_error("cannot start " + program));
  }
  const bool listed = ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, passed.data(),
                                                  passed.size() * sizeof(HANDLE), nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in;
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = err;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION info{};
  const std::wstring app = widen(program);
  const bool started = listed && ::CreateProcessW(app.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                                  CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                                  &startup.StartupInfo, &info);
  if (!started) {
    Error failure = last_windows_error("cannot start " + program);
    ::DeleteProcThreadAttributeList(attributes);
    return fail(std::move(failure));
  }
  ::DeleteProcThreadAttributeList(attributes);
  return info;
}

}  // namespace

Result<void> start_browser(std::string_view url) {
  const std::string program = tool("rundll32.exe");
  const std::wstring command = quoted_program(program) + L" url.dll,FileProtocolHandler " + quote_argument(widen(url));
  HANDLE in = null_device(false);
  HANDLE out = null_device(true);
  auto started = start(program, command, in, out, out);
  ::CloseHandle(in);
  ::CloseHandle(out);
  if (!started) return fail(started.error());
  ::CloseHandle(started->hThread);
  try {
    std::thread([process = started->hProcess] {
      ::WaitForSingleObject(process, INFINITE);
      ::CloseHandle(process);
    }).detach();
  } catch (const std::system_error&) {
    ::CloseHandle(started->hProcess);
  }
  return {};
}

Result<void> copy_text_to_clipboard(std::string_view text) {
  const std::string program = tool("clip.exe");
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) return fail(last_windows_error("missing stdin"));
  ::SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE out = null_device(true);
  auto started = start(program, quoted_program(program), read_end, out, out);
  ::CloseHandle(read_end);
  ::CloseHandle(out);
  if (!started) {
    ::CloseHandle(write_end);
    return fail(started.error());
  }
  ::CloseHandle(started->hThread);
  Result<void> written;
  while (!text.empty()) {
    DWORD n = 0;
    if (!::WriteFile(write_end, text.data(), static_cast<DWORD>(text.size()), &n, nullptr)) {
      written = fail(last_windows_error("cannot write to the clipboard tool"));
      break;
    }
    text.remove_prefix(n);
  }
  ::CloseHandle(write_end);
  DWORD status = 1;
  const bool waited = ::WaitForSingleObject(started->hProcess, INFINITE) == WAIT_OBJECT_0 &&
                      ::GetExitCodeProcess(started->hProcess, &status);
  ::CloseHandle(started->hProcess);
  if (!written) return written;
  if (!waited) return fail(last_windows_error("cannot wait for the clipboard tool"));
  if (status != 0) return fail("clipboard command failed");
  return {};
}

}  // namespace velmora::platform
#endif
