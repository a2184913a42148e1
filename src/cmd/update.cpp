/*
 * Carries out one self-update: it prints the running build and, if found, the install path, then
 * goes through Homebrew or through the release manifest, each route returning its own result. Text
 * for the user goes to the command's error stream throughout, and an empty Error stands for both a
 * finished update and nothing to do. The command built here just supplies the outside world that
 * the action runs against.
 */
#include "cmd/update.h"

#include <chrono>
#include <ostream>

#include "cmd/version.h"
#include "selfupdate/brew.h"
#include "selfupdate/install.h"
#include "selfupdate/manifest.h"
#include "selfupdate/version.h"

namespace tavix::cmd {

Error runUpdate(cmdkit::Command& c, const selfupdate::UpdateDeps& deps) {
  const BuildStamps& s = resolvedStamps();
  std::ostream& err = c.Err();
  err << "Current version: " << s.version << " (commit: " << s.commit << ", built: " << s.date << ")\n";
  if (auto path = selfupdate::ResolveInstalledBinaryPath(deps)) err << "Install path:     " << *path << "\n";

  // Both outcomes of this branch return, so a Homebrew install does not reach the manifest
  // download below.
  if (selfupdate::IsBrewInstall(deps)) {
    err << "Updating via Homebrew...\n";
    // Pushes the notice out before a call that may take long, so the user sees it while brew
    // works.
    err.flush();
    selfupdate::UpdateOutput up = selfupdate::UpdateViaBrew(deps);
    if (up.err) {
      // brew's own account of what went wrong is worth more than the exit status.
      if (!up.output.empty()) err << up.output << (up.output.back() == '\n' ? "" : "\n");
      return Wrap(up.err, "update failed");
    }
    err << up.output << "\nUpdate complete.\n";
    return {};
  }

  auto manifest = selfupdate::FetchLatestManifestRelease(deps);
  if (!manifest) {
    err << "Warning: could not check latest version: " << manifest.error().Message() << "\n";
    return NewError("could not determine latest version from update manifest");
  }
  auto newer = selfupdate::ShouldUpdate(s.version, &*manifest);
  // A result without a value counts like false, so the download below starts just on a definite
  // yes.
  if (!newer || !*newer) {
    err << "Already up to date.\n";
    return {};
  }
  err << "Latest version:  " << manifest->Version << "\n\n";
  err << "Downloading " << manifest->Version << " from configured update manifest...\n";
  err.flush();
  auto done = selfupdate::updateViaManifestDownloadWithTimeoutForInstance("", "", manifest->Version,
                                                                          std::chrono::seconds(120), deps);
  if (!done) return Wrap(done.error(), "update failed");
  err << *done << "\nUpdate complete.\n";
  return {};
}

std::unique_ptr<cmdkit::Command> newUpdateCmd() {
  auto c = std::make_unique<cmdkit::Command>("update", "Update tavix to the latest version");
  c->groupID = "additional";
  c->run = [](cmdkit::Command& cmd, const std::vector<std::string>&) {
    return runUpdate(cmd, selfupdate::UpdateDepsFor(cmd.Inv().env));
  };
  return c;
}

}  // namespace tavix::cmd
