// Open file descriptors of a process, for tests that check nothing is left behind.
#pragma once

#include <cstddef>

namespace velmora::test {

// How many descriptors the process `pid` has open (this process when `pid` is 0), from /proc;
// the count includes the one used to read the list.
std::size_t open_descriptors(int pid = 0);

}  // namespace velmora::test
