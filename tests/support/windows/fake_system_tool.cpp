// A stand-in for a Windows system tool (rundll32.exe, clip.exe, schtasks.exe) in a test's own
// SystemRoot: it writes its command line and its standard input into the folder named by
// FAKE_TOOL_OUT, as "command-line" and "stdin", adds its arguments as one line to "calls", and ends
// with the status in FAKE_TOOL_STATUS (0 when unset). A file "answer-WORD" there, for WORD its first
// argument without a leading "/", answers instead: its first line is the status, the rest is
// written to standard output.
#include <windows.h>
// After windows.h, which it builds on.
#include <shellapi.h>

#include <cstdlib>
#include <string>

namespace {

std::wstring variable(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  return value ? value : L"";
}

std::string utf8_of(const std::wstring& wide) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, utf8.data(), n, nullptr, nullptr);
  return utf8;
}

void write_file(const std::wstring& path, const void* data, DWORD size, bool append = false) {
  HANDLE file = CreateFileW(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE, 0, nullptr,
                            append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, data, size, &written, nullptr);
  CloseHandle(file);
}

std::string read_file(const std::wstring& path, bool& found) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  found = file != INVALID_HANDLE_VALUE;
  std::string text;
  if (!found) return text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  CloseHandle(file);
  return text;
}

}  // namespace

int main() {
  const std::wstring out = variable(L"FAKE_TOOL_OUT");
  const std::string utf8 = utf8_of(GetCommandLineW());
  write_file(out + L"\\command-line", utf8.data(), static_cast<DWORD>(utf8.size()));
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::string call;
  for (int i = 1; i < argc; ++i) call += (i > 1 ? " " : "") + utf8_of(argv[i]);
  call += "\n";
  write_file(out + L"\\calls", call.data(), static_cast<DWORD>(call.size()), true);
  std::wstring word = argc > 1 ? argv[1] : L"";
  if (!word.empty() && word[0] == L'/') word.erase(0, 1);
  LocalFree(argv);

  std::string input;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) input.append(buffer, got);
  write_file(out + L"\\stdin", input.data(), static_cast<DWORD>(input.size()));
  bool answered = false;
  const std::string answer = read_file(out + L"\\answer-" + word, answered);
  if (answered) {
    const std::size_t end = answer.find('\n');
    const std::string text = end == std::string::npos ? "" : answer.substr(end + 1);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return std::atoi(answer.c_str());
  }
  return _wtoi(variable(L"FAKE_TOOL_STATUS").c_str());
}
