// What the process sets up before anything else runs: its arguments as UTF-8, standard streams
// that carry the program's UTF-8 texts unchanged, and the end of the program when its console
// window is closed.
#pragma once

#include <string>
#include <vector>

namespace velmora::platform {

// The command-line arguments after the program name, as UTF-8. Windows passes `argv` in the
// system's legacy code page, so there they are taken from the wide command line instead.
std::vector<std::string> program_arguments(int argc, char** argv);

// On Windows: standard output and error write line breaks as given (no "\r\n" translation), the
// console shows UTF-8, and closing the console window (or logging off) is handled as a
// termination request (SIGTERM), which `run` answers like Ctrl+C. Nothing to do elsewhere.
void prepare_process();

}  // namespace velmora::platform
