// UTF-8, decoded in one place for every text that comes from outside the program (arguments, the
// environment, files, the network, the terminal), with the policy each caller needs: strict (refuse
// the text), lossy (replace what is broken) or incremental (wait for the rest of a character).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// What stands in for bytes that are not well-formed UTF-8.
inline constexpr char32_t UTF8_REPLACEMENT = 0xFFFD;

// One step of decoding at the front of a text.
struct Utf8Step {
  enum class Kind {
    scalar,      // a well-formed sequence of `length` bytes encoding `scalar`
    invalid,     // `length` bytes (at least one) that can start no well-formed sequence: the
                 // maximal invalid subpart of the Unicode standard, so one U+FFFD replaces them
    incomplete,  // all `length` bytes of the text are the start of a sequence that the text cuts short
  };
  Kind kind;
  char32_t scalar;  // UTF8_REPLACEMENT unless `kind` is scalar
  std::size_t length;
};

// Decodes the sequence at the front of `bytes`, which must not be empty. Well-formed means RFC 3629:
// no stray continuation bytes, no overlong forms, no surrogate code points, nothing above U+10FFFF.
Utf8Step decode_utf8_front(std::string_view bytes);

// Strict: true when all of `text` is well-formed.
bool is_valid_utf8(std::string_view text);

// Strict: the offset of the first byte that is not part of a well-formed sequence, or npos.
std::size_t find_invalid_utf8(std::string_view text);

// Lossy: well-formed sequences unchanged, each maximal invalid subpart (a cut-short sequence at the
// end included) replaced with one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Lossy, as scalar values; the count is that of `utf8_scalars`, without building them.
std::u32string utf8_scalars(std::string_view text);
std::size_t utf8_scalar_count(std::string_view text);

// At most `max_bytes` of `text`, cut before a character that would not fit whole (for excerpts of
// outside texts in messages).
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// Appends `scalar` encoded as UTF-8.
void append_utf8(std::string& out, char32_t scalar);

}  // namespace velmora
