/*
 * Sorts a text into a request to carry out the plan in a fresh context, one for the current
 * context, or neither; fresh is tested first because both kinds share their opening words.
 */
#include "discuss/plan_action.h"

#include "base/strings.h"
#include "discuss/records.h"

namespace tavix::discuss {

std::string localRunNativePlanHandoff(std::string_view input) {
  std::string text = TrimSpace(input);
  if (text.empty()) return {};
  if (HasPrefix(text, kFreshContextMarker)) return kNativeModeClear;
  std::string lower = ToLower(text);
  for (std::string_view start : {"implement the plan", "implement this plan", "implement the following plan",
                                 "build this plan"}) {
    if (!HasPrefix(lower, start)) continue;
    for (std::string_view fresh : {"fresh context", "new context", "clear context"}) {
      if (Contains(lower, fresh)) return kNativeModeClear;
    }
  }
  // Only the first line counts, in lower case and without one final period: "Implement the plan."
  // becomes "implement the plan" and matches.
  std::string first = TrimSpace(std::string_view(lower).substr(0, lower.find('\n')));
  if (HasSuffix(first, ".")) first.pop_back();
  if (first == "implement the plan" || first == "implement the agreed plan") return kNativeModeCurrentContext;
  for (std::string_view start : {"implement this plan:", "implement the following plan:", "build this plan:"}) {
    if (HasPrefix(first, start)) return kNativeModeCurrentContext;
  }
  return {};
}

}  // namespace tavix::discuss
