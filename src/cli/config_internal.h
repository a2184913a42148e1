// Steps of the CLI configuration's path handling that the loader shares.
#pragma once

#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"

namespace tavix::cli {

// An explicit --config path made absolute: trimmed, $NAME and ${NAME} expanded from
// `env`, a leading "~" or "~/" taken as the home directory, then made absolute against
// the working directory and cleaned.
Result<std::string> normalizeConfigPath(const Env& env, std::string_view raw);

// ~/.pellumo/config.json, or ~/.pellumo/profiles/P/config.json for profile P.
// Failure: "resolve legacy CLI config path: %w".
Result<std::string> legacyCLIConfigPathForProfile(const Env& env, std::string_view profile);

// Whether the explicit path counts as given (it is not blank).
bool hasExplicitConfigPath(std::string_view configPath);

}  // namespace tavix::cli
