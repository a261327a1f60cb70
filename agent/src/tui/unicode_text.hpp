// Texts as the screen counts them: one cell per Unicode scalar value.
#pragma once

#include <string>
#include <string_view>

namespace velmora::agent::tui {

// What stands in for a byte that is not well-formed UTF-8, and for a control character on screen.
inline constexpr char32_t REPLACEMENT = 0xFFFD;

// The scalar values of `text`; every byte that is not part of well-formed UTF-8 becomes U+FFFD.
std::u32string utf8_scalars(std::string_view text);

// Appends `scalar` encoded as UTF-8.
void append_utf8(std::string& out, char32_t scalar);

// The number of scalar values in `text`, counted the same way as `utf8_scalars`.
std::size_t scalar_count(std::string_view text);

}  // namespace velmora::agent::tui
