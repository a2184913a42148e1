/*
 * Derives a variable name from the flag key, reads the variable and maps its text to a decision.
 * Lookup tests the blank value first, then a trailing percent sign, then the on and off words, and
 * takes what is left as a variant. Shares go through the same inPercent as the static rules, so a
 * user id falls into the same bucket for a flag in both sources.
 */
#include "featureflag/env_provider.h"

#include <charconv>
#include <cstdint>

#include "base/env.h"
#include "base/strings.h"
#include "featureflag/static_provider.h"

namespace tavix::featureflag {
namespace {

// Plain range tests do not depend on the locale and are defined for negative char values; bytes of
// non-ASCII text count as separators.
bool isASCIIAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Go's strconv.Atoi: an optional sign and decimal digits, nothing else.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
  // std::from_chars takes a minus but no plus, so the plus is removed here; the second test keeps
  // "+-5" from passing as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // An empty text or an overflow sets ec, and "12x" stops before its end; all three are refused.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The key stays empty here; Service::Decision fills it in.
Decision envDecision(bool enabled, std::string variant, Reason reason) {
  return Decision{{}, enabled, std::move(variant), reason, "env"};
}

}  // namespace

std::string flagKeyToEnv(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  bool pendingSep = false;
  for (char c : key) {
    if (!isASCIIAlnum(c)) {
      pendingSep = true;
      continue;
    }
    // Written only once another letter or digit follows, which drops a trailing run: "-a--b-"
    // gives "A_B".
    if (pendingSep && !out.empty()) out.push_back('_');
    pendingSep = false;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

EnvProvider::EnvProvider(std::string prefix, EnvLookupFunc lookup)
    : Prefix(std::move(prefix)), lookup_(std::move(lookup)) {}

std::optional<Decision> EnvProvider::Lookup(const Context& ctx, std::string_view key) const {
  const std::string name = Prefix + flagKeyToEnv(key);
  std::optional<std::string> raw = lookup_ ? lookup_(name) : LookupEnv(name);
  if (!raw) return std::nullopt;

  const std::string value = TrimSpace(*raw);
  if (value.empty()) return envDecision(false, "off", Reason::Static);

  if (value.back() == '%') {
    // The second trim accepts "25 %"; a lone "%" leaves an empty share, which is an error.
    const std::string share = TrimSpace(std::string_view(value).substr(0, value.size() - 1));
    std::optional<std::int64_t> pct = parseDecimal(share);
    // A malformed share stops the chain: the server's or the file's value for this
    // flag must not silently take over from an override someone meant to set.
    if (!pct || *pct < 0 || *pct > 100) return envDecision(false, "off", Reason::Error);
    const bool on = inPercent(*pct, key, EvalContextFrom(ctx).UserID);
    return envDecision(on, on ? "on" : "off", Reason::Percent);
  }

  const std::string lowered = ToLower(value);
  if (lowered == "1" || lowered == "true" || lowered == "on" || lowered == "yes") {
    return envDecision(true, "on", Reason::Static);
  }
  if (lowered == "0" || lowered == "false" || lowered == "off" || lowered == "no") {
    return envDecision(false, "off", Reason::Static);
  }
  // Uses value, not lowered, so the variant keeps its case: "Blue" stays "Blue".
  return envDecision(true, value, Reason::Static);
}

std::shared_ptr<const EnvProvider> NewEnvProvider(std::string prefix) {
  return std::make_shared<const EnvProvider>(std::move(prefix));
}

}  // namespace tavix::featureflag
