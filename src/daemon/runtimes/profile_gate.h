// The custom runtime profiles of a workspace as this machine sees them: the signature
// that tells the workspace sync when the server's profile set changed, and which
// program a profile may run here. A profile's command name comes from the server, so
// it runs only when it is a bare program name found on PATH, or when the user pinned
// the profile to an executable of this machine (profile_command_overrides).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/log.h"
#include "daemon/serverlink/registration.h"

namespace tavix::daemon {

// A 64-bit FNV-1a hash, in lower-case hexadecimal, of every profile sorted by id:
// its id, enabled, protocol family, command name, visibility and fixed arguments.
// Display name and description do not count; no profiles give "0".
std::string profileSetSignature(const std::vector<RuntimeProfile>& profiles);

// A program name that PATH lookup alone decides, with nothing a shell would read
// differently: ASCII letters, digits and "-", "_", ".", "+", not starting with "-" or
// ".". Paths, blanks, quotes and every other shell character fail.
bool isBareProgramName(std::string_view name);

// Where a profile's command was found on this machine: `path` when it can run (from
// the override when `pinned`), else `failureReason`, the reason reported to the server
// as a failed profile.
struct ProfileCommand {
  std::string path;
  bool pinned = false;
  std::string failureReason;
};

// Resolves the command of a profile whose command name and protocol family were
// checked: a usable override (trimmed, ProfilePathExecutable) wins; else the command name must
// be a bare program name and is searched on the PATH of `env`. Every outcome is
// logged with the workspace and the profile.
ProfileCommand resolveProfileCommand(const Env& env, std::string_view workspaceID, const RuntimeProfile& profile,
                                     const std::map<std::string, std::string>& overrides, const Logger& logger);

}  // namespace tavix::daemon
