/*
 * Assembles the `runtime` command tree from the constructors of the record and profile verbs,
 * passing no `runF`, so that each command performs its real run.
 */
#include "cmd/runtime/runtime.h"

#include "cmd/runtime/profile.h"
#include "cmd/runtime/records.h"

namespace tavix::cmd {

void addRuntimeCommands(cmdkit::Command& runtime) {
  runtime.AddCommand(newRuntimeListCmd());
  runtime.AddCommand(newRuntimeUsageCmd());
  runtime.AddCommand(newRuntimeActivityCmd());
  runtime.AddCommand(newRuntimeUpdateCmd());
  runtime.AddCommand(newRuntimeRenameCmd());
  runtime.AddCommand(newRuntimeDeleteCmd());
  auto profile = std::make_unique<cmdkit::Command>("profile", "Manage custom runtime profiles");
  profile->AddCommand(newRuntimeProfileListCmd());
  profile->AddCommand(newRuntimeProfileCreateCmd());
  profile->AddCommand(newRuntimeProfileUpdateCmd());
  profile->AddCommand(newRuntimeProfileDeleteCmd());
  profile->AddCommand(newRuntimeProfileSetPathCmd());
  profile->AddCommand(newRuntimeProfileUnsetPathCmd());
  // Moved in last: the local pointer is empty afterwards, so further profile verbs must be added
  // above this line.
  runtime.AddCommand(std::move(profile));
}

}  // namespace tavix::cmd
