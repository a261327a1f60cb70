// A stand-in for a Windows system tool (rundll32.exe, clip.exe) in a test's own SystemRoot: it
// writes its command line and its standard input into the folder named by FAKE_TOOL_OUT, as
// "command-line" and "stdin", and ends with the status in FAKE_TOOL_STATUS (0 when unset).
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

std::wstring variable(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  return value ? value : L"";
}

void write_file(const std::wstring& path, const void* data, DWORD size) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, data, size, &written, nullptr);
  CloseHandle(file);
}

}  // namespace

int main() {
  const std::wstring out = variable(L"FAKE_TOOL_OUT");
  const std::wstring command_line = GetCommandLineW();
  const int n = WideCharToMultiByte(CP_UTF8, 0, command_line.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, command_line.c_str(), -1, utf8.data(), n, nullptr, nullptr);
  write_file(out + L"\\command-line", utf8.data(), static_cast<DWORD>(utf8.size()));

  std::string input;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) input.append(buffer, got);
  write_file(out + L"\\stdin", input.data(), static_cast<DWORD>(input.size()));
  return _wtoi(variable(L"FAKE_TOOL_STATUS").c_str());
}
