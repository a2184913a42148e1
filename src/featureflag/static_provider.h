// Flags from fixed rules (the local rules file): deny and allow lists, percentage
// rollouts over a stable bucket of the subject, and a default.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "featureflag/flag.h"

namespace tavix::featureflag {

struct PercentRollout {
  std::int64_t Percent = 0;  // whole percent; below 1 never, 100 or more always
  std::string By;            // the subject's attribute; empty means "user_id"

  friend bool operator==(const PercentRollout&, const PercentRollout&) = default;
};

struct Rule {
  bool Default = false;
  std::string Variant;
  std::vector<std::string> Allow;
  std::string AllowBy;  // empty means "user_id"
  std::vector<std::string> Deny;
  std::string DenyBy;   // empty means "user_id"
  std::optional<PercentRollout> Percent;

  friend bool operator==(const Rule&, const Rule&) = default;
};

using RuleMap = std::map<std::string, Rule, std::less<>>;

// The bucket (0 to 99) of a subject for a flag: 32-bit FNV-1a over the key, one zero
// byte and the identifier, modulo 100. Shared with the server, so byte-exact.
std::uint32_t bucketFor(std::string_view key, std::string_view id);

// Whether the subject falls inside a rollout of `percent` percent.
bool inPercent(std::int64_t percent, std::string_view key, std::string_view subject);

// Deny, then allow, then the percentage, then the default; Source is "static".
Decision evaluateRule(std::string_view key, const Rule& rule, const EvalContext& ec);

class StaticProvider : public Provider {
 public:
  void Set(std::string key, Rule rule);
  // Replaces every rule; the provider keeps its own copy.
  void LoadRules(RuleMap rules);
  // Sorted by byte order.
  std::vector<std::string> Keys() const;

  std::optional<Decision> Lookup(const Context& ctx, std::string_view key) const override;
  std::string Name() const override { return "static"; }

 private:
  mutable std::shared_mutex mu_;
  RuleMap rules_;
};

std::shared_ptr<StaticProvider> NewStaticProvider();

}  // namespace tavix::featureflag
