// Durations in Go's text form: "300ms", "1.5s", "1h30m", "-2h" parse; the canonical
// form ("0s", "1.5s", "1m30s", "2h0m0s") is what messages show.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavix {

using Duration = std::chrono::nanoseconds;

enum class DurationSyntax {
  Go,        // units ns, us, µs (U+00B5 or U+03BC), ms, s, m, h
  WithDays,  // the same plus d, 24 hours
};

// An optional sign, then one or more decimal numbers (each may have a fraction) each
// followed by a unit, as in "1h30m" or "-1.5s"; "0" alone is zero. Errors carry Go's
// texts: `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "y" in duration "1y"`; a value beyond the signed 64-bit range of
// nanoseconds is an invalid duration. Non-ASCII bytes in the quoted text are written
// as \xXX, as Go does. A day is a fixed 24 hours, parsed like any other unit, so the
// error texts always quote the input as given.
Result<Duration> ParseDuration(std::string_view text, DurationSyntax syntax = DurationSyntax::Go);

// Go's Duration.String: "0s"; below one second in the largest of ns, µs and ms that
// keeps the value at least one ("1.5ms", "1µs"); otherwise hours, minutes and seconds
// with the fraction of the seconds ("1m30s", "2h0m0s", "1.5s"); a leading "-" for a
// negative duration.
std::string FormatDuration(Duration d);

}  // namespace tavix
