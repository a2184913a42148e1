// The marker an installer outside this program may leave beside the executable it
// installed, saying how and from which update manifest. Only ever read.
#pragma once

#include <optional>
#include <string>

#include "base/env.h"
#include "base/error.h"

namespace tavix::cli {

// ~/.tavix/bin/.install-source.json, whatever the profile or configuration path.
struct InstallSourceMarker {
  std::string InstallChannel;    // "install_channel"; "managed-manifest" for manifest installs
  std::string InstalledAt;       // "installed_at", informational
  std::string ManifestURL;       // "manifest_url"
  std::string InstallerVersion;  // "installer_version", informational
  bool operator==(const InstallSourceMarker&) const = default;
};

// The marker's path below HOME; the home lookup's error when there is none.
Result<std::string> managedInstallSourcePath(const Env& env);

// The decoded marker; nothing when the path cannot be formed, the file cannot be read
// (missing included) or it is not a JSON object with string members. Unknown keys are
// ignored.
std::optional<InstallSourceMarker> LoadInstallSourceMarker(const Env& env);

// The marker's manifest URL (trimmed) when its channel, trimmed, is exactly
// "managed-manifest" and the URL is not blank; nothing otherwise.
std::optional<std::string> ManagedInstallManifestURL(const Env& env);

}  // namespace tavix::cli
