/*
 * Splits a SKILL.md into front matter and body and reads the few settings the daemon needs from
 * it. modelVisibleSkills filters through skillDisablesModelInvocation, which parses the block
 * frontmatterParts finds, while hasFrontmatterName scans plain lines and so also works on YAML
 * that does not parse.
 */
#include "daemon/execenv/skill_visibility.h"

#include <yaml-cpp/yaml.h>

#include "base/strings.h"

namespace tavix::execenv {

FrontmatterSplit frontmatterParts(std::string_view text) {
  std::size_t open = 0;
  if (text.starts_with("---\n")) {
    open = 4;
  } else if (text.starts_with("---\r\n")) {
    open = 5;
  } else {
    return {"", std::string(text), false};
  }
  std::string_view rest = text.substr(open);
  std::size_t from = 0;
  while (true) {
    // The closing delimiter must be a whole line: in "name: x\n---\nbody" the match at 7 leaves
    // the tail "\nbody" and closes the block, while "\n---x" is passed over and the search goes on
    // behind it.
    std::size_t i = rest.find("\n---", from);
    if (i == std::string_view::npos) return {"", std::string(text), false};
    std::string_view tail = rest.substr(i + 4);
    if (tail.empty() || tail == "\r") return {std::string(rest.substr(0, i)), "", true};
    if (tail.front() == '\n') return {std::string(rest.substr(0, i)), std::string(tail.substr(1)), true};
    if (tail.starts_with("\r\n")) return {std::string(rest.substr(0, i)), std::string(tail.substr(2)), true};
    from = i + 4;
  }
}

bool skillDisablesModelInvocation(std::string_view skillMarkdown) {
  FrontmatterSplit parts = frontmatterParts(skillMarkdown);
  if (!parts.Found || TrimSpace(parts.Frontmatter).empty()) return false;
  try {
    YAML::Node root = YAML::Load(parts.Frontmatter);
    if (!root.IsMap()) return false;
    YAML::Node v = root["disable-model-invocation"];
    // A missing key, a list or a mapping leaves the skill visible.
    if (!v || !v.IsScalar()) return false;
    const std::string& tag = v.Tag();
    // A plain scalar is the boolean true only as true/True/TRUE, which the
    // case-insensitive text rule covers too; any other explicit type is not text.
    if (tag != "?" && tag != "!" && tag != "tag:yaml.org,2002:str" && tag != "tag:yaml.org,2002:bool") return false;
    return EqualFold(TrimSpace(v.Scalar()), "true");
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<SkillContextForEnv> modelVisibleSkills(const std::vector<SkillContextForEnv>& skills) {
  std::vector<SkillContextForEnv> out;
  for (const auto& s : skills) {
    if (!skillDisablesModelInvocation(s.Content)) out.push_back(s);
  }
  return out;
}

bool hasFrontmatterName(std::string_view body) {
  if (std::size_t cut = body.find("\n---"); cut != std::string_view::npos) body = body.substr(0, cut);
  for (const std::string& raw : Split(body, "\n")) {
    std::string line = TrimSpace(raw);
    if (!line.starts_with("name:")) continue;
    if (!Trim(TrimSpace(std::string_view(line).substr(5)), "\"'").empty()) return true;
  }
  return false;
}

std::string yamlEscapeInline(std::string_view text) {
  std::string s = ReplaceAll(text, "\r\n", " ");
  s = ReplaceAll(s, "\n", " ");
  s = ReplaceAll(s, "\r", " ");
  // Backslashes are doubled before quotes are escaped; the other order would double the backslash
  // that each escaped quote has just gained.
  s = ReplaceAll(s, "\\", "\\\\");
  s = ReplaceAll(s, "\"", "\\\"");
  return "\"" + s + "\"";
}

}  // namespace tavix::execenv
