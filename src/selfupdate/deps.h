// What the self-update reaches outside itself: the environment it reads, the running
// executable, the Homebrew program and the HTTP client. The daemon and the update
// command take ProcessUpdateDeps(); tests put their own pieces in.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/env.h"
#include "base/error.h"
#include "base/process.h"

namespace tavix::selfupdate {

// What a run of brew gave: its output (standard output alone, or standard output and
// standard error together as they came) and how it ended.
struct BrewOutput {
  std::string output;
  ExitStatus status;
};

// Runs brew with the arguments; an error only when it could not be started or ctx
// ended it.
using BrewRunner = std::function<Result<BrewOutput>(const Context& ctx, const std::vector<std::string>& args,
                                                    bool combineStderr)>;

struct UpdateDeps {
  // HOME, PATH, TAVIX_UPDATE_MANIFEST_URL and TAVIX_UPDATE_CA_FILE come from here.
  Env env;
  // The running executable as the operating system reports it.
  std::function<Result<std::string>()> runningExecutable;
  BrewRunner runBrew;
  // The manifest used when neither the environment, the instance's configuration nor
  // the install-source marker names one.
  std::string officialManifestURL;
  Context ctx = Context::Background();
  // When positive, the archive's download is a transfer (cli/transfer.h): bounded by
  // this pause instead of by the download's time-out, with its progress line on
  // `progress` (null: none) and failures worded as the command line's network
  // failures. The update command sets it; the daemon keeps the time-out.
  Duration transferIdle = Duration::zero();
  std::ostream* progress = nullptr;
};

// The process's environment, the operating system's executable lookup, brew found
// through the environment's PATH, and the build's official manifest URL.
UpdateDeps ProcessUpdateDeps();
// The same over another environment (a command's injected one).
UpdateDeps UpdateDepsFor(Env env);

// Runs brew found through PATH as LookPathIn finds it.
BrewRunner SystemBrewRunner(std::string path);

}  // namespace tavix::selfupdate
