// Agent program versions: the "--version" query, the reading of a semantic version
// out of what a program prints, and the minimum version each backend can drive.
// Every function here is safe from any thread; a query starts one child process
// and holds no shared state.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace tavix::agent {

// Agent kind to the oldest version its backend can drive; kinds without an entry have
// no minimum.
const std::map<std::string, std::string, std::less<>>& MinVersions();

// How long a version query may take; tests shorten it.
struct VersionProbeLimits {
  // The whole run of the program. A program still running then is killed with its
  // process group at once, and output held open by processes outside the group is
  // waited for only briefly (well under 2 s).
  Duration timeout = std::chrono::seconds(10);
};

// Runs `<path> --version` (no shell, no input) with `env` as the child's whole
// environment, and gives the line of its standard output that carries the version
// (of standard error when standard output has none).
// The caller chooses the environment: the daemon passes its credential-free probe
// environment, so that no token reaches a program that is only asked a question.
// A program that cannot be started, exits with an error or runs past the time limit
// gives "detect version for <path>: <cause>".
tavix::Result<std::string> detectCLIVersion(const Context& ctx, const std::string& path,
                                     const std::vector<std::string>& env, const VersionProbeLimits& limits = {});
// The same query under the name other components use.
inline tavix::Result<std::string> DetectVersion(const Context& ctx, const std::string& path,
                                         const std::vector<std::string>& env, const VersionProbeLimits& limits = {}) {
  return detectCLIVersion(ctx, path, env, limits);
}

// The first line that, trimmed, is not empty and holds a version ("v" optional, then
// three dot-separated numbers), trimmed; without one, the whole output trimmed.
std::string extractVersionLine(std::string_view output);
// That line, or none.
std::optional<std::string> versionLineIn(std::string_view output);

struct Semver {
  long long major = 0, minor = 0, patch = 0;
  friend auto operator<=>(const Semver&, const Semver&) = default;
};

// The first version anywhere in the text; anything after the three numbers (a
// pre-release suffix, a product name) is ignored. Else "cannot parse version %q".
tavix::Result<Semver> parseSemver(std::string_view text);

// Passes kinds without a minimum; otherwise the detected text must parse and be at
// least the minimum: "<kind> version <detected> is below minimum required <min> —
// please upgrade".
Error CheckMinVersion(std::string_view kind, std::string_view detected);

// Strict comparison of plain "major.minor.patch" texts: either side with a leading
// letter, a suffix or a fourth part does not parse, and then the answer is false.
bool versionLessThan(std::string_view a, std::string_view b);

// The reason a program whose version could not be read is skipped:
// "version detection failed: <last error>".
std::string versionDetectionSkipReason(const Error& lastErr);

}  // namespace tavix::agent
