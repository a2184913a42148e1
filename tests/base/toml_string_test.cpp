#include "base/toml_string.h"

#include <gtest/gtest.h>

#include <string>

namespace tavix {
namespace {

TEST(TOMLBasicStringTest, EscapesControlsAndKeepsOtherBytes) {
  EXPECT_EQ(TOMLBasicString(""), R"("")");
  EXPECT_EQ(TOMLBasicString("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(TOMLBasicString("\b\t\n\f\r"), R"("\b\t\n\f\r")");
  // The other controls and DEL in TOML's \u form; \a and \v have no short form there.
  EXPECT_EQ(TOMLBasicString(std::string("\x00\x01\a\v\x1f\x7f", 6)), R"("\u0000\u0001\u0007\u000b\u001f\u007f")");
  // UTF-8, valid or not, passes through: making it valid is the caller's choice.
  EXPECT_EQ(TOMLBasicString("é\xff'"), "\"é\xff'\"");
}

}  // namespace
}  // namespace tavix
