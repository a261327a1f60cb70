// Conversions between the program's UTF-8 texts and Windows' UTF-16 ones, and Windows' error
// texts. Windows only.
#pragma once
#ifdef _WIN32

#include <string>
#include <string_view>

#include "velmora/base/error.hpp"

namespace velmora::platform {

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
std::wstring wide_from_utf8(std::string_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string utf8_from_wide(std::wstring_view text);
// The system's text for a Windows error code, with its number: "Access is denied. (os error 5)".
std::string windows_error_text(unsigned long code);
// `what` and the text of the calling thread's last Windows error: "cannot start clip.exe: ...".
Error last_windows_error(std::string_view what);

}  // namespace velmora::platform

#endif
