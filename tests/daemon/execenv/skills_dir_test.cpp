/*
 * Checks how skill documents are given front matter, which directory each provider's skills go to,
 * and what lands on disk when a list of skills is written. The string tests come first because the
 * last test builds on them: writeSkillFiles output is compared with text that already carries the
 * generated name and description. That test works in a temporary home and passes a manifest along,
 * which records the created directories and files and turns a path that already exists into an
 * error.
 */
#include "daemon/execenv/skills_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/execenv/sidecar.h"
#include "daemon/execenv/tree.h"
#include "support/temp_home.h"

namespace tavix::execenv {
namespace {

using ::testing::ElementsAre;
using testing::Exists;
using testing::Skill;
using testing::Text;

// Each case passes "review" as the name. The name is looked for before the YAML is judged: a block
// without a usable name keeps its text, even a broken "x: [", and gains a name line on top. Only a
// block that has a name but does not parse is dropped and rebuilt, keeping the body after it. In
// descriptions a CRLF or LF becomes one space, ends are trimmed, and quotes and backslashes are
// escaped.
TEST(SkillFrontmatter, EnsureTable) {
  struct Case {
    std::string name, content, description, want;
  } cases[] = {
      {"no front matter", "Do the thing.\n", "Reviews code",
       "---\nname: review\ndescription: \"Reviews code\"\n---\n\nDo the thing.\n"},
      {"blank description", "Body", "   ", "---\nname: review\n---\n\nBody"},
      {"description escaped onto one line", "Body", " a \"quoted\"\r\nline\\two\nthree\r ",
       "---\nname: review\ndescription: \"a \\\"quoted\\\" line\\\\two three\"\n---\n\nBody"},
      {"valid YAML with its own name stays", "---\nname: Other Name\nx: 1\n---\nBody\n", "d",
       "---\nname: Other Name\nx: 1\n---\nBody\n"},
      {"no name line gets one", "---\ndescription: d\n---\nBody\n", "",
       "---\nname: review\ndescription: d\n---\nBody\n"},
      {"empty name gets a second line", "---\nname: \"\"\nx: [\n---\nBody\n", "",
       "---\nname: review\nname: \"\"\nx: [\n---\nBody\n"},
      {"quotes only is no name", "---\nname: ''\n---\nB", "", "---\nname: review\nname: ''\n---\nB"},
      {"name but not YAML is replaced", "---\nname: x\n  bad: [\n---\nBody after\n", "D",
       "---\nname: review\ndescription: \"D\"\n---\n\nBody after\n"},
      {"never closed, with a name", "---\nname: x\nno end", "",
       "---\nname: review\n---\n\n---\nname: x\nno end"},
      {"CRLF front matter", "---\r\nname: x\r\n---\r\nBody", "", "---\r\nname: x\r\n---\r\nBody"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ensureSkillFrontmatter(c.content, "review", c.description), c.want) << c.name;
  }
}

TEST(SkillFrontmatter, PartsAndValidity) {
  auto p = frontmatterParts("---\r\nname: x\r\n---\r\nBody");
  EXPECT_TRUE(p.Found);
  // The carriage return before the closing line's newline stays in the front matter, while the one
  // ending the closing line is not passed on to the body.
  EXPECT_EQ(p.Frontmatter, "name: x\r");
  EXPECT_EQ(p.Body, "Body");

  auto four = frontmatterParts("---\na: 1\n----\nb: 2\n---\nBody");
  EXPECT_TRUE(four.Found);
  EXPECT_EQ(four.Frontmatter, "a: 1\n----\nb: 2") << "a line of four hyphens does not close";
  EXPECT_EQ(four.Body, "Body");

  EXPECT_FALSE(frontmatterParts("---\n---\nbody").Found) << "an empty front matter is not recognised";
  // The closing line needs no newline after it; the body is then empty.
  auto end = frontmatterParts("---\na: 1\n---");
  EXPECT_TRUE(end.Found);
  EXPECT_EQ(end.Body, "");
  EXPECT_EQ(frontmatterParts("no front matter").Body, "no front matter");

  EXPECT_TRUE(isFrontmatterValidYAML("---\na: 1\n---\n"));
  EXPECT_FALSE(isFrontmatterValidYAML("---\n- a\n- b\n---\n")) << "a list is not a mapping";
  EXPECT_FALSE(isFrontmatterValidYAML("---\njust text\n---\n"));
  EXPECT_FALSE(isFrontmatterValidYAML("---\na: 1\na: 2\n---\n")) << "a key given twice";
  // A block of blanks holds no mapping, so it is invalid too.
  EXPECT_FALSE(isFrontmatterValidYAML("---\n  \n---\n"));
}

// Provider names match by exact case: "DeepSeek-TUI" has its own directory, while "deepseek-tui"
// and "Claude" fall to the same .agent_context/skills as codex.
TEST(SkillsDir, PerProvider) {
  struct Case {
    std::string provider, want;
  } cases[] = {
      {"claude", "/w/.claude/skills"},      {"copilot", "/w/.github/skills"},   {"DeepSeek-TUI", "/w/.deepseek/skills"},
      {"zcode", "/w/.agents/skills"},       {"antigravity", "/w/.agents/skills"}, {"openclaw", "/w/skills"},
      {"ziverer", "/w/skills"},             {"codex", "/w/.agent_context/skills"}, {"Claude", "/w/.agent_context/skills"},
      {"deepseek-tui", "/w/.agent_context/skills"},
  };
  for (const auto& c : cases) EXPECT_EQ(skillsDirPath("/w", c.provider), c.want) << c.provider;
}

TEST(SkillsDir, WritesOneDirectoryPerSkill) {
  testsupport::TempHome home;
  std::string dir = home.Join("w/.claude/skills");
  sidecarManifest m = newSidecarManifest(home.Join("root"));
  // Both names reduce to the directory code-review, so the second skill has to go elsewhere. The
  // entries marked "never" would replace the generated SKILL.md, in whatever letter case, or climb
  // out of the skill's directory.
  std::vector<SkillContextForEnv> skills = {
      Skill("Code Review", "Body one", "first",
            {{"SKILL.md", "never"}, {"skill.MD", "never"}, {"../escape.txt", "never"},
             {"ref/deep/notes.md", "notes"}, {"/abs.txt", "kept inside"}}),
      Skill("code-review", "---\nname: code-review\n---\nBody two"),
  };
  ASSERT_FALSE(writeSkillFiles(dir, skills, &m));
  EXPECT_EQ(Text(dir + "/code-review/SKILL.md"), "---\nname: code-review\ndescription: \"first\"\n---\n\nBody one");
  EXPECT_EQ(Text(dir + "/code-review/ref/deep/notes.md"), "notes");
  EXPECT_EQ(Text(dir + "/code-review/abs.txt"), "kept inside");
  EXPECT_FALSE(Exists(home.Join("w/.claude/escape.txt")));
  // The directory name was taken by the first skill, hence the -tavix suffix; the document keeps
  // its own valid front matter unchanged.
  EXPECT_EQ(Text(dir + "/code-review-tavix/SKILL.md"), "---\nname: code-review\n---\nBody two");
  // Parents created on the way to the skills directory are recorded as well, not just the skill's
  // own directory.
  EXPECT_THAT(m.Dirs, ::testing::Contains(home.Join("w")));
  EXPECT_THAT(m.Files, ::testing::Contains(dir + "/code-review/SKILL.md"));

  // With a manifest, a file list naming one path twice fails at the second.
  std::vector<SkillContextForEnv> dup = {Skill("dup", "", "", {{"a.txt", "1"}, {"a.txt", "2"}})};
  Error err = writeSkillFiles(dir, dup, &m);
  EXPECT_TRUE(Is(err, errPathPreExists)) << err.Message();

  // Names are trimmed, and those left blank are dropped.
  EXPECT_THAT(skillNames({Skill(" a ", ""), Skill("  ", ""), Skill("b", "")}), ElementsAre("a", "b"));
}

}  // namespace
}  // namespace tavix::execenv
