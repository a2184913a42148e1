// Reading the keys the prompts use from a task's context (a JSON object). A context
// that is empty, does not parse or is no object has none of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "daemon/serverlink/task.h"

namespace tavix::daemon {

// The parsed context when it is a JSON object.
std::optional<Json> taskContextObject(const Task& task);
// A text member of the context; none when absent, null or not a text.
std::optional<std::string> taskContextText(const Task& task, std::string_view key);

}  // namespace tavix::daemon
