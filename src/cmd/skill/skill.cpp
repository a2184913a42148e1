/*
 * Attaches the skill verbs and the files subgroup to the group it is given, building each without
 * a runF so that it does its real run.
 */
#include "cmd/skill/skill.h"

#include "cmd/skill/import.h"
#include "cmd/skill/manage.h"

namespace tavix::cmd {

void addSkillCommands(cmdkit::Command& skill) {
  skill.AddCommand(newSkillListCmd());
  skill.AddCommand(newSkillGetCmd());
  skill.AddCommand(newSkillCreateCmd());
  skill.AddCommand(newSkillUpdateCmd());
  skill.AddCommand(newSkillDeleteCmd());
  skill.AddCommand(newSkillImportCmd());
  skill.AddCommand(newSkillSearchCmd());
  skill.AddCommand(newSkillFilesCmd());
}

}  // namespace tavix::cmd
