/*
 * Runs a desktop action and records its outcome as the single flash message in the interface
 * state. The two actions reach the platform only through the callables they are given, which lets
 * other tools stand in. Failures become flash text and are not returned to the caller.
 */
#include "tui/desktop_actions.hpp"

#include <fmt/format.h>

#include "platform/desktop.hpp"
#include "velmora/base/utf8.hpp"

namespace velmora::agent::tui {
namespace {

bool is_space_or_control(char32_t c) {
  if (c < 32 || (c >= 127 && c <= 159)) return true;
  switch (c) {
    case U' ': case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are the typographic spaces, from en quad to hair space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

DesktopTools platform_desktop_tools() {
  return DesktopTools{[](std::string_view url) { return platform::start_browser(url); },
                      [](std::string_view text) { return platform::copy_text_to_clipboard(text); }};
}

bool is_web_address(std::string_view address) {
  if (!address.starts_with("https://") && !address.starts_with("http://")) return false;
  for (char32_t c : utf8_scalars(address)) {
    // A byte that is not UTF-8 decodes to U+FFFD: refused too, since it cannot be a whole address.
    if (is_space_or_control(c) || c == UTF8_REPLACEMENT) return false;
  }
  return true;
}

void set_flash(InterfaceState& state, std::string text, Clock::time_point now) { state.flash = Flash{std::move(text), now}; }

void open_in_browser(InterfaceState& state, const DesktopTools& tools, std::string_view url, Clock::time_point now) {
  // A refused address never reaches the tool; it yields an error here, so both kinds of failure
  // share the branch below.
  const Result<void> opened = is_web_address(url) ? tools.open_browser(url) : fail(std::string(NOT_A_WEB_ADDRESS));
  if (opened) {
    set_flash(state, std::string(OPENED_FLASH), now);
  } else {
    set_flash(state, fmt::format("Could not open a browser. Visit {}", url), now);
  }
}

void copy_to_clipboard(InterfaceState& state, const DesktopTools& tools, std::string_view text, Clock::time_point now) {
  // Only success or failure matters here; the tool's own error text is not shown.
  if (tools.copy_text(text)) {
    set_flash(state, fmt::format("Copied {}", text), now);
  } else {
    set_flash(state, std::string(COPY_FAILED_FLASH), now);
  }
}

}  // namespace velmora::agent::tui
