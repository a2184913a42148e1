// Environment variables still named after the product's former name are copied to
// their current names at start-up, so the rest of the program only reads TAVIX_ names.
#pragma once

#include "base/env.h"

namespace tavix::brandcompat {

// For each NAME=value of the process environment, in order, whose NAME contains
// "PELLUMO" (upper case, anywhere): sets NAME with every "PELLUMO" replaced by
// "TAVIX" to the same value, unless that variable is already present (even empty).
// The legacy variable stays; values are never looked at. Call it first thing in main,
// before any thread exists.
void ApplyLegacyEnv();

// The same copy on an environment value instead of the process.
void applyLegacyEnv(Env& env);

}  // namespace tavix::brandcompat
