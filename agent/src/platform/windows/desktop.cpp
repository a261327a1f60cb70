#ifdef _WIN32
#include "platform/desktop.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::platform {
namespace {

Error last_error(std::string_view what) {
  return Error(std::string(what) + ": Windows error " + std::to_string(::GetLastError()));
}

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string tool(std::string_view file) {
  const char* root = std::getenv("SystemRoot");
  return system_tool_path(root ? std::optional<std::string_view>(root) : std::nullopt, file);
}

// One argument quoted the way the C runtime's command-line parser reads it back.
std::wstring quote_argument(const std::wstring& arg) {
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
    return fail(last_error("cannot start " + program));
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
    Error failure = last_error("cannot start " + program);
    ::DeleteProcThreadAttributeList(attributes);
    return fail(std::move(failure));
  }
  ::DeleteProcThreadAttributeList(attributes);
  return info;
}

}  // namespace

Result<void> start_browser(std::string_view url) {
  const std::string program = tool("rundll32.exe");
  const std::wstring command = quote_argument(widen(program)) + L" url.dll,FileProtocolHandler " + quote_argument(widen(url));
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
  if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) return fail(last_error("missing stdin"));
  ::SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE out = null_device(true);
  auto started = start(program, quote_argument(widen(program)), read_end, out, out);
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
      written = fail(last_error("cannot write to the clipboard tool"));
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
  if (!waited) return fail(last_error("cannot wait for the clipboard tool"));
  if (status != 0) return fail("clipboard command failed");
  return {};
}

}  // namespace velmora::platform
#endif
