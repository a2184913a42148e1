/*
 * Parses UUIDs in their written forms and checks the refusals, then generates batches of version 7
 * and version 4 ids. The generated ids are checked as text, at fixed positions in the dashed form,
 * and collected in sets to show that they differ.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace tavix {
namespace {

TEST(UUIDTest, ParsesEveryWrittenForm) {
  const std::string canonical = "0190f5e2-7b1c-7a3d-8e4f-0123456789ab";
  // The accepted lengths are 36 with dashes, 38 with an outer character on each side, 45 with the
  // urn prefix and 32 for bare digits. All must format to the same lower-case dashed text.
  for (const char* text : {
           "0190f5e2-7b1c-7a3d-8e4f-0123456789ab",
           "0190F5E2-7B1C-7A3D-8E4F-0123456789AB",
           "{0190f5e2-7b1c-7a3d-8e4f-0123456789ab}",
           "x0190f5e2-7b1c-7a3d-8e4f-0123456789aby",  // the two outer characters are not checked
           "urn:uuid:0190f5e2-7b1c-7a3d-8e4f-0123456789ab",
           "URN:UUID:0190f5e2-7b1c-7a3d-8e4f-0123456789ab",
           "0190f5e27b1c7a3d8e4f0123456789ab",
       }) {
    auto id = ParseUUID(text);
    ASSERT_TRUE(id) << text << ": " << id.error().Message();
    EXPECT_EQ(FormatUUID(*id), canonical) << text;
  }
}

TEST(UUIDTest, RefusesWhatIsNoUUID) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The first two fail on length alone. The others have an accepted length and fail on content: a
  // g or z among the hex digits, a plus where a dash belongs, or a misspelt prefix, which the
  // message quotes.
  for (const Case& c : {
           Case{"", "invalid UUID length: 0"},
           Case{"not-a-uuid", "invalid UUID length: 10"},
           Case{"0190f5e2-7b1c-7a3d-8e4f-0123456789ag", "invalid UUID format"},
           Case{"0190f5e2+7b1c-7a3d-8e4f-0123456789ab", "invalid UUID format"},
           Case{"urn:uuix:0190f5e2-7b1c-7a3d-8e4f-0123456789ab", "invalid urn prefix: \"urn:uuix:\""},
           Case{"0190f5e27b1c7a3d8e4f0123456789az", "invalid UUID format"},
       }) {
    auto id = ParseUUID(c.text);
    ASSERT_FALSE(id) << c.text;
    EXPECT_EQ(id.error().Message(), c.message) << c.text;
  }
}

TEST(UUIDTest, Version7CarriesTheTimeVersionAndVariant) {
  // The millisecond count is written as the twelve hex digits that must open each id; with the
  // dash after the eighth they fill 13 characters.
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(0x0190f5e27b1cLL));
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    // Every id gets the same time, so only the random bits can keep them apart.
    auto id = NewUUIDv7(at);
    ASSERT_TRUE(id);
    const std::string text = FormatUUID(*id);
    EXPECT_EQ(text.substr(0, 13), "0190f5e2-7b1c") << "48 bits of milliseconds";
    EXPECT_EQ(text[14], '7') << "version";
    // Position 19 opens the fourth group. Its top two bits are 10, which leaves the digits 8, 9, a
    // and b.
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << "variant: " << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u) << "the rest is random";
}

TEST(UUIDTest, Version4IsRandomThroughout) {
  std::set<std::string> seen, firstGroups;
  for (int i = 0; i < 64; ++i) {
    auto id = NewUUIDv4();
    ASSERT_TRUE(id);
    const std::string text = FormatUUID(*id);
    EXPECT_EQ(text[14], '4') << "version: " << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << "variant: " << text;
    seen.insert(text);
    // The first eight digits are where version 7 would carry its time. Requiring more than 60
    // different groups out of 64 leaves room for a chance repeat.
    firstGroups.insert(text.substr(0, 8));
  }
  EXPECT_EQ(seen.size(), 64u);
  // Ids made in the same millisecond share no time prefix.
  EXPECT_GT(firstGroups.size(), 60u);
}

}  // namespace
}  // namespace tavix
