/*
 * Updates the installed program through Homebrew or a manifest download, and turns network trouble
 * on the manifest route into the errors other commands give. It works on its own copy of the given
 * dependencies, filled in with an idle limit and a progress stream before use. Errors from
 * fetching and from downloading pass through the same conversion, and its outcome decides both the
 * wording and the wrapping of the return value.
 */
#include "cmd/update/update.h"

#include <chrono>
#include <ostream>

#include "cli/errors.h"
#include "cli/transfer.h"
#include "cmd/build_stamps.h"
#include "net/transport_error.h"
#include "selfupdate/brew.h"
#include "selfupdate/install.h"
#include "selfupdate/manifest.h"
#include "selfupdate/version.h"

namespace tavix::cmd {

namespace {

// A failure to reach the release host reads and exits as every other command's
// network failure does: its plain sentence, and the network exit code.
Error asNetworkFailure(Error err) {
  // Checked first so that an error already converted is not wrapped a second time.
  if (As<cli::NetworkError>(err)) return err;
  if (const auto* t = As<net::TransportError>(err)) return cli::wrapTransport("GET", t->URL(), err);
  // Anything else comes back unchanged, which is how the callers can tell it apart with
  // isNetworkFailure.
  return err;
}

bool isNetworkFailure(const Error& err) { return As<cli::NetworkError>(err) != nullptr; }

}  // namespace

Error runUpdate(cmdkit::Command& c, const selfupdate::UpdateDeps& given) {
  const BuildStamps& s = resolvedStamps();
  std::ostream& err = c.Err();
  const cli::Language lang = cli::DetectLanguage(c.Inv().env);
  // Copied because the fields set below must not change the caller's const object; the later calls
  // get this filled copy rather than `given`.
  selfupdate::UpdateDeps deps = given;
  // The archive may take long on a slow link: only a pause ends it.
  if (deps.transferIdle <= Duration::zero()) deps.transferIdle = cli::transferIdleTimeout(deps.env);
  // A redirected error stream gets no progress output from here; the field then keeps what the
  // caller passed.
  if (c.Inv().io.errIsTerminal) deps.progress = &err;
  err << "Current version: " << s.version << " (commit: " << s.commit << ", built: " << s.date << ")\n";
  if (auto path = selfupdate::ResolveInstalledBinaryPath(deps)) err << "Install path:     " << *path << "\n";

  if (selfupdate::IsBrewInstall(deps)) {
    err << "Updating via Homebrew...\n";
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
    Error why = asNetworkFailure(manifest.error());
    if (isNetworkFailure(why)) {
      err << "Warning: could not check latest version: " << cli::userMessage(why, lang) << "\n";
      // The network error travels along as the cause, its plain sentence having just been printed
      // in the warning. The other branch returns a fresh error without the cause.
      return cli::WithUserMessage("could not determine latest version from update manifest", why);
    }
    err << "Warning: could not check latest version: " << manifest.error().Message() << "\n";
    return NewError("could not determine latest version from update manifest");
  }
  auto newer = selfupdate::ShouldUpdate(s.version, &*manifest);
  if (!newer || !*newer) {
    err << "Already up to date.\n";
    return {};
  }
  err << "Latest version:  " << manifest->Version << "\n\n";
  err << "Downloading " << manifest->Version << " from configured update manifest...\n";
  err.flush();
  auto done = selfupdate::updateViaManifestDownloadWithTimeoutForInstance("", "", manifest->Version,
                                                                          std::chrono::seconds(120), deps);
  if (!done) {
    Error why = asNetworkFailure(done.error());
    // No warning was printed on this path, so the plain sentence goes into the returned message
    // itself.
    if (isNetworkFailure(why)) return cli::WithUserMessage("update failed: " + cli::userMessage(why, lang), why);
    return Wrap(done.error(), "update failed");
  }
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
