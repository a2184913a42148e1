// The shell-environment policy of a Codex session: which variables the shell commands
// Codex runs may see. The daemon writes it into a task's config.toml and a local run
// passes it on Codex's command line; both give the same policy: inherit everything,
// ignore Codex's default excludes, and include only the allowlist.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavix::agent {

// The allowlist: the names of the inherited "NAME=value" entries and of `explicitEnv`,
// one spelling per name compared without case (an explicit spelling before an
// inherited one, else the first seen), sorted by the upper-case name. Names holding
// KEY, SECRET or TOKEN are left out; TAVIX_ names only come in explicitly; with
// `excludeInheritedProxies` so do the proxy variables.
std::vector<std::string> codexShellEnvAllowlist(const std::vector<std::string>& inherited,
                                                const std::map<std::string, std::string>* explicitEnv,
                                                bool excludeInheritedProxies);

// The policy as the body of a [shell_environment_policy] table.
std::string codexShellEnvPolicyTable(const std::vector<std::string>& includeOnly);

// The policy as the inline table of the `shell_environment_policy` command-line
// override, checked to parse back.
tavix::Result<std::string> CodexShellEnvPolicyOverride(const std::vector<std::string>& includeOnly);

// Whether the text parses as TOML (the error of the parser otherwise).
Error validateTOML(std::string_view content);

}  // namespace tavix::agent
