// `tavix version`: the build stamps and the executable's path, as text or JSON.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "base/error.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

struct VersionOptions {
  std::string Output = "text";
  std::string ExecutablePath;  // absolute; empty when unknown
};

// The verb; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newVersionCmd(cmdkit::RunFunc<VersionOptions> runF = {});

Error runVersion(std::ostream& out, const VersionOptions& opts);

}  // namespace tavix::cmd
