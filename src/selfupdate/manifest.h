// The update manifest: where it is found, how it is fetched, and which of its assets
// fits this build. Manifests and the archives they name are fetched over https only
// (loopback hosts excepted, for local servers).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "selfupdate/deps.h"

namespace tavix::selfupdate {

struct UpdateManifestAsset {
  std::string OS;           // "os"
  std::string Arch;         // "arch"
  std::string Channel;      // "channel", not evaluated
  std::string URL;          // "download_url"
  std::string Checksum;     // "checksum": SHA-256 of the archive, hexadecimal
  std::string ArchiveName;  // "archive_name", for messages
};

struct UpdateManifest {
  std::string Version;              // "version"
  std::string PublishedAt;          // "published_at"
  std::string MinSupportedVersion;  // "min_supported_version", not evaluated
  std::string ReleaseNotes;         // "release_notes"
  std::vector<UpdateManifestAsset> Assets;  // "assets"
};

// "https://<build host>/cli/manifest.json".
std::string OfficialManifestURL();

// The body of a manifest; "update manifest missing version" when "version" is blank.
Result<UpdateManifest> DecodeUpdateManifest(std::string_view body);

// First non-blank of: TAVIX_UPDATE_MANIFEST_URL, the instance's "update_manifest_url"
// (a configuration that does not load is skipped), the install-source marker's
// manifest URL, the official URL.
std::string resolveUpdateManifestURLForInstance(const UpdateDeps& deps, std::string_view profile,
                                                std::string_view configPath);

// GET with "Accept: application/json", 15 s for the whole exchange. Failures: the
// transport's, "update manifest returned %d", the decoder's, the missing version, and
// for a URL that is not https (nor loopback) `update manifest URL "..." must use https`.
Result<UpdateManifest> FetchUpdateManifestFromURL(std::string_view url, const UpdateDeps& deps);

Result<UpdateManifest> FetchLatestManifestReleaseForInstance(std::string_view profile, std::string_view configPath,
                                                             const UpdateDeps& deps = ProcessUpdateDeps());
// The default instance.
Result<UpdateManifest> FetchLatestManifestRelease(const UpdateDeps& deps = ProcessUpdateDeps());

// The first asset for exactly this os and arch; "no manifest asset for %s/%s".
Result<UpdateManifestAsset> FindManifestAsset(const UpdateManifest& manifest, std::string_view os,
                                              std::string_view arch);

// The whole body of a GET within the time-out (120 s when zero or less). "HTTP %d from
// %s" for another status than 200; the same https rule as the manifest.
Result<std::string> fetchURLBytes(std::string_view url, Duration timeout, const UpdateDeps& deps);

// Nothing when the URL is https, or http to a loopback host; otherwise
// `<what> "<url>" must use https`.
Error requireSecureURL(std::string_view url, std::string_view what);

}  // namespace tavix::selfupdate
