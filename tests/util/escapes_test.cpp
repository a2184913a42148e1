#include "util/escapes.h"

#include <gtest/gtest.h>

#include <string>

namespace tavix::util {
namespace {

struct Case {
  std::string in;
  std::string want;
};

class UnescapeTest : public ::testing::TestWithParam<Case> {};

TEST_P(UnescapeTest, Decodes) {
  EXPECT_EQ(UnescapeBackslashEscapes(GetParam().in), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnescapeTest,
    ::testing::Values(
        Case{"plain text", "plain text"},
        Case{"", ""},
        Case{"a\\nb", "a\nb"},
        Case{"a\\\\n", "a\\n"},        // the escaped backslash does not start a second escape
        Case{"a\\x", "a\\x"},          // unknown escape kept
        Case{"end\\", "end\\"},        // lone trailing backslash kept
        Case{"\\r\\t\\\\", "\r\t\\"},
        Case{"\\q\\n", "\\q\n"},
        Case{"\\\\\\n", "\\\n"},
        Case{"\\\n", "\\\n"},          // backslash before a real line feed stays
        Case{"caf\xc3\xa9\\n\xe2\x9c\x93", "caf\xc3\xa9\n\xe2\x9c\x93"},
        Case{"\\\xc3\xa9", "\\\xc3\xa9"}));  // unknown escape before a multi-byte character

}  // namespace
}  // namespace tavix::util
