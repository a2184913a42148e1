// Skills a user picked explicitly in a chat message, written as links of the form
// [/label](slash://skill/<id>).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavix::daemon {

struct SlashSkillRef {
  std::string Label;  // the link text after the slash, with \[ and \] unescaped
  std::string ID;

  friend bool operator==(const SlashSkillRef&, const SlashSkillRef&) = default;
};

// Every skill link of the Markdown text, once per skill id, in order of first
// appearance; a later link to the same id keeps the first label.
std::vector<SlashSkillRef> ExtractSlashSkills(std::string_view markdown);

}  // namespace tavix::daemon
