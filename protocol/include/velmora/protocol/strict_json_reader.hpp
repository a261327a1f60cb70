// The skeleton of our strict JSON readers (control frames, the control plane's replies, the saved
// configuration), which run on the JSON library's event (SAX) interface so that nothing but the
// decoded record is ever built.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::protocol {

// A reader derives from this and adds the value and container events. The first problem wins:
// `fail` keeps it and stops the parse.
class StrictJsonReader {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  // The JSON text format has no binary values; the event exists for the library's binary formats.
  bool binary(binary_t&) { return fail("unexpected binary value"); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(parse_error_text(e.what()));
  }

  // The library's text without its error id in brackets and without the "; last read: '...'"
  // part, which quotes the input: the position and the kind of error remain. A text being read
  // can be a secret (the token of a damaged saved file) or anything a peer sent.
  static std::string parse_error_text(std::string_view what) {
    if (const auto pos = what.find("] "); what.starts_with("[json.exception.") && pos != what.npos) {
      what.remove_prefix(pos + 2);
    }
    constexpr std::string_view LAST_READ = "; last read: '";
    const auto quoted = what.find(LAST_READ);
    if (quoted == std::string_view::npos) return std::string(what);
    std::string text(what.substr(0, quoted));
    // What was expected instead is one of the library's token names, never input.
    constexpr std::string_view EXPECTED = "'; expected ";
    if (const auto expected = what.rfind(EXPECTED); expected != std::string_view::npos && expected >= quoted) {
      const std::string_view name = what.substr(expected + EXPECTED.size());
      for (std::string_view known : {"true literal", "false literal", "null literal", "string literal", "number literal",
                                     "'['", "'{'", "']'", "'}'", "':'", "','", "end of input",
                                     "'[', '{', or a literal"}) {
        if (name == known) {
          text += "; expected ";
          text += name;
          break;
        }
      }
    }
    return text;
  }

  bool fail(std::string message) {
    if (!error_) error_ = std::move(message);
    return false;
  }

  // The first problem, if any.
  const std::optional<std::string>& error() const { return error_; }

 protected:
  std::optional<std::string> error_;
};

// Runs `reader` over the whole of `text`: after the value only white space may follow, comments
// are not allowed. A NUL byte is refused first with `nul_message(offset)`, because the library takes
// one for the end of its input, which would let anything after it through; a NUL is never valid in
// a JSON text, not even inside a string. Gives the library's own verdict (true: one valid value).
template <class Reader, class NulMessage>
bool parse_strict_json(std::string_view text, Reader& reader, NulMessage nul_message) {
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) return reader.fail(nul_message(nul));
  try {
    return StrictJsonReader::json::sax_parse(text.begin(), text.end(), &reader, StrictJsonReader::json::input_format_t::json,
                                             true, false);
  } catch (const std::exception& e) {
    // Only memory exhaustion can get here; it must not escape a network read.
    return reader.fail(e.what());
  }
}

}  // namespace velmora::protocol
