// Bytes from the network as UTF-8 text, with every invalid sequence replaced by U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace velmora::agent {

// Copies valid UTF-8 unchanged and replaces each maximal invalid subpart (a stray byte, or the
// start of a sequence cut short) with one U+FFFD, the way the Unicode standard recommends.
std::string utf8_lossy(std::string_view bytes);

}  // namespace velmora::agent
