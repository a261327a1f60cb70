#include "tui/key_decoder.hpp"

#include <charconv>
#include <optional>

#include "velmora/base/utf8.hpp"

namespace velmora::agent::tui {
namespace {

constexpr char ESC = '\x1b';
// A CSI sequence longer than this is not one we know; it is dropped rather than waited for.
constexpr std::size_t MAX_SEQUENCE = 32;

// What decoding the front of the buffer gave.
struct Step {
  std::size_t used = 0;    // bytes consumed; 0 means "wait for more"
  std::optional<Key> key;  // none for a skipped sequence
};

Key plain(KeyCode code, Modifiers m = {}) { return Key{code, 0, m}; }
Key character(char32_t c, Modifiers m = {}) { return Key{KeyCode::Char, c, m}; }

// xterm's modifier parameter: 1 + (shift 1, alt 2, ctrl 4).
Modifiers modifiers_from(int param) {
  const int bits = param > 1 ? param - 1 : 0;
  return Modifiers{(bits & 4) != 0, (bits & 2) != 0, (bits & 1) != 0};
}

std::optional<KeyCode> final_byte_key(char f) {
  switch (f) {
    case 'A': return KeyCode::Up;
    case 'B': return KeyCode::Down;
    case 'C': return KeyCode::Right;
    case 'D': return KeyCode::Left;
    case 'H': return KeyCode::Home;
    case 'F': return KeyCode::End;
    case 'Z': return KeyCode::BackTab;
    default: return std::nullopt;
  }
}

std::optional<KeyCode> tilde_key(int number) {
  switch (number) {
    case 1: case 7: return KeyCode::Home;
    case 2: return KeyCode::Insert;
    case 3: return KeyCode::Delete;
    case 4: case 8: return KeyCode::End;
    case 5: return KeyCode::PageUp;
    case 6: return KeyCode::PageDown;
    default: return std::nullopt;
  }
}

// "ESC [" params final, at the front of `b`.
Step decode_csi(std::string_view b) {
  std::size_t i = 2;
  while (i < b.size() && static_cast<unsigned char>(b[i]) >= 0x20 && static_cast<unsigned char>(b[i]) <= 0x3F) ++i;
  if (i >= b.size()) {
    if (b.size() > MAX_SEQUENCE) return {b.size(), std::nullopt};
    return {0, std::nullopt};
  }
  const char f = b[i];
  const std::size_t used = i + 1;
  if (static_cast<unsigned char>(f) < 0x40 || static_cast<unsigned char>(f) > 0x7E) return {i, std::nullopt};
  // Parameters separated by ';': the first names the key for '~', the second carries modifiers.
  std::string_view params = b.substr(2, i - 2);
  int values[2] = {0, 0};
  for (int k = 0; k < 2 && !params.empty(); ++k) {
    const auto semi = params.find(';');
    std::string_view item = params.substr(0, semi);
    std::from_chars(item.data(), item.data() + item.size(), values[k]);
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
  }
  const Modifiers mods = modifiers_from(values[1]);
  if (f == '~') {
    if (auto code = tilde_key(values[0])) return {used, plain(*code, mods)};
    return {used, std::nullopt};
  }
  if (auto code = final_byte_key(f)) {
    Modifiers m = mods;
    if (*code == KeyCode::BackTab) m.shift = true;
    return {used, plain(*code, m)};
  }
  return {used, std::nullopt};  // focus reports, unknown keys
}

// "ESC O" final: what terminals in application cursor mode send for arrows and Home/End.
Step decode_ss3(std::string_view b) {
  if (b.size() < 3) return {0, std::nullopt};
  if (auto code = final_byte_key(b[2])) return {3, plain(*code)};
  return {3, std::nullopt};
}

// A character, waiting for the rest of one that is cut short; bytes that cannot be one are skipped.
Step decode_utf8(std::string_view b) {
  const Utf8Step step = decode_utf8_front(b);
  switch (step.kind) {
    case Utf8Step::Kind::scalar: return {step.length, character(step.scalar)};
    case Utf8Step::Kind::incomplete: return {0, std::nullopt};
    case Utf8Step::Kind::invalid: break;
  }
  return {step.length, std::nullopt};
}

// One key from a single byte below 0x80 (no ESC).
Key byte_key(unsigned char c) {
  switch (c) {
    case '\r': case '\n': return plain(KeyCode::Enter);
    case '\t': return plain(KeyCode::Tab);
    case 0x7F: case 0x08: return plain(KeyCode::Backspace);
    case 0x00: return character(U' ', Modifiers{true, false, false});
    default: break;
  }
  if (c >= 0x01 && c <= 0x1A) return character(static_cast<char32_t>('a' + c - 1), Modifiers{true, false, false});
  if (c >= 0x1C && c <= 0x1F) return character(static_cast<char32_t>('4' + c - 0x1C), Modifiers{true, false, false});
  Modifiers m;
  m.shift = c >= 'A' && c <= 'Z';
  return character(c, m);
}

Step decode_one(std::string_view b) {
  const auto c = static_cast<unsigned char>(b[0]);
  if (c != ESC) {
    if (c >= 0x80) return decode_utf8(b);
    return {1, byte_key(c)};
  }
  if (b.size() == 1) return {0, std::nullopt};
  if (b[1] == '[') return decode_csi(b);
  if (b[1] == 'O') return decode_ss3(b);
  if (b[1] == ESC) return {1, plain(KeyCode::Esc)};
  // ESC before a key is how terminals send Alt with it.
  Step inner = decode_one(b.substr(1));
  if (inner.used == 0) return inner;
  if (inner.key) inner.key->modifiers.alt = true;
  return {inner.used + 1, inner.key};
}

}  // namespace

std::vector<Key> KeyDecoder::feed(std::string_view bytes) {
  buffer_.append(bytes);
  std::vector<Key> keys;
  std::string_view rest = buffer_;
  while (!rest.empty()) {
    const Step step = decode_one(rest);
    if (step.used == 0) break;
    if (step.key) keys.push_back(*step.key);
    rest.remove_prefix(step.used);
  }
  buffer_.erase(0, buffer_.size() - rest.size());
  return keys;
}

std::vector<Key> KeyDecoder::flush() {
  std::vector<Key> keys;
  if (!buffer_.empty() && buffer_[0] == ESC) {
    keys.push_back(plain(KeyCode::Esc));
    std::string rest = buffer_.substr(1);
    buffer_.clear();
    // What followed the ESC (an incomplete sequence's start, such as "[") is read as keys; anything
    // still incomplete after that is dropped.
    auto more = feed(rest);
    keys.insert(keys.end(), more.begin(), more.end());
  }
  buffer_.clear();
  return keys;
}

}  // namespace velmora::agent::tui
