/*
 * Carries text between the program's UTF-8 and the UTF-16 that Windows calls use, and turns error
 * codes into readable messages. Both conversions ask Windows for the length first, then fill a
 * string of exactly that size; a failed measurement gives an empty string. Error texts arrive as
 * UTF-16 and pass through the same conversion before the code number is added.
 */
#ifdef _WIN32
#include "platform/windows/wide_text.hpp"

#include <windows.h>

#include <fmt/format.h>

namespace velmora::platform {

std::wstring wide_from_utf8(std::string_view text) {
  // Windows rejects a zero length as an invalid parameter, so empty text returns before the call.
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string utf8_from_wide(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string windows_error_text(unsigned long code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) {
    text = utf8_from_wide(std::wstring_view(buffer, n));
    // System messages usually end in a full stop and a line break: "Access is denied.\r\n" with
    // code 5 becomes "Access is denied (os error 5)".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
      text.pop_back();
    }
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  if (text.empty()) return fmt::format("Windows error {}", code);
  return fmt::format("{} (os error {})", text, code);
}

Error last_windows_error(std::string_view what) {
  return Error(fmt::format("{}: {}", what, windows_error_text(::GetLastError())));
}

}  // namespace velmora::platform
#endif
