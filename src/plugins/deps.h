// The dependency side of preparation: the clean environment of probes and installers,
// finding a program, probing its version, and running one install step.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plugins/manifest.h"

namespace tavix::plugins {

// `env` without every variable whose upper-cased name begins with TAVIX_ or PELLUMO_
// or contains TOKEN, SECRET, PASSWORD, API_KEY or CREDENTIAL.
std::vector<std::string> cleanEnv(const std::vector<std::string>& env);
// `env` without any entry of the key of `entry`, and `entry` appended.
std::vector<std::string> setEnv(const std::vector<std::string>& env, std::string_view entry);
// The value of the first PATH entry, or "".
std::string envPath(const std::vector<std::string>& env);

// An absolute path for the program: a name starting with "/" as it is, else the
// first PATH directory of `env` holding a non-directory of that name, else what the
// login shell's `command -v` prints (3 s limit); "" when nothing is found.
std::string findExecutable(const Context& ctx, std::string_view name, const std::vector<std::string>& env);

struct ProbeResult {
  std::string Version;  // possibly empty
  bool Satisfied = false;
};
// Whether the program at `path` satisfies the dependency's version bounds.
ProbeResult probe(const Context& ctx, const std::string& path, const std::vector<std::string>& env,
                  const Dependency& dep);

// How runStep fetches downloads: the extra authorities trusted beside the system's.
struct DownloadSettings {
  std::string ExtraCAFile;
};

// Runs one recipe step for the dependency installed at `prefix`. Downloads go over
// https only (redirects included), are streamed to a temporary file, digested and
// checked against the step's sha256 before anything is written below the prefix.
Error runStep(const Context& ctx, const std::string& prefix, const std::string& packageDir,
              const std::vector<std::string>& env, const Step& step, const DownloadSettings& settings = {});

}  // namespace tavix::plugins
