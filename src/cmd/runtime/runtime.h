// `tavix runtime`: the server's runtime records and the workspace's custom runtime
// profiles. records.h holds the verbs of the runtime records, profile.h those of the
// profiles; each verb's options, flags and run sit together.
#pragma once

#include "cmdkit/command.h"

namespace tavix::cmd {

// list, usage, activity, update, rename, delete and the `profile` group, added to the
// `runtime` group of the root.
void addRuntimeCommands(cmdkit::Command& runtime);

}  // namespace tavix::cmd
