// Where each agent program looks for skills in its work directory, the writer that lays
// out one directory per skill there, and the SKILL.md front matter that names a skill.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "daemon/execenv/skill_visibility.h"
#include "daemon/execenv/task_context.h"

namespace tavix::execenv {

struct sidecarManifest;

// The provider's skills directory in the work directory: "skills" inside the
// provider's base directory (".claude", ".cursor", ...), directly in the work
// directory for the OpenClaw family, and in ".agent_context" for every other key.
std::string skillsDirPath(const std::string& workDir, std::string_view provider);

// skillsDirPath, created (and recorded) with its missing parents.
Result<std::string> resolveSkillsDir(const std::string& workDir, std::string_view provider,
                                     sidecarManifest* manifest);

// One directory per skill, named by its slug made collision-free, holding SKILL.md and
// the skill's supporting files. Stops at the first failure.
Error writeSkillFiles(const std::string& skillsDir, const std::vector<SkillContextForEnv>& skills,
                      sidecarManifest* manifest);

// The SKILL.md text to write: it always starts with a front matter that names the
// skill, normally by its directory name.
std::string ensureSkillFrontmatter(std::string_view content, std::string_view dirName, std::string_view description);

// "---\nname: <name>\n[description: \"...\"\n]---\n\n" followed by the body.
std::string synthesizeFrontmatter(std::string_view body, std::string_view name, std::string_view description);

// A complete, non-blank front matter that decodes as a YAML mapping.
bool isFrontmatterValidYAML(std::string_view text);

// The names of the skills, for the writers that must not take them.
std::vector<std::string> skillNames(const std::vector<SkillContextForEnv>& skills);

}  // namespace tavix::execenv
