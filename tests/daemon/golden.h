// Golden files for texts that agents read byte for byte: a test compares its text
// with <dir>/<name>; with TAVIX_UPDATE_GOLDEN=1 in the environment it rewrites the
// file instead, so a deliberate wording change is one run plus a reviewed diff.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/fs.h"

namespace tavix::testsupport {

inline void ExpectGolden(const std::string& dir, const std::string& name, const std::string& actual) {
  const std::string path = dir + "/" + name;
  const char* update = std::getenv("TAVIX_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    Error err = WriteFileAtomic(path, actual, 0644);
    ASSERT_FALSE(err) << err.Message();
    return;
  }
  Result<std::string> want = ReadFile(path);
  ASSERT_TRUE(want) << path << ": " << want.error().Message() << " (run with TAVIX_UPDATE_GOLDEN=1 to create it)";
  EXPECT_EQ(actual, *want) << "differs from " << path;
}

}  // namespace tavix::testsupport
