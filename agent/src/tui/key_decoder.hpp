// Key presses from the bytes a terminal sends: plain and UTF-8 characters, control keys, Alt as
// an ESC prefix, and the CSI and SS3 sequences of arrows, Home/End, Page Up/Down and friends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::agent::tui {

enum class KeyCode { Char, Enter, Esc, Backspace, Tab, BackTab, Up, Down, Left, Right, Home, End, PageUp, PageDown, Insert, Delete };

struct Modifiers {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

struct Key {
  KeyCode code = KeyCode::Char;
  char32_t ch = 0;  // the character, for KeyCode::Char (Ctrl+C is 'c' with ctrl)
  Modifiers modifiers;
  friend bool operator==(const Key&, const Key&) = default;
};

// Keeps the bytes of a sequence that has not fully arrived between calls.
class KeyDecoder {
 public:
  // The keys completed by `bytes`; unknown sequences are skipped whole.
  std::vector<Key> feed(std::string_view bytes);
  // True when bytes are held back waiting for the rest of a sequence.
  bool pending() const { return !buffer_.empty(); }
  // Gives up waiting: a lone ESC becomes the Esc key, other partial bytes are dropped. Called when
  // no further byte came within a short wait.
  std::vector<Key> flush();

 private:
  std::string buffer_;
};

}  // namespace velmora::agent::tui
