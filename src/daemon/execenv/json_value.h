// JSON helpers of the execution environment's files.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tavix::execenv {

struct ProjectResourceForEnv;

// One JSON value with the key order of its text kept, for raw server JSON that is
// embedded in a file the daemon writes.
Result<OrderedJson> parseOrderedJSON(std::string_view text);

// The object form of one project resource (ProjectResourceForEnv::MarshalJSON).
Result<OrderedJson> projectResourceJSON(const ProjectResourceForEnv& r);

// Two-space indentation, no trailing line feed: the form of every record the
// environment writes for people and tools to read.
std::string marshalIndented(const OrderedJson& j);

}  // namespace tavix::execenv
