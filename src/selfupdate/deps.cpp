/*
 * Connects the self-update to the real system, with brew looked up on the PATH of the environment
 * passed in.
 */
#include "selfupdate/deps.h"

#include "selfexec/selfexec.h"
#include "selfupdate/manifest.h"

namespace tavix::selfupdate {

UpdateDeps UpdateDepsFor(Env env) {
  UpdateDeps deps;
  // PATH has to be read before the next line moves env away.
  deps.runBrew = SystemBrewRunner(env.Get("PATH"));
  deps.env = std::move(env);
  deps.runningExecutable = [] { return selfexec::Resolve(); };
  deps.officialManifestURL = OfficialManifestURL();
  return deps;
}

UpdateDeps ProcessUpdateDeps() { return UpdateDepsFor(Env::FromProcess()); }

}  // namespace tavix::selfupdate
