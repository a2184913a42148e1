// The agent verbs' own kinds of flag: a whole number that must fit 32 bits, and a
// repeatable list in CSV notation. Both are bound into a field of the verb's record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cmdkit/flags.h"

namespace tavix::cmd {

// A 32-bit signed integer; a value outside that range is refused as the framework
// refuses any other unreadable value. `into` is set once the flag is given.
void bindInt32Flag(cmdkit::FlagSet& f, std::optional<int64_t>* into, const char* name, int64_t def,
                   const char* usage);

// Comma-separated values in CSV notation: a value in double quotes may hold commas
// ("" stands for one quote); each use adds its values to `into`.
void bindCSVListFlag(cmdkit::FlagSet& f, std::vector<std::string>* into, const char* name,
                     const char* usage);

}  // namespace tavix::cmd
