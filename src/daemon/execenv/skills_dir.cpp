/*
 * Lays out skills on disk for an agent program, one directory per skill, and makes sure each
 * SKILL.md opens with a front matter. writeSkillFiles takes a directory name for the skill, has
 * ensureSkillFrontmatter settle the text under that name, then writes the supporting files beside
 * it. Directories and files go through the record functions with the caller's manifest.
 */
#include "daemon/execenv/skills_dir.h"

#include <yaml-cpp/yaml.h>

#include <set>

#include "agent/kinds.h"
#include "base/fs.h"
#include "base/quote.h"
#include "base/strings.h"
#include "daemon/execenv/sidecar.h"
#include "skill/frontmatter.h"
#include "skillbundle/manifest.h"

namespace tavix::execenv {

namespace {

// The front matter as a YAML mapping with scalar keys given once, or nothing. The
// reader's own exceptions never leave this function.
std::optional<YAML::Node> frontmatterMapping(std::string_view text) {
  FrontmatterSplit parts = frontmatterParts(text);
  if (!parts.Found || TrimSpace(parts.Frontmatter).empty()) return std::nullopt;
  try {
    YAML::Node root = YAML::Load(parts.Frontmatter);
    if (!root.IsMap()) return std::nullopt;
    std::set<std::string> seen;
    for (const auto& kv : root) {
      if (!kv.first.IsScalar() && !kv.first.IsNull()) return std::nullopt;
      // A repeated key makes the whole mapping invalid; a null key counts as the empty string, so
      // the two collide.
      if (!seen.insert(kv.first.IsNull() ? std::string() : kv.first.Scalar()).second) return std::nullopt;
    }
    return root;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string skillsDirPath(const std::string& workDir, std::string_view provider) {
  const agent::agentKind* row = agent::findAgentKind(provider);
  std::string_view base = row && !row->taskSkillsBase.empty() ? row->taskSkillsBase : ".agent_context";
  return JoinPath(workDir, base, "skills");
}

Result<std::string> resolveSkillsDir(const std::string& workDir, std::string_view provider,
                                     sidecarManifest* manifest) {
  std::string dir = skillsDirPath(workDir, provider);
  if (Error err = recordMkdirAll(dir, 0755, manifest)) return Fail(err);
  return dir;
}

Error writeSkillFiles(const std::string& skillsDir, const std::vector<SkillContextForEnv>& skills,
                      sidecarManifest* manifest) {
  if (Error err = recordMkdirAll(skillsDir, 0755, manifest)) return Wrap(err, "create skills dir");
  for (const SkillContextForEnv& s : skills) {
    auto dir = allocateCollisionFreeSkillDir(skillsDir, skillbundle::Slug(s.Name));
    if (!dir) return Wrapf(dir.error(), "allocate skill dir for {}", Quote(s.Name));
    // The allocated name can differ from the slug, and it is this name that the front matter
    // receives.
    const auto& [name, path] = *dir;
    if (Error err = recordMkdirAll(path, 0755, manifest)) return err;
    std::string md = ensureSkillFrontmatter(s.Content, name, s.Description);
    if (Error err = recordWriteFile(JoinPath(path, "SKILL.md"), md, 0644, manifest)) return err;
    for (const SkillFileContextForEnv& f : s.Files) {
      // Reserved paths are skipped without an error, as are paths that climb out: "a/../../b"
      // cleans to "../b" and is dropped.
      if (skill::IsReservedContentPath(f.Path)) continue;
      std::string rel = CleanPath(f.Path);
      // Absolute paths stay inside the skill too: JoinPath never lets them replace it.
      if (rel == ".." || HasPrefix(rel, "../")) continue;
      std::string target = JoinPath(path, rel);
      // A supporting file may sit in subdirectories, which must exist before the write.
      if (Error err = recordMkdirAll(PathDir(target), 0755, manifest)) return err;
      if (Error err = recordWriteFile(target, f.Content, 0644, manifest)) return err;
    }
  }
  return {};
}

bool isFrontmatterValidYAML(std::string_view text) { return frontmatterMapping(text).has_value(); }

std::string synthesizeFrontmatter(std::string_view body, std::string_view name, std::string_view description) {
  std::string out = "---\nname: " + std::string(name) + "\n";
  // The description is free text, so it is quoted and put on one line; a blank one leaves the key
  // out.
  if (std::string desc = TrimSpace(description); !desc.empty()) out += "description: " + yamlEscapeInline(desc) + "\n";
  out += "---\n\n";
  out += body;
  return out;
}

// Changes as little as it can. Text without an opening delimiter gets a new block in front; a
// block without a name gets a name line right after its delimiter, its other keys kept; a named
// block that reads as a valid mapping is returned untouched.
std::string ensureSkillFrontmatter(std::string_view content, std::string_view dirName, std::string_view description) {
  std::size_t open = HasPrefix(content, "---\n") ? 4 : HasPrefix(content, "---\r\n") ? 5 : 0;
  if (open == 0) return synthesizeFrontmatter(content, dirName, description);
  if (!hasFrontmatterName(content.substr(open))) {
    return std::string(content.substr(0, open)) + "name: " + std::string(dirName) + "\n" +
           std::string(content.substr(open));
  }
  if (isFrontmatterValidYAML(content)) return std::string(content);
  // The unreadable block is replaced and its keys are lost. If it was never closed, Body is the
  // whole text, so the old opening stays visible below the new block.
  return synthesizeFrontmatter(frontmatterParts(content).Body, dirName, description);
}

std::vector<std::string> skillNames(const std::vector<SkillContextForEnv>& skills) {
  std::vector<std::string> names;
  for (const SkillContextForEnv& s : skills) {
    // These are the trimmed display names, not slugs or directory names; blank ones are left out.
    if (std::string n = TrimSpace(s.Name); !n.empty()) names.push_back(std::move(n));
  }
  return names;
}

}  // namespace tavix::execenv
