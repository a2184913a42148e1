// Installing a release from the update manifest: the checked download, the executable
// taken out of the archive, and the atomic replacement of the running executable.
#pragma once

#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "selfupdate/deps.h"

namespace tavix::selfupdate {

// ~/.tavix/bin/tavix, where the managed installer puts the executable.
Result<std::string> resolveManagedInstallPath(const Env& env);

// The managed install path when something exists there, else the running executable
// with its links resolved where that works.
Result<std::string> ResolveInstalledBinaryPath(const UpdateDeps& deps = ProcessUpdateDeps());

// An empty expected value is refused; otherwise the SHA-256 of data must equal it,
// letter case aside (the expected text is not trimmed).
Error verifyAssetSHA256(std::string_view data, std::string_view expected, std::string_view assetName);

// Replaces `target` with `data` through a temporary "tavix-update-*" file in the same
// directory that takes the target's mode, then a rename; on failure the target is as
// it was and no temporary file is left.
Error replaceExecutable(const std::string& target, std::string_view data);

// Installs `target` from the instance's manifest over the running executable: the
// manifest must describe that version and carry an asset with a checksum for this
// build's platform, fetched over https; the archive must match the checksum and hold
// "tavix". Before the rename nothing but the temporary file is touched. Gives
// "Downloaded <archive> from manifest and replaced <path>".
Result<std::string> updateViaManifestDownloadWithTimeoutForInstance(std::string_view profile,
                                                                    std::string_view configPath,
                                                                    std::string_view target, Duration timeout,
                                                                    const UpdateDeps& deps = ProcessUpdateDeps());

// The default instance with 120 s for the download.
Result<std::string> UpdateViaManifestDownload(std::string_view target, const UpdateDeps& deps = ProcessUpdateDeps());

}  // namespace tavix::selfupdate
