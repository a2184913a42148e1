/*
 * Finds skill links in Markdown with one regular expression, walking the text from left to right
 * and keeping the first link of each id.
 */
#include "daemon/prompts/slash_skill.h"

#include <re2/re2.h>

#include <set>

#include "base/strings.h"

namespace tavix::daemon {

namespace {

const RE2& slashSkillRe() {
  static const RE2 re(R"(\[/((?:[^\]\\]|\\.)+)\]\(slash://skill/([^)]+)\))");
  return re;
}

}  // namespace

std::vector<SlashSkillRef> ExtractSlashSkills(std::string_view markdown) {
  std::vector<SlashSkillRef> out;
  std::set<std::string> seen;
  re2::StringPiece input(markdown.data(), markdown.size());
  std::string label, id;
  while (RE2::FindAndConsume(&input, slashSkillRe(), &label, &id)) {
    if (!seen.insert(id).second) continue;
    label = ReplaceAll(label, "\\[", "[");
    label = ReplaceAll(label, "\\]", "]");
    out.push_back({label, id});
  }
  return out;
}

}  // namespace tavix::daemon
