// Typed readers of the daemon's settings in environment variables. Values are read
// from an injected environment; surrounding white space never counts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/env.h"
#include "base/error.h"

namespace tavix::daemon {

// The trimmed value, or `fallback` when that is empty.
std::string envOrDefault(const Env& env, std::string_view key, std::string_view fallback);

// Go's duration syntax plus a day unit: every decimal number directly followed by "d"
// is first rewritten as that number times 24 with "h" ("1.5d" reads as "36h", "2d12h"
// as "48h12h"), so error texts quote the rewritten text. A number too large for a
// 64-bit float fails with `strconv.ParseFloat: parsing "...": value out of range`.
Result<Duration> parseFlexDuration(std::string_view text);

// `fallback` when blank; else parseFlexDuration, failing with
// `<key>: invalid duration "<value>": <cause>`.
Result<Duration> durationFromEnv(const Env& env, std::string_view key, Duration fallback);

// `fallback` when blank; else a decimal integer with an optional sign, failing with
// `<key>: invalid integer "<value>": strconv.Atoi: parsing "<value>": invalid syntax`
// (or "value out of range").
Result<std::int64_t> intFromEnv(const Env& env, std::string_view key, std::int64_t fallback);

// "1", "on", "yes", "true" are true and "0", "no", "off", "false" false, in any case
// and with white space around them; anything else, blank included, is `fallback`.
bool boolFromEnv(const Env& env, std::string_view key, bool fallback);

// The value split into words as a shell splits them (quotes and backslashes honoured,
// nothing expanded); none when blank. Failure: "invalid <name>: <cause>".
Result<std::vector<std::string>> shellArgsFromEnv(const Env& env, std::string_view name);

// A copy of `defaults` when blank; else the comma-separated names, trimmed, without
// empty ones and without any that hold "/" or "\" (these are names, never paths).
std::vector<std::string> patternsFromEnv(const Env& env, std::string_view name,
                                         const std::vector<std::string>& defaults);

}  // namespace tavix::daemon
