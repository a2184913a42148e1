// Writing to an open descriptor (fs.cpp).
#pragma once

#include <string_view>

#include "base/error.h"

namespace tavix {

// Writes all of `data` to the descriptor, retrying short and interrupted writes; the
// errno error of the first failing write.
Error WriteAll(int fd, std::string_view data);

}  // namespace tavix
