// Flags from environment variables: FF_RUNTIME_BRIEF_SLIM=1 switches the flag
// runtime_brief_slim on for this process. Read at every evaluation.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "featureflag/flag.h"

namespace tavix::featureflag {

// A variable's value, or nothing when it is not set.
using EnvLookupFunc = std::function<std::optional<std::string>(std::string_view)>;

// The variable-name form of a flag key: ASCII letters upper-cased, digits kept, every
// run of other characters one underscore, no underscore at either end ("a..b-c" gives
// "A_B_C").
std::string flagKeyToEnv(std::string_view key);

class EnvProvider : public Provider {
 public:
  // Without a lookup function the process environment is read.
  explicit EnvProvider(std::string prefix, EnvLookupFunc lookup = {});

  // Unset: not found. Set (trimmed): empty is off; "N%" is a rollout over the
  // subject's user id, an unreadable or out-of-range share an error decision (off);
  // 1/true/on/yes and 0/false/off/no in any case are on and off; any other text is on
  // with that text as the variant.
  std::optional<Decision> Lookup(const Context& ctx, std::string_view key) const override;
  std::string Name() const override { return "env"; }

  const std::string Prefix;

 private:
  EnvLookupFunc lookup_;
};

std::shared_ptr<const EnvProvider> NewEnvProvider(std::string prefix);

}  // namespace tavix::featureflag
