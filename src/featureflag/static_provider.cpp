/*
 * Evaluates flag rules held in memory. Lookup copies one rule out under a shared lock and passes
 * it, with the context's subject, to evaluateRule, which touches no shared state. Rollouts compare
 * a hash of flag key and subject with the share, so a subject keeps its bucket, and raising the
 * share adds subjects without dropping those already in.
 */
#include "featureflag/static_provider.h"

#include <algorithm>
#include <mutex>

namespace tavix::featureflag {
namespace {

constexpr std::uint32_t kFNVOffsetBasis = 2166136261u;
constexpr std::uint32_t kFNVPrime = 16777619u;

std::uint32_t fnvAdd(std::uint32_t h, std::string_view bytes) {
  for (char c : bytes) {
    // Without the cast, a signed char above 0x7F would extend its sign into the upper bits and
    // change the hash.
    h ^= static_cast<unsigned char>(c);
    h *= kFNVPrime;  // unsigned arithmetic wraps modulo 2^32
  }
  return h;
}

std::string_view attributeOrUserID(const std::string& by) {
  return by.empty() ? std::string_view("user_id") : std::string_view(by);
}

bool listed(const std::vector<std::string>& list, const std::string& attr, const EvalContext& ec) {
  if (list.empty()) return false;
  // An absent or empty attribute matches neither list, so a deny list does not stop a subject that
  // lacks it.
  std::optional<std::string> subject = ec.Lookup(attributeOrUserID(attr));
  return subject && std::find(list.begin(), list.end(), *subject) != list.end();
}

std::string variantOrOn(const Rule& rule) { return rule.Variant.empty() ? std::string("on") : rule.Variant; }

}  // namespace

std::uint32_t bucketFor(std::string_view key, std::string_view id) {
  std::uint32_t h = fnvAdd(kFNVOffsetBasis, key);
  // The length is given because a view built from "\0" alone would be empty. The zero byte keeps
  // the pairs "ab", "c" and "a", "bc" from hashing the same text.
  h = fnvAdd(h, std::string_view("\0", 1));
  h = fnvAdd(h, id);
  return h % 100;
}

bool inPercent(std::int64_t percent, std::string_view key, std::string_view subject) {
  if (percent <= 0) return false;
  if (percent >= 100) return true;
  // The share is 1 to 99 here, so the cast loses nothing; 25 admits buckets 0 to 24.
  return bucketFor(key, subject) < static_cast<std::uint32_t>(percent);
}

Decision evaluateRule(std::string_view key, const Rule& rule, const EvalContext& ec) {
  Decision d{std::string(key), false, "off", Reason::Static, "static"};
  if (listed(rule.Deny, rule.DenyBy, ec)) return d;
  if (listed(rule.Allow, rule.AllowBy, ec)) {
    d.Enabled = true;
    d.Variant = variantOrOn(rule);
    return d;
  }
  if (rule.Percent) {
    // Subjects without the attribute all hash as empty text, so for one flag they are all in or
    // all out.
    const std::string subject = ec.Lookup(attributeOrUserID(rule.Percent->By)).value_or("");
    d.Enabled = inPercent(rule.Percent->Percent, key, subject);
    d.Reason = Reason::Percent;
  } else {
    d.Enabled = rule.Default;
  }
  if (d.Enabled) d.Variant = variantOrOn(rule);
  return d;
}

void StaticProvider::Set(std::string key, Rule rule) {
  std::unique_lock lock(mu_);
  rules_.insert_or_assign(std::move(key), std::move(rule));
}

void StaticProvider::LoadRules(RuleMap rules) {
  std::unique_lock lock(mu_);
  // The old rules end up in the parameter, which is destroyed after the lock is released.
  rules_.swap(rules);
}

std::vector<std::string> StaticProvider::Keys() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> keys;
  keys.reserve(rules_.size());
  for (const auto& [k, _] : rules_) keys.push_back(k);  // std::map keeps byte order
  return keys;
}

std::optional<Decision> StaticProvider::Lookup(const Context& ctx, std::string_view key) const {
  Rule rule;
  {
    std::shared_lock lock(mu_);
    auto it = rules_.find(key);
    if (it == rules_.end()) return std::nullopt;
    // A copy, because Set or LoadRules may replace the stored rule once the lock is gone.
    rule = it->second;
  }
  return evaluateRule(key, rule, EvalContextFrom(ctx));
}

std::shared_ptr<StaticProvider> NewStaticProvider() { return std::make_shared<StaticProvider>(); }

}  // namespace tavix::featureflag
