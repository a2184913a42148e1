#include "agent/version.h"

#include <re2/re2.h>

#include <charconv>

#include "agent/diagnostics.h"
#include "agent/kinds.h"
#include "agent/patterns.h"
#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"

namespace tavix::agent {

namespace {

// A version line is short; a program that prints more than this on "--version" is
// not worth reading further.
constexpr size_t kVersionOutputLimit = 64 * 1024;

bool parseDecimal(std::string_view digits, long long& out) {
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return ec == std::errc() && end == digits.data() + digits.size();
}

}  // namespace

const std::map<std::string, std::string, std::less<>>& MinVersions() {
  static const std::map<std::string, std::string, std::less<>> table = [] {
    std::map<std::string, std::string, std::less<>> minimums;
    for (const agentKind& row : agentKinds()) {
      if (!row.minVersion.empty()) minimums.emplace(row.name, row.minVersion);
    }
    return minimums;
  }();
  return table;
}

tavix::Result<std::string> detectCLIVersion(const Context& ctx, const std::string& path, const std::vector<std::string>& env,
                                     const VersionProbeLimits& limits) {
  ProcessSpec spec;
  spec.program = path;
  spec.args = {"--version"};
  spec.env = env;
  spec.timeout = limits.timeout;
  // A program that ran out of time is killed outright: nothing it could still say
  // would be used.
  spec.killGrace = Duration::zero();
  spec.outputLimit = kVersionOutputLimit;
  auto result = RunProcess(ctx, spec);
  if (!result) {
    Error cause = result.error();
    // A stopped run says "<program>: context deadline exceeded"; the path is already
    // in the message, so only the cause is kept.
    if (const auto* stopped = As<ProcessError>(cause)) cause = stopped->Unwrap();
    return Fail(Wrapf(cause, "detect version for {}", path));
  }
  if (!result->Success()) {
    return Fail(Wrapf(exitErrorFor(ExitStatus{result->exitCode, result->termSignal, false}), "detect version for {}",
                      path));
  }
  // Some programs (pi among them) print their version on standard error alone.
  if (!versionLineIn(result->out)) {
    if (auto fromErr = versionLineIn(result->err)) return *fromErr;
  }
  return extractVersionLine(result->out);
}

std::optional<std::string> versionLineIn(std::string_view output) {
  for (const std::string& line : Split(output, "\n")) {
    std::string trimmed = TrimSpace(line);
    if (!trimmed.empty() && RE2::PartialMatch(trimmed, versionRe())) return trimmed;
  }
  return std::nullopt;
}

std::string extractVersionLine(std::string_view output) {
  if (auto line = versionLineIn(output)) return *line;
  return TrimSpace(output);
}

tavix::Result<Semver> parseSemver(std::string_view text) {
  std::string major, minor, patch;
  Semver v;
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), versionRe(), &major, &minor, &patch) || !parseDecimal(major, v.major) ||
      !parseDecimal(minor, v.minor) || !parseDecimal(patch, v.patch)) {
    return Fail(Errorf("cannot parse version {}", Quote(text)));
  }
  return v;
}

Error CheckMinVersion(std::string_view kind, std::string_view detected) {
  auto row = MinVersions().find(kind);
  if (row == MinVersions().end()) return {};
  const std::string& minimum = row->second;
  auto min = parseSemver(minimum);
  if (!min) return WithCause(fmt::format("invalid minimum version {} for {}: {}", Quote(minimum), kind,
                                         min.error().Message()),
                             min.error());
  auto got = parseSemver(detected);
  if (!got) return WithCause(fmt::format("cannot parse detected {} version {}: {}", kind, Quote(detected),
                                         got.error().Message()),
                             got.error());
  if (*got < *min) {
    return Errorf("{} version {} is below minimum required {} \u2014 please upgrade", kind, detected, minimum);
  }
  return {};
}

namespace {

// "major[.minor[.patch]]" of digits only; the third part keeps any further dots, so
// a fourth part makes it fail.
bool parsePlainVersion(std::string_view text, Semver& out) {
  std::string trimmed = TrimSpace(text);
  std::vector<std::string> parts = SplitN(trimmed, ".", 3);
  long long* fields[] = {&out.major, &out.minor, &out.patch};
  out = Semver{};
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part.empty()) {
      if (i == 0) return false;
      continue;  // an empty later part reads as 0
    }
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    if (!parseDecimal(part, *fields[i])) return false;
  }
  return true;
}

}  // namespace

bool versionLessThan(std::string_view a, std::string_view b) {
  Semver va, vb;
  if (!parsePlainVersion(a, va) || !parsePlainVersion(b, vb)) return false;
  return va < vb;
}

std::string versionDetectionSkipReason(const Error& lastErr) {
  return "version detection failed: " + lastErr.Message();
}

}  // namespace tavix::agent
