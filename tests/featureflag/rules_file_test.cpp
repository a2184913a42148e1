#include "featureflag/rules_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "support/temp_home.h"

// Rules are written with designated initializers that name only the fields a case
// sets; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tavix::featureflag {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

TEST(ParseRulesYAMLTest, BlankTextGivesNoRules) {
  for (const char* text : {"", " \n\t\n", "# only a comment\n"}) {
    auto rules = parseRulesYAML(text);
    ASSERT_TRUE(rules) << rules.error().Message();
    EXPECT_TRUE(rules->empty());
  }
}

TEST(ParseRulesYAMLTest, ReadsEveryRuleKey) {
  auto rules = parseRulesYAML(R"(
runtime_brief_slim:
  default: false
  percent:
    percent: 25
    by: workspace_id
full:
  default: true
  variant: blue
  allow: [u1, "u2", 3]
  allow_by: team
  deny:
    - u9
  deny_by: workspace_id
  comment: keys the format does not know are ignored
wide:
  percent: {percent: 150}
bare:
)");
  ASSERT_TRUE(rules) << rules.error().Message();
  EXPECT_EQ(rules->size(), 4u);
  EXPECT_EQ(rules->at("runtime_brief_slim"), (Rule{.Percent = PercentRollout{25, "workspace_id"}}));
  EXPECT_EQ(rules->at("full"), (Rule{.Default = true,
                                     .Variant = "blue",
                                     .Allow = {"u1", "u2", "3"},
                                     .AllowBy = "team",
                                     .Deny = {"u9"},
                                     .DenyBy = "workspace_id"}));
  // Values are taken unchecked.
  EXPECT_EQ(rules->at("wide"), (Rule{.Percent = PercentRollout{150, ""}}));
  EXPECT_EQ(rules->at("bare"), Rule{});
}

TEST(ParseRulesYAMLTest, MalformedDocumentsAreParseErrors) {
  const char* cases[] = {
      "flag: [1, 2\n",                        // broken syntax
      "- a\n- b\n",                           // not a mapping
      "flag: on\n",                           // a rule must be a mapping
      "flag:\n  default: maybe\n",            // not a boolean
      "flag:\n  default: \"true\"\n",         // quoted text is no boolean
      "flag:\n  allow: u1\n",                 // not a list
      "flag:\n  percent: {percent: ten}\n",   // not an integer
      "flag:\n  percent: 25\n",               // percent is a mapping
      "flag:\n  variant: {a: 1}\n",           // not a text
      "flag: {}\nflag: {default: true}\n",    // the same flag twice
  };
  for (const char* text : cases) {
    auto rules = parseRulesYAML(text);
    ASSERT_FALSE(rules) << text;
    EXPECT_THAT(rules.error().Message(), StartsWith("featureflag: parse: ")) << text;
  }
}

TEST(RulesFileTest, LoadsAFileAndReportsReadErrors) {
  testsupport::TempHome dir;
  const std::string path = dir.Join("flags.yaml");
  ASSERT_FALSE(WriteFileAtomic(path, "a:\n  default: true\n", 0600));
  auto rules = LoadRulesFromYAMLFile(path);
  ASSERT_TRUE(rules) << rules.error().Message();
  EXPECT_EQ(rules->at("a"), Rule{.Default = true});

  const std::string missing = dir.Join("missing.yaml");
  auto err = LoadRulesFromYAMLFile(missing);
  ASSERT_FALSE(err);
  EXPECT_THAT(err.error().Message(), StartsWith("featureflag: read " + missing + ": "));
  EXPECT_THAT(err.error().Message(), HasSubstr("no such file or directory"));
  EXPECT_TRUE(Is(err.error(), ErrNotExist));
}

}  // namespace
}  // namespace tavix::featureflag
