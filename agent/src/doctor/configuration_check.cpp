// The first link: which saved configuration, whether it loads, who may read it, and whether the
// Edge and a token are known.
#include <fmt/format.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "doctor/doctor_checks.hpp"
#include "pairing/saved_config.hpp"
#include "velmora/base/text_file.hpp"

namespace velmora::agent::doctor {
namespace {

constexpr std::string_view CHECK = "configuration";
constexpr std::string_view LOGIN_FIX =
    "run `velmora-agent login`, or pass --edge (VELMORA_EDGE_ADDR) and --token (VELMORA_AGENT_TOKEN); --config "
    "(VELMORA_CONFIG) picks another file";
constexpr std::string_view MISSING_TOKEN_FIX =
    "run `velmora-agent login` to save one, or pass --token (VELMORA_AGENT_TOKEN)";
constexpr std::string_view DAMAGED_FIX =
    "run `velmora-agent login` again (the old file is kept as {}), or pass --config (VELMORA_CONFIG) with a good file";

// Puts only the names of the given options in the text, not their values, so a token passed as an
// option is not printed here.
std::string sources(const RunArgs& args) {
  std::vector<std::string> given;
  if (args.edge) given.emplace_back("--edge");
  if (args.token) given.emplace_back("--token");
  if (args.server_name) given.emplace_back("--server-name");
  if (args.ca_cert) given.emplace_back("--ca-cert");
  if (given.empty()) return {};
  return fmt::format("; the options {} (or their variables) come first", fmt::join(given, ", "));
}

}  // namespace

std::optional<CheckLine> permissions_warning(const std::filesystem::path& path, unsigned mode) {
  // 0044 holds the read bits of group and others: 0640 leaves 0040 and warns, 0600 leaves 0. Write
  // and execute bits alone raise no warning.
  if ((mode & 0044u) == 0) return std::nullopt;
  // The mode from stat also carries the file type; masking with 0777 keeps the permission digits,
  // so 0100644 is shown as 644.
  return CheckLine{std::string(CHECK), CheckLevel::Warn,
                   fmt::format("{} holds the token and other users of this computer may read it (mode {:03o})",
                               path_text(path), mode & 0777u),
                   fmt::format("make it readable by you only: chmod 600 {}", path_text(path))};
}

// Gathers the facts first and judges them afterwards: `found` is built once from the file's state,
// the options, the Edge and the token, and each verdict carries it.
ConfigFindings check_configuration(const RunArgs& args, const std::filesystem::path& path) {
  ConfigFindings findings;
  StartupConfig startup = load_startup_config(path);
  findings.saved = std::move(startup.config);
  findings.edge = args.edge ? args.edge : (findings.saved ? std::optional(findings.saved->edge_addr) : std::nullopt);
  // An option that is present but empty still hides the saved token: with an empty --token both
  // halves are false and the token counts as missing.
  findings.has_token = (args.token && !args.token->empty()) || (!args.token && findings.saved && !findings.saved->token.empty());
  const std::string where = path_text(path);

  std::string origin;
  if (findings.saved) {
    origin = fmt::format("saved configuration {} loads", where);
  } else if (startup.problem) {
    origin = fmt::format("the saved configuration {} cannot be used ({})", where, format_error_chain(*startup.problem));
  } else {
    origin = fmt::format("no saved configuration at {}", where);
  }
  const std::string found = fmt::format("{}{}; Edge {}, token {}", origin, sources(args),
                                        findings.edge ? *findings.edge : std::string("not set"),
                                        findings.has_token ? "present (not shown)" : "missing");

  // The order ranks the verdicts. A problem with the file is judged only once an Edge and a token
  // are known, so there it is a warn and not a FAIL.
  if (!findings.edge) {
    findings.line = {std::string(CHECK), CheckLevel::Fail, found, std::string(LOGIN_FIX)};
  } else if (!findings.has_token) {
    findings.line = {std::string(CHECK), CheckLevel::Fail, found, std::string(MISSING_TOKEN_FIX)};
  } else if (startup.problem) {
    findings.line = {std::string(CHECK), CheckLevel::Warn, found,
                     fmt::format(DAMAGED_FIX, path_text(backup_path_for(path)))};
  } else {
    findings.line = {std::string(CHECK), CheckLevel::Ok, found, {}};
  }
#ifndef _WIN32
  // The file's mode matters only when it is the one in use.
  struct stat info{};
  // Only an Ok line may be replaced, so the permission warning cannot hide a FAIL or an earlier
  // warn. If stat fails, the line stays as it was.
  if (findings.saved && findings.line.level == CheckLevel::Ok && ::stat(path.c_str(), &info) == 0) {
    if (auto warning = permissions_warning(path, static_cast<unsigned>(info.st_mode))) {
      // The warning takes the place of the whole line, so the earlier finding is put in front of
      // it to keep the Edge and token facts.
      warning->found = found + "; but " + warning->found;
      findings.line = std::move(*warning);
    }
  }
#endif
  return findings;
}

}  // namespace velmora::agent::doctor
