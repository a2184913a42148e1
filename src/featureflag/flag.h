// The vocabulary of feature flags: what one evaluation decides, who it is decided for,
// and the interface every source of flags implements.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace tavix::featureflag {

// Why a decision came out as it did.
enum class Reason {
  Static,   // a fixed value or rule
  Percent,  // a percentage rollout
  Error,    // the provider knew the flag but could not read its value
  Default,  // no provider knew the flag
};

// "static", "percent", "error" or "default".
std::string_view ReasonText(Reason reason);

struct Decision {
  std::string Key;      // the key as asked
  bool Enabled = false;
  std::string Variant;  // "on"/"off", or a provider-specific text
  featureflag::Reason Reason = featureflag::Reason::Default;
  std::string Source;   // "env", "static", "server_snapshot" or "default"

  friend bool operator==(const Decision&, const Decision&) = default;
};

// The subject of an evaluation, carried in the request context.
struct EvalContext {
  std::string UserID;
  std::string WorkspaceID;
  std::map<std::string, std::string, std::less<>> Attributes;

  // "user_id" and "workspace_id" name the fields, any other name an attribute; an
  // empty value counts as absent.
  std::optional<std::string> Lookup(std::string_view name) const;
};

Context WithEvalContext(const Context& parent, EvalContext ec);
// The context's subject, or an empty one when it carries none.
EvalContext EvalContextFrom(const Context& ctx);

// A source of flags. Implementations are safe for concurrent use.
class Provider {
 public:
  virtual ~Provider() = default;
  // The decision for `key`, or nothing when this source does not know the flag.
  virtual std::optional<Decision> Lookup(const Context& ctx, std::string_view key) const = 0;
  virtual std::string Name() const = 0;
};

}  // namespace tavix::featureflag
