// JSON helpers of the execution environment's files.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "daemon/execenv/task_context.h"

namespace tavix::execenv {

// One JSON value with the key order of its text kept, for raw server JSON that is
// embedded in a file the daemon writes.
Result<OrderedJson> parseOrderedJSON(std::string_view text);

// One project resource as an object: "id", "resource_type", "resource_ref" (the raw
// JSON embedded, {} when empty) and "label" (left out when empty). Fails when the
// reference is not valid JSON.
Result<OrderedJson> projectResourceJSON(const ProjectResourceForEnv& r);
// The same as compact text: the one encoding of a resource wherever it is written.
Result<std::string> MarshalJSON(const ProjectResourceForEnv& r);

// Two-space indentation, no trailing line feed: the form of every record the
// environment writes for people and tools to read.
std::string marshalIndented(const OrderedJson& j);

}  // namespace tavix::execenv
