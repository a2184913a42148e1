/*
 * Splits an agent's instructions into a frontmatter block and the text around it.
 * normalizeRoleMetadata first asks extractRoleFrontmatter for a block that carries a name and,
 * when none is found, builds one from the task's agent name and description.
 */
#include "base/strings.h"
#include "daemon/execenv/brief_sections.h"
#include "daemon/execenv/skill_visibility.h"

namespace tavix::execenv {

// An opening fence counts at the start of a line and with a line break right behind it. In
// "---\nname: a\n---\nHi" open is 0, the body starts at 4, close is 11 and end is 16, which leaves
// "Hi" as the rest.
RoleFrontmatter extractRoleFrontmatter(std::string_view text) {
  std::size_t cursor = 0;
  while (true) {
    std::size_t open = text.find("---", cursor);
    if (open == std::string_view::npos) break;
    cursor = open + 3;
    if (open > 0 && text[open - 1] != '\n' && text[open - 1] != '\r') continue;
    std::size_t bodyStart;
    if (cursor < text.size() && text[cursor] == '\n') {
      bodyStart = cursor + 1;
    } else if (cursor + 1 < text.size() && text[cursor] == '\r' && text[cursor + 1] == '\n') {
      bodyStart = cursor + 2;
    } else {
      continue;
    }
    std::size_t close = text.find("\n---", bodyStart);
    if (close == std::string_view::npos) break;
    std::size_t end = close + 4;
    if (end < text.size() && text[end] == '\n') {
      ++end;
    } else if (end < text.size() && text[end] == '\r') {
      ++end;
      if (end < text.size() && text[end] == '\n') ++end;
    }
    if (!hasFrontmatterName(text.substr(bodyStart, close + 1 - bodyStart))) {
      // Skips past the closing fence, which would otherwise be read as the next opening.
      cursor = end;
      continue;
    }
    std::string rest(text.substr(0, open));
    rest.append(text.substr(end));
    return {std::string(text.substr(open, end - open)), std::move(rest), true};
  }
  return {"", std::string(text), false};
}

roleMetadataNormalization normalizeRoleMetadata(const TaskContextForEnv& task) {
  RoleFrontmatter found = extractRoleFrontmatter(task.AgentInstructions);
  if (found.Found) {
    return {TrimRight(found.Frontmatter, " \t\r\n"), TrimLeft(found.Rest, " \t\r\n")};
  }
  std::string name = TrimSpace(task.AgentName);
  // Without a name nothing is synthesised, even if a description is set.
  if (name.empty()) return {"", task.AgentInstructions};
  std::string fm = "---\nname: " + yamlEscapeInline(name) + "\n";
  if (std::string desc = TrimSpace(task.AgentDescription); !desc.empty()) {
    fm += "description: " + yamlEscapeInline(desc) + "\n";
  }
  fm += "---";
  return {std::move(fm), task.AgentInstructions};
}

}  // namespace tavix::execenv
