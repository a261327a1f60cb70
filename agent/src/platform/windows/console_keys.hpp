// The console's key records as the bytes a terminal sends for the same keys, so that the
// interface's one key decoder serves both systems. Windows only.
#pragma once
#ifdef _WIN32

#include <windows.h>

#include <string>

namespace velmora::platform {

// Turns key records into terminal bytes. Holds the first half of a character outside the Basic
// Multilingual Plane, which the console delivers as two records.
class ConsoleKeyTranslator {
 public:
  // The bytes for one record: the character in UTF-8 (control characters such as Ctrl+C as their
  // byte), ESC-prefixed under Alt; the escape sequence of a cursor or editing key; nothing for a
  // key release or a key without a character (Shift alone, F-keys). Repeats are written out.
  std::string bytes(const KEY_EVENT_RECORD& key);

 private:
  wchar_t high_surrogate_ = 0;
};

}  // namespace velmora::platform

#endif
