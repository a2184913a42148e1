// Turns what a user types for an agent (its full UUID or its name, or part of the
// name) into the agent's id, for the commands that assign work to an agent
// (autopilots, squads).
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "cli/api_client.h"

namespace tavix::cli {

// A full UUID is returned as it is, without a request. Anything else is looked up
// among the workspace's agents (archived ones are not asked for): a name equal to the
// input ignoring case wins; otherwise the names that contain it, ignoring case. A
// blank input is refused, so it never picks the workspace's only agent by accident.
Result<std::string> resolveAgent(const Context& ctx, const APIClient& client,
                                 std::string_view nameOrID);

}  // namespace tavix::cli
