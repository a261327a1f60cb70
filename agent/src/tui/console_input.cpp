#include <array>
#include <chrono>
#include <thread>

#include "platform/terminal.hpp"
#include "tui/key_decoder.hpp"
#include "tui/run_interface.hpp"

namespace velmora::agent::tui {
namespace {

// How long the rest of an escape sequence may take before a lone ESC counts as the Esc key.
constexpr std::chrono::milliseconds ESCAPE_WAIT{30};
// How often the size is looked at while no input comes.
constexpr std::chrono::milliseconds SIZE_CHECK{100};

void read_console(std::weak_ptr<EventQueue> events) {
  auto push = [&events](InterfaceEvent event) {
    auto queue = events.lock();
    return queue && queue->push(std::move(event));
  };
  KeyDecoder decoder;
  auto size = platform::terminal_size();
  std::array<char, 256> buffer;
  for (;;) {
    auto read = platform::read_input(buffer, decoder.pending() ? ESCAPE_WAIT : SIZE_CHECK);
    if (!read) {
      push(events::InputFailed{format_error_chain(read.error())});
      return;
    }
    std::vector<Key> keys;
    if (*read > 0) {
      keys = decoder.feed(std::string_view(buffer.data(), *read));
    } else if (decoder.pending()) {
      keys = decoder.flush();
    }
    for (const Key& key : keys) {
      if (!push(key)) return;
    }
    auto now = platform::terminal_size();
    if (now && (!size || *now != *size)) {
      size = now;
      if (!push(events::Resize{})) return;
    } else if (events.expired()) {
      return;
    }
  }
}

}  // namespace

void start_console_input(std::weak_ptr<EventQueue> events) {
  // A plain thread: reading the console blocks. It ends when the input fails or the loop is gone.
  std::thread(read_console, std::move(events)).detach();
}

}  // namespace velmora::agent::tui
