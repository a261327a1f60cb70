// The saved agent configuration file: where it lives, how it is read and how it is replaced.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/saved_agent_config.hpp"
#include "velmora/base/error.hpp"

namespace velmora::agent {

// Looks up an environment variable: its value, or none when it is unset or not valid Unicode.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The path by the first rule that applies: VELMORA_CONFIG (non-empty), XDG_CONFIG_HOME (non-empty)
// + velmora/agent.json, HOME + .config/velmora/agent.json, APPDATA + velmora/agent.json, else
// "velmora-agent.json" in the current directory.
std::filesystem::path config_path_from(const EnvLookup& env);

// config_path_from the process environment. Never fails.
std::filesystem::path default_config_path();

// The process environment as an EnvLookup.
std::optional<std::string> process_env(std::string_view name);

// The file text: indented JSON, keys in field order, absent optional fields left out, no line
// break after the closing brace. Fails for a field that is not UTF-8, which the strict decoder
// would refuse: such a file could never be read back.
Result<std::string> encode_saved_config(const SavedAgentConfig& config);

// Decodes the file text strictly: the four required keys as strings, the optional ones as string or
// null, unknown keys skipped, a repeated key refused.
Result<SavedAgentConfig> decode_saved_config(std::string_view text);

// Reads and decodes the file; a read failure is "failed to read agent config at {path}" with the
// system's error as its cause.
Result<SavedAgentConfig> load_saved_config(const std::filesystem::path& path);

// Creates the parent directories, then replaces the file atomically: the text goes to a temporary
// file beside it (mode 0600 on POSIX), is flushed to disk and renamed over the target, so a crash
// leaves either the old file or the new one, never a part. Fails with the I/O error.
Result<void> write_saved_config(const std::filesystem::path& path, const SavedAgentConfig& config);

}  // namespace velmora::agent
