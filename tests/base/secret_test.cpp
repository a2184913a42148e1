/*
 * Checks that two strings compare equal only when they match in both content and length, and that
 * random hex text is well formed and new on each call.
 */
#include "base/secret.h"

#include <gtest/gtest.h>

namespace tavix {
namespace {

TEST(SecretTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  EXPECT_FALSE(ConstantTimeEqual("abc", ""));
}

TEST(SecretTest, RandomHexIsFreshLowerCaseHex) {
  auto a = RandomHex(32);
  auto b = RandomHex(32);
  ASSERT_TRUE(a && b);
  // Each byte is written as two digits, so 32 bytes give 64 characters.
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace tavix
