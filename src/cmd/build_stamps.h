// The program's version: build stamps, and the development version derived from git for
// builds that carry none.
#pragma once

#include <optional>
#include <string>

namespace tavix::cmd {

struct BuildStamps {
  std::string version;  // "dev" when the build was not stamped
  std::string commit;   // "unknown" when the build was not stamped
  std::string date;
};

// The stamps the build carries.
BuildStamps compiledStamps();

// How the process was started; recorded once by the entry before anything else.
void recordStart(std::string argv0, std::string startDir);
// The path the process was started by, absolute; empty when unknown. A bare name
// (started through PATH) is looked up in PATH, as the shell did.
std::string executablePath();
std::string executablePathFrom(const std::string& argv0, const std::string& startDir);

// The stamps with an unstamped version and commit derived from the source tree
// beside the executable. Derived once, on first use, so that commands that never
// show the version never run git.
const BuildStamps& resolvedStamps();

std::optional<std::string> deriveDevVersionFromDir(const std::string& dir);
std::optional<std::string> deriveDevCommitFromDir(const std::string& dir);

// "<version> (commit: <commit>, built: <date>)" and the toolchain line.
std::string versionLines(const BuildStamps& s);

}  // namespace tavix::cmd
