// UUIDs: reading the textual forms users and servers write, and making the
// time-ordered kind (version 7) that new identifiers use, and the random kind
// (version 4).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavix {

using UUID = std::array<std::uint8_t, 16>;

// Accepted forms: "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (hexadecimal digits in either
// case); the same with one extra character at each end ("{...}", the two characters
// are not checked); the same after "urn:uuid:" in any case; and 32 hexadecimal digits
// without hyphens. Failures: "invalid UUID length: N", "invalid urn prefix: \"...\"",
// "invalid UUID format".
Result<UUID> ParseUUID(std::string_view text);

// The canonical lower-case 36-character form with hyphens.
std::string FormatUUID(const UUID& id);

// A version 7 UUID: the milliseconds since the Unix epoch of `now` in the first 48
// bits, then the version, 12 random bits, the RFC 4122 variant and 62 random bits.
// Fails only when the system has no randomness to give ("generate random bytes: ...").
Result<UUID> NewUUIDv7(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// A version 4 UUID: 122 random bits with the version and the RFC 4122 variant, for an
// identifier that must not tell when it was made. Fails as NewUUIDv7 does.
Result<UUID> NewUUIDv4();

}  // namespace tavix
