/*
 * Gives the label group its long help and attaches the five verbs; their builders come from read.h
 * and write.h and return each command ready to add.
 */
#include "cmd/label/label.h"

#include "cmd/label/read.h"
#include "cmd/label/write.h"

namespace tavix::cmd {

// The group must already exist; any earlier long text is overwritten.
void addLabelCommands(cmdkit::Command& label) {
  label.longDesc =
      "Work with issue labels.\n"
      "\n"
      "Labels default to workspace scope. Pass --project <id-or-prefix> on create to make\n"
      "a project-scoped label, or on list to include that project's labels alongside\n"
      "workspace-global ones (same project resolve as issue create --project).";
  label.AddCommand(newLabelListCmd());
  label.AddCommand(newLabelGetCmd());
  label.AddCommand(newLabelCreateCmd());
  label.AddCommand(newLabelUpdateCmd());
  label.AddCommand(newLabelDeleteCmd());
}

}  // namespace tavix::cmd
