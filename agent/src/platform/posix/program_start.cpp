/*
 * Copies the arguments without the program name; with an `argc` of 0 nothing is skipped and the
 * list is empty.
 */
#ifndef _WIN32
#include "platform/program_start.hpp"

namespace velmora::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void prepare_process() {}

}  // namespace velmora::platform
#endif
