// Where the saved configuration lives.
#include "pairing/saved_config.hpp"

#include <cstdlib>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "velmora/base/text_file.hpp"
#include "velmora/base/utf8.hpp"

namespace velmora::agent {

std::optional<std::string> process_env(std::string_view name) {
#ifdef _WIN32
  // The wide environment, converted strictly: a value that is not valid UTF-16 counts as unset.
  std::wstring wide_name(name.begin(), name.end());
  const wchar_t* value = _wgetenv(wide_name.c_str());
  if (!value) return std::nullopt;
  int wide_len = static_cast<int>(wcslen(value));
  if (wide_len == 0) return std::string();
  int len = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value, wide_len, nullptr, 0, nullptr, nullptr);
  if (len <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value, wide_len, out.data(), len, nullptr, nullptr);
  return out;
#else
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
#endif
}

std::filesystem::path config_path_from(const EnvLookup& env) {
  if (auto v = env("VELMORA_CONFIG"); v && !v->empty()) return path_from_utf8(*v);
  if (auto v = env("XDG_CONFIG_HOME"); v && !v->empty()) return path_from_utf8(*v) / "velmora" / "agent.json";
  // An empty HOME or APPDATA still counts; it gives a path relative to the current directory.
  if (auto v = env("HOME")) return path_from_utf8(*v) / ".config" / "velmora" / "agent.json";
  if (auto v = env("APPDATA")) return path_from_utf8(*v) / "velmora" / "agent.json";
  return std::filesystem::path("velmora-agent.json");
}

std::filesystem::path default_config_path() { return config_path_from(process_env); }

}  // namespace velmora::agent
