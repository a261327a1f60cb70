// Setting and removing the test process's own environment variables on every system.
#pragma once

#include <cstdlib>
#include <string>

namespace velmora::test {

inline void set_env(const std::string& name, const std::string& value) {
#ifdef _WIN32
  // Windows cannot hold an empty value; its C runtime takes one as a removal.
  _putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void unset_env(const std::string& name) {
#ifdef _WIN32
  _putenv_s(name.c_str(), "");
#else
  ::unsetenv(name.c_str());
#endif
}

}  // namespace velmora::test
