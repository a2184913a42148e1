// The token counts of one model's work, the one record every side keeps them in: what
// an agent's run reports per model, what a local run's plugin reports and sends, and
// what a shared upstream's answer used. The counts are outside input (an agent's
// stream, a transcript, an upstream's answer), so sums hold at int64's bounds.
#pragma once

#include <cstdint>

#include "base/int_bounds.h"

namespace tavix {

struct TokenUsage {
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::int64_t CacheReadTokens = 0;
  std::int64_t CacheWriteTokens = 0;

  // Field by field.
  void Add(const TokenUsage& other) {
    InputTokens = AddHeld(InputTokens, other.InputTokens);
    OutputTokens = AddHeld(OutputTokens, other.OutputTokens);
    CacheReadTokens = AddHeld(CacheReadTokens, other.CacheReadTokens);
    CacheWriteTokens = AddHeld(CacheWriteTokens, other.CacheWriteTokens);
  }
  // Every count added up.
  std::int64_t Total() const {
    return AddHeld(AddHeld(AddHeld(InputTokens, OutputTokens), CacheReadTokens), CacheWriteTokens);
  }
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

}  // namespace tavix
