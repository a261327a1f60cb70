// Open file descriptors of a process, for tests that check nothing is left behind.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace velmora::test {

// How many descriptors the process `pid` has open (this process when `pid` is 0), from /proc;
// the count includes the one used to read the list.
std::size_t open_descriptors(int pid = 0);

#ifndef _WIN32
// This process's open descriptors: number and what it refers to ("socket:[123]", a path), without
// the one used to read the list.
using DescriptorSet = std::map<int, std::string>;
DescriptorSet open_descriptor_set();

// What `now` has open that `before` did not, one "number -> target" per line; empty when nothing
// was left behind. A descriptor that was open before and has closed since is not a leak (the test
// runner may hand the process descriptors that something else closes), so only additions count.
std::string descriptors_added(const DescriptorSet& before, const DescriptorSet& now);
#endif

}  // namespace velmora::test
