/*
 * Parses version texts into numbers and orders them to decide whether one build may replace
 * another. Small take helpers consume a string_view from the front, and the fork parser chains
 * them to read the describe form. Release and fork versions are then brought to one five-number
 * shape and compared as tuples, most significant number first. A text that does not parse makes a
 * comparison answer false, so an unknown version never counts as newer.
 */
#include "selfupdate/version.h"

#include <charconv>
#include <tuple>

#include "base/quote.h"
#include "base/strings.h"
#include "selfupdate/manifest.h"

namespace tavix::selfupdate {
namespace {

bool isLowerHex(char c) { return IsASCIIDigit(c) || (c >= 'a' && c <= 'f'); }

// A non-empty run of ASCII digits that fits a signed 64-bit integer.
std::optional<std::int64_t> parseNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // The digit check comes first because from_chars would accept a leading minus, so "-1" stops
  // here.
  for (char c : s) {
    if (!IsASCIIDigit(c)) return std::nullopt;
  }
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Reads a run of digits at the front of s and advances past it.
std::optional<std::int64_t> takeNumber(std::string_view& s) {
  // On failure s is left as it was; a missing number and one too large for 64 bits both give
  // nothing.
  std::size_t n = 0;
  while (n < s.size() && IsASCIIDigit(s[n])) ++n;
  auto v = parseNumber(s.substr(0, n));
  if (v) s.remove_prefix(n);
  return v;
}

bool takeLiteral(std::string_view& s, std::string_view lit) {
  if (!HasPrefix(s, lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}

// Stops at the first character that is not lower-case hex, so in "ab12-3-gcd" it takes "ab12" and
// leaves "-3-gcd" for the second group.
bool takeHex(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isLowerHex(s[n])) ++n;
  if (n == 0) return false;
  s.remove_prefix(n);
  return true;
}

auto key(const forkVersion& f) {
  return std::tuple(f.Major, f.Minor, f.Patch, f.CommitCount, f.SecondCount);
}

// The version without blanks and one leading "v", for comparing manifest and target.
std::string bare(std::string_view v) {
  std::string t = TrimSpace(v);
  if (HasPrefix(t, "v")) t.erase(0, 1);
  return t;
}

}  // namespace

std::optional<releaseVersion> parseReleaseVersion(std::string_view v) {
  std::string t = TrimSpace(v);
  if (HasPrefix(t, "v")) t.erase(0, 1);
  t = TrimSpace(t);
  // A pre-release fails on its last part: "0.4.5-rc1" splits into "0", "4" and "5-rc1", which is
  // not all digits.
  auto parts = Split(t, ".");
  if (parts.size() != 3) return std::nullopt;
  releaseVersion r;
  std::int64_t* fields[] = {&r.Major, &r.Minor, &r.Patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto n = parseNumber(parts[i]);
    if (!n) return std::nullopt;
    *fields[i] = *n;
  }
  return r;
}

std::optional<forkVersion> parseForkVersion(std::string_view v) {
  std::string t = TrimSpace(v);
  if (HasSuffix(t, "-dirty")) return std::nullopt;
  // s is a view into t, so t has to outlive the parsing.
  std::string_view s = t;
  takeLiteral(s, "v");
  forkVersion f;
  auto major = takeNumber(s);
  if (!major || !takeLiteral(s, ".")) return std::nullopt;
  auto minor = takeNumber(s);
  if (!minor || !takeLiteral(s, ".")) return std::nullopt;
  auto patch = takeNumber(s);
  if (!patch || !takeLiteral(s, "-")) return std::nullopt;
  auto count = takeNumber(s);
  if (!count || !takeLiteral(s, "-g") || !takeHex(s)) return std::nullopt;
  f.Major = *major;
  f.Minor = *minor;
  f.Patch = *patch;
  f.CommitCount = *count;
  // "0.4.4-3505-g2d328212e" is used up here and keeps SecondCount 0; "0.4.4-10-gab-3-gcd" goes on
  // to set it to 3. Text after the second group refuses the whole version.
  if (!s.empty()) {
    if (!takeLiteral(s, "-")) return std::nullopt;
    auto second = takeNumber(s);
    if (!second || !takeLiteral(s, "-g") || !takeHex(s) || !s.empty()) return std::nullopt;
    f.SecondCount = *second;
  }
  return f;
}

std::optional<forkVersion> parseUpdatableComparable(std::string_view v) {
  if (auto f = parseForkVersion(v)) return f;
  if (auto r = parseReleaseVersion(v)) return forkVersion{r->Major, r->Minor, r->Patch, 0, 0};
  return std::nullopt;
}

bool IsForkVersion(std::string_view v) { return parseForkVersion(v).has_value(); }

bool IsUpdatableVersion(std::string_view v) {
  return parseReleaseVersion(v).has_value() || IsForkVersion(v);
}

bool IsNewerVersion(std::string_view latest, std::string_view current) {
  auto l = parseUpdatableComparable(latest);
  auto c = parseUpdatableComparable(current);
  if (!l || !c) return false;
  // Commit counts are left out: 0.4.4-3505-g... is not newer than 0.4.4-12-g..., while 0.4.5 is
  // newer than both.
  return std::tuple(l->Major, l->Minor, l->Patch) > std::tuple(c->Major, c->Minor, c->Patch);
}

bool IsNewerForkVersion(std::string_view latest, std::string_view current) {
  auto l = parseForkVersion(latest);
  auto c = parseForkVersion(current);
  if (!l || !c) return false;
  return key(*l) > key(*c);
}

bool IsNewerUpdatableVersion(std::string_view latest, std::string_view current) {
  if (parseReleaseVersion(latest) && parseReleaseVersion(current)) return IsNewerVersion(latest, current);
  if (IsForkVersion(latest) && IsForkVersion(current)) return IsNewerForkVersion(latest, current);
  // Reached with one release and one fork version, or an unreadable text. The release has counts
  // 0, so 0.4.4 gives (0,4,4,0,0) and ranks below (0,4,4,3505,0).
  auto l = parseUpdatableComparable(latest);
  auto c = parseUpdatableComparable(current);
  if (!l || !c) return false;
  return key(*l) > key(*c);
}

Result<bool> ShouldUpdate(std::string_view current, const UpdateManifest* manifest) {
  if (!manifest) return Fail(NewError("nil manifest"));
  return IsNewerVersion(manifest->Version, current);
}

Error validateManifestTargetVersion(std::string_view manifestVersion, std::string_view target) {
  // Compares text, not numbers: "v0.4.5" matches "0.4.5", but "0.4.05" does not, although both
  // parse to the same version.
  if (bare(manifestVersion) == bare(target)) return {};
  return Errorf("configured update manifest version {} does not match requested target {}",
                Quote(TrimSpace(manifestVersion)), Quote(TrimSpace(target)));
}

}  // namespace tavix::selfupdate
