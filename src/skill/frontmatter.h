// What a skill document says about itself in its YAML front matter, and which file
// path is reserved for the document.
#pragma once

#include <string>
#include <string_view>

namespace tavix::skill {

struct SkillFrontmatter {
  std::string Name;
  std::string Description;

  friend bool operator==(const SkillFrontmatter&, const SkillFrontmatter&) = default;
};

// The "name" and "description" of the front matter that opens `document` (a first
// line "---", YAML, then a line beginning with "---"). Non-text values are written as
// text: integers in decimal, floats in their shortest form, booleans as true/false,
// lists and mappings as compact JSON. Both are empty when there is no readable front
// matter. Never fails.
SkillFrontmatter ParseSkillFrontmatter(std::string_view document);

// True when the cleaned path is "SKILL.md" in any letter case: a companion file with
// such a path is never written over the skill document.
bool IsReservedContentPath(std::string_view path);

}  // namespace tavix::skill
