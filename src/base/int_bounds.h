// Whole numbers from outside input (JSON numbers, token counts an agent or an upstream
// reports) held at int64's bounds: a plain cast of a double out of range, or a sum past
// the type, is undefined behaviour.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace tavix {

// Toward zero, held at the type's bounds past them; NaN is 0.
inline std::int64_t TruncToInt64(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is the first double past the range; -2^63 itself still fits.
  if (value >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  if (value < -0x1p63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// An unsigned count, held at int64's largest value past it.
inline std::int64_t HoldToInt64(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return value > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(value);
}

// a + b, held at the bound it would pass.
inline std::int64_t AddHeld(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// a - b, held at the bound it would pass.
inline std::int64_t SubHeld(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace tavix
