/*
 * Checks how a skill document's leading YAML block is turned into a name and a description, and
 * which paths count as the skill document itself. Parsing has no error result: a block that cannot
 * be read gives the same empty value as a document without one, so the tests compare whole
 * SkillFrontmatter values.
 */
#include "skill/frontmatter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavix::skill {
namespace {

struct Case {
  std::string doc;
  std::string name;
  std::string description;
};

TEST(ParseSkillFrontmatterTest, Table) {
  // An unquoted scalar is resolved first and then written as text, so 007 gives 7 while "007" in
  // quotes stays as it is. 18446744073709551615 is the largest unsigned 64-bit number;
  // 99999999999999999999 is beyond it and becomes the float 1e+20. Lists and mappings turn into
  // JSON with sorted keys and with <, > and & escaped.
  for (const Case& c : std::vector<Case>{
           {"---\nname: demo\ndescription: does things\n---\n# Body\n", "demo", "does things"},
           {"---\r\nname: demo\r\ndescription: crlf\r\n---\r\nbody", "demo", "crlf"},
           {"---\nname: only-name\n---\n", "only-name", ""},
           {"---\nname: a\n----\n", "a", ""},  // any line that begins with --- closes it
           {"---\nname: x\n---\nname: later\n---\n", "x", ""},  // shortest block
           // Values that are not text.
           {"---\nname: 42\n---", "42", ""},
           {"---\nname: '42'\n---", "42", ""},
           {"---\nname: -7\n---", "-7", ""},
           {"---\nname: 007\n---", "7", ""},  // leading zero: octal
           {"---\nname: 0x1F\n---", "31", ""},
           {"---\nname: 1_000\n---", "1000", ""},
           {"---\nname: 18446744073709551615\n---", "18446744073709551615", ""},
           {"---\nname: 1.50\n---", "1.5", ""},
           {"---\nname: 1e21\n---", "1e+21", ""},
           {"---\nname: 99999999999999999999\n---", "1e+20", ""},
           {"---\nname: .5\n---", "0.5", ""},
           {"---\nname: true\n---", "true", ""},
           {"---\nname: FALSE\n---", "false", ""},
           {"---\nname: yes\n---", "yes", ""},  // YAML 1.2: no yes/no booleans
           {"---\nname: ~\ndescription:\n---", "", ""},
           {"---\nname: \"007\"\n---", "007", ""},
           {"---\ndescription: [b, a, 1]\n---", "", R"(["b","a",1])"},
           {"---\ndescription: {z: 1, a: x}\n---", "", R"({"a":"x","z":1})"},
           {"---\ndescription: ['<a&b>']\n---", "", R"(["\u003ca\u0026b\u003e"])"},
           {"---\ndescription: [.nan]\n---", "", ""},   // no JSON form
           {"---\ndescription: {1: x}\n---", "", ""},   // key that is not text
           {"---\ndescription: |\n  line one\n  line two\n---", "", "line one\nline two\n"},
           {"---\n1: one\nname: n\n---", "n", ""},
       }) {
    SkillFrontmatter got = ParseSkillFrontmatter(c.doc);
    EXPECT_EQ(got, (SkillFrontmatter{c.name, c.description})) << c.doc;
  }
}

TEST(ParseSkillFrontmatterTest, UnreadableFrontMatterGivesEmptyResults) {
  // One fault empties the whole result: with name given twice, not even the first value is kept.
  for (const char* doc : {
           "",
           "name: x\n",                      // no front matter
           "# ---\n",                        // does not start with it
           "--- \nname: x\n---\n",           // blank after the opening dashes
           "---\nname: x\n",                 // never closed
           "---\n---\n",                     // no line inside
           "---\n\n---\n",                   // empty mapping
           "---\nname: [unclosed\n---\n",    // not YAML
           "---\n- a\n- b\n---\n",           // not a mapping
           "---\njust text\n---\n",          // not a mapping
           "---\nname: a\nname: b\n---\n",   // a key given twice
           "---\nname: !!int abc\n---\n",    // a tag that does not fit
       }) {
    EXPECT_EQ(ParseSkillFrontmatter(doc), SkillFrontmatter{}) << doc;
  }
}

// Each level lists the one below ten times. a0 holds 10 strings, a1 stands for 100, and a8 for
// 1,000,000,000, from a document of a few hundred bytes. The valid name is lost with the rest when
// the block is refused.
TEST(ParseSkillFrontmatterTest, ExpandingAliasesIsRefusedQuickly) {
  std::string doc = "---\nname: n\na0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    doc += fmt::format("a{0}: &a{0} [*a{1}", i, i - 1);
    // Starts at 1 because the opening of the list already wrote the first of the ten aliases.
    for (int k = 1; k < 10; ++k) doc += fmt::format(", *a{}", i - 1);
    doc += "]\n";
  }
  doc += "---\n";
  EXPECT_EQ(ParseSkillFrontmatter(doc), SkillFrontmatter{});
}

TEST(IsReservedContentPathTest, CleanedPathEqualsTheDocumentIgnoringCase) {
  // Cleaning resolves "a/.." and drops the trailing slash before the comparison. The whole path
  // has to match, so the same file name in a subfolder is not reserved.
  for (const char* p : {"SKILL.md", "skill.md", "./Skill.MD", "a/../SKILL.md", "SKILL.md/"}) {
    EXPECT_TRUE(IsReservedContentPath(p)) << p;
  }
  for (const char* p : {"", "sub/SKILL.md", "SKILL.md.bak", "SKILL", "SKILL.txt"}) {
    EXPECT_FALSE(IsReservedContentPath(p)) << p;
  }
}

}  // namespace
}  // namespace tavix::skill
