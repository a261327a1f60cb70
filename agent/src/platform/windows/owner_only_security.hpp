// A security descriptor that makes a new file readable and writable by the current user alone.
// Windows only.
#pragma once
#ifdef _WIN32

#include <vector>

namespace velmora::platform {

// A descriptor whose protected access list (a folder's inherited entries, which may admit others,
// do not apply) grants the current user full access and nobody else anything: one block that holds
// the descriptor and its list, for SECURITY_ATTRIBUTES. Empty when the system does not say who the
// user is; a file created without it gets the folder's defaults.
std::vector<unsigned char> owner_only_descriptor();

}  // namespace velmora::platform

#endif
