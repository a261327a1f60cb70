// The desktop tools the interface starts: the default browser and the clipboard. Programs are
// started directly with an argument vector; no shell ever sees the text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velmora/base/error.hpp"

namespace velmora::platform {

// Windows' system directory ("C:\Windows" when `system_root` is absent or empty, then "System32")
// joined with `file`: "C:\Windows\System32\clip.exe".
std::string system_tool_path(std::optional<std::string_view> system_root, std::string_view file);

// Starts the default browser on `url`, which is passed as one argument. Succeeds once the tool has
// started; a background thread reaps it, and nobody waits for the browser.
Result<void> start_browser(std::string_view url);

// Puts `text` on the system clipboard through the platform's clipboard tool, writing it to the
// tool's standard input and waiting for it to exit with status 0. On POSIX, when no tool is there
// to do it, the terminal's OSC 52 clipboard sequence is written instead (it also works over SSH).
Result<void> copy_text_to_clipboard(std::string_view text);

}  // namespace velmora::platform
