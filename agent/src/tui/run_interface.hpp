// The full-screen interface: pairs the machine when needed, runs the Edge session in the
// background and shows its state, tunnels and log until the user quits.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>

#include "tui/log_buffer.hpp"
#include "tui/event_queue.hpp"
#include "tui/frame_surface.hpp"
#include "tui/interface_services.hpp"
#include "velmora/base/error.hpp"

namespace velmora::agent::tui {

// Starts whatever feeds key and resize events into the queue; it must hold the queue weakly.
using InputStarter = std::function<void(std::weak_ptr<EventQueue>)>;

// The console as the input: a detached thread reading the terminal's bytes, decoding keys and
// noticing size changes.
void start_console_input(std::weak_ptr<EventQueue> events);

// Runs the interface until the user quits (success) or a frame cannot be shown (that error). The
// background tasks it started are not awaited: they end with the runtime.
asio::awaitable<Result<void>> run_interface(InterfaceSettings settings, std::shared_ptr<LogBuffer> log,
                                            FrameSurface& surface, InterfaceServices services,
                                            InputStarter start_input = start_console_input);

}  // namespace velmora::agent::tui
