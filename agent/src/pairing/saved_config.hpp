// The saved agent configuration file: where it lives, how it is read and how it is replaced.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/saved_agent_config.hpp"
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

// What start-up makes of the file at `path`. Every failure counts as no configuration; a file that
// is there but cannot be used also gives `problem`, so that the user hears why it was passed over.
struct StartupConfig {
  std::optional<SavedAgentConfig> config;
  std::optional<Error> problem;  // set when a file exists (or cannot even be looked at) and fails to load
};
StartupConfig load_startup_config(const std::filesystem::path& path);

// The one line about an unusable file: its path, that it counts as absent, and why.
std::string unusable_config_text(const std::filesystem::path& path, const Error& problem);

// Where the file that a new configuration replaces is kept: the path with ".bak" appended.
std::filesystem::path backup_path_for(const std::filesystem::path& path);

// Creates the parent directories, then replaces the file atomically: the text goes to a temporary
// file beside it (mode 0600 on POSIX), is flushed to disk and renamed over the target, so a crash
// leaves either the old file or the new one, never a part. A file already there is first kept at
// backup_path_for (owner-only too); when it cannot be kept, nothing is written. Fails with the I/O
// error under "failed to write agent config at {path}".
Result<void> write_saved_config(const std::filesystem::path& path, const SavedAgentConfig& config);

// Whether `path` could be written now: its parent directories exist or can be made, and a file
// can be created beside it (the probe file is removed again). Fails naming the path.
Result<void> check_config_writable(const std::filesystem::path& path);

}  // namespace velmora::agent
