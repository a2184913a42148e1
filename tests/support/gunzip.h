// Reading back what the code under test compressed with gzip.
#pragma once

#include <string>

namespace tavix::testsupport {

// The bytes inside a gzip stream; "" when the stream is not whole gzip.
std::string Gunzip(const std::string& data);

}  // namespace tavix::testsupport
