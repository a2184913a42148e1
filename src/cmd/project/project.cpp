/*
 * Adds the project verbs and the resource group to the caller's command, each built without a
 * runF, so that running one calls its real run function.
 */
#include "cmd/project/project.h"

#include "cmd/project/manage.h"
#include "cmd/project/resource.h"

namespace tavix::cmd {

void addProjectCommands(cmdkit::Command& project) {
  project.AddCommand(newProjectListCmd());
  project.AddCommand(newProjectGetCmd());
  project.AddCommand(newProjectCreateCmd());
  project.AddCommand(newProjectUpdateCmd());
  project.AddCommand(newProjectDeleteCmd());
  project.AddCommand(newProjectStatusCmd());
  project.AddCommand(newProjectResourceCmd());
}

}  // namespace tavix::cmd
