// The refusal of a local run or a discussion for a program that no provider drives,
// in the user's language like the other error texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace tavix::cli {

// Names `program` and the `supported` programs, in Chinese when the locale variables
// choose it (DetectLanguage), in English otherwise.
Error unsupportedAgentProgram(const Env& env, std::string_view program, const std::vector<std::string>& supported);

}  // namespace tavix::cli
