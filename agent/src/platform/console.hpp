// What the program needs to know about its console: whether the standard streams are terminals
// and whether the console can show colours.
#pragma once

namespace velmora::platform {

// True when standard input is an interactive terminal (console).
bool stdin_is_terminal();
// True when standard output is an interactive terminal (console).
bool stdout_is_terminal();

// Makes the console interpret ANSI control sequences written to standard output. False when it
// cannot, in which case output must stay free of them.
bool enable_console_control_sequences();

}  // namespace velmora::platform
