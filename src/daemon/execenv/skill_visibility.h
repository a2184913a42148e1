// What the brief needs of a skill's SKILL.md: whether the model may be offered the
// skill, and the two front-matter rules the role metadata shares with the skills
// directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "daemon/execenv/task_context.h"

namespace tavix::execenv {

// The skills, in order, whose SKILL.md does not set `disable-model-invocation`.
std::vector<SkillContextForEnv> modelVisibleSkills(const std::vector<SkillContextForEnv>& skills);
// True when the front matter sets `disable-model-invocation` to the YAML boolean true
// or to a text that reads "true" in any case once trimmed; false without a readable
// front matter.
bool skillDisablesModelInvocation(std::string_view skillMarkdown);

struct FrontmatterSplit {
  std::string Frontmatter;  // without its delimiter lines
  std::string Body;
  bool Found = false;
};
// The front matter that opens the text ("---" line, YAML, "---" line) and the body.
FrontmatterSplit frontmatterParts(std::string_view text);

// Whether the text after the opening delimiter line declares a non-empty name.
bool hasFrontmatterName(std::string_view body);
// The text as a one-line double-quoted YAML scalar.
std::string yamlEscapeInline(std::string_view text);

}  // namespace tavix::execenv
