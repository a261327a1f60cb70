// Opening a web address and copying a text, reported to the user only through the flash line.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "tui/interface_state.hpp"
#include "velmora/base/error.hpp"

namespace velmora::agent::tui {

inline constexpr std::string_view OPENED_FLASH = "Opened in your browser";
inline constexpr std::string_view COPY_FAILED_FLASH = "Could not copy to the clipboard";
inline constexpr std::string_view NOT_A_WEB_ADDRESS = "not a web address";

// The programs behind the actions; the platform's tools normally, fakes in tests.
struct DesktopTools {
  std::function<Result<void>(std::string_view url)> open_browser;
  std::function<Result<void>(std::string_view text)> copy_text;
};

// The platform's browser and clipboard tools.
DesktopTools platform_desktop_tools();

// True for "http://" or "https://" addresses (exact case) free of whitespace and control characters.
bool is_web_address(std::string_view address);

// Replaces the flash message, stamped `now`.
void set_flash(InterfaceState& state, std::string text, Clock::time_point now);

// Opens `url` in the browser: "Opened in your browser", or "Could not open a browser. Visit {url}"
// when the address is refused or the tool does not start. Never fails otherwise.
void open_in_browser(InterfaceState& state, const DesktopTools& tools, std::string_view url, Clock::time_point now);

// Copies `text`: "Copied {text}", or "Could not copy to the clipboard".
void copy_to_clipboard(InterfaceState& state, const DesktopTools& tools, std::string_view text, Clock::time_point now);

}  // namespace velmora::agent::tui
