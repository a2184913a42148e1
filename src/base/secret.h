// Small pieces for secrets: random tokens and comparisons that do not leak timing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavix {

// `nbytes` bytes from the kernel's random source, written as 2*nbytes lower-case hex
// digits. Fails only when the system has no randomness to give.
Result<std::string> RandomHex(std::size_t nbytes);

// Equality whose time depends only on the lengths, so a secret cannot be guessed byte
// by byte from response times.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tavix
