// Whether a text a provider shows or the user typed asks to implement the plan, and
// in which context.
#pragma once

#include <string>
#include <string_view>

namespace tavix::discuss {

// With this a provider begins the first prompt of a fresh conversation that carries
// out a plan.
inline constexpr std::string_view kFreshContextMarker =
    "A previous agent produced the plan below to accomplish the user's task. Implement the plan in a fresh context.";

// "native_clear", "current_context", or empty for no action.
std::string localRunNativePlanHandoff(std::string_view text);

}  // namespace tavix::discuss
