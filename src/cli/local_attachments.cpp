/*
 * Turns the attachment paths given to a command into upload sources, in the order given.
 * collectLocalAttachments drops URLs with a notice, has ensureAttachmentWithinWorkdir check every
 * other path, and stops at the first failure, so the caller gets either the complete list or an
 * error.
 */
#include "cli/local_attachments.h"

#include <ostream>

#include "base/quote.h"
#include "base/strings.h"

namespace tavix::cli {

bool isHTTPURL(std::string_view s) {
  std::string t = TrimSpace(s);
  return HasPrefix(t, "http://") || HasPrefix(t, "https://");
}

Error ensureAttachmentWithinWorkdir(const CommandEnv& env, std::string_view path,
                                    bool allowExternalFile) {
  // The override returns before the lookup, so an error from fileWithinWorkingDir cannot stop the
  // path either.
  if (allowExternalFile) return {};
  auto inside = fileWithinWorkingDir(env.workDir, path);
  if (!inside) return Wrapf(inside.error(), "resolve --attachment path {}", Quote(path));
  if (*inside) return {};
  return Errorf(
      "--attachment path {} resolves outside the current working directory; attach files "
      "generated inside the task workdir rather than machine-shared paths like /tmp, where another "
      "run's stale file can be attached by mistake. Pass --allow-external-file to override.",
      Quote(path));
}

Result<std::vector<pendingAttachment>> collectLocalAttachments(
    const CommandEnv& env, const std::vector<std::string>& paths, bool allowExternalFile) {
  std::vector<pendingAttachment> out;
  for (const std::string& path : paths) {
    if (isHTTPURL(path)) {
      env.Err() << "Skipping --attachment " << Quote(path)
                << ": URLs are not supported here, only local file paths.\n";
      // A skipped URL is not an error: when only URLs are given, the result is an empty list.
      continue;
    }
    if (Error err = ensureAttachmentWithinWorkdir(env, path, allowExternalFile)) return Fail(err);
    auto data = UploadSource::File(pathInWorkDir(env, path), path);
    if (!data) return Fail(Wrapf(data.error(), "read attachment {}", path));
    out.push_back({path, std::move(*data)});
  }
  return out;
}

}  // namespace tavix::cli
