// Installations that Homebrew manages: they are upgraded through brew, never replaced
// in place. brew itself is reached through UpdateDeps::runBrew.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "selfupdate/deps.h"

namespace tavix::selfupdate {

// In the order they are tried.
inline constexpr std::string_view kKnownBrewPrefixes[] = {"/opt/homebrew", "/usr/local", "/home/linuxbrew/.linuxbrew"};
inline constexpr std::string_view kBrewFormula = "tavix-agent/tap/tavix";

// Whether the path lies in the Cellar of the prefix: below "<prefix>/Cellar/", on a
// path-element boundary (so "/usr/localx/Cellar/..." is not below "/usr/local").
bool IsBelowBrewCellar(std::string_view path, std::string_view prefix);

// The first known prefix whose Cellar holds the path; empty when none.
std::string MatchKnownBrewPrefix(std::string_view path);

// The trimmed output of `brew --prefix`; empty when brew fails or is missing.
std::string GetBrewPrefix(const UpdateDeps& deps = ProcessUpdateDeps());

// Whether the running executable, links resolved, lies in the Cellar of brew's own
// prefix or of a known one.
bool IsBrewInstall(const UpdateDeps& deps = ProcessUpdateDeps());

// What an update step printed, and its failure; the output is kept also when it
// failed, for callers that log or show it either way.
struct UpdateOutput {
  std::string output;
  Error err;
};

// `brew upgrade tavix-agent/tap/tavix`: its output (standard output and error
// together) in every case; "brew upgrade failed: %w" when it fails.
UpdateOutput UpdateViaBrew(const UpdateDeps& deps = ProcessUpdateDeps());

}  // namespace tavix::selfupdate
