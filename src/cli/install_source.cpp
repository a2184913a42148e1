/*
 * Finds out whether the program was installed from an update manifest and, if so, which one. The
 * marker path is built from HOME, the file there is parsed, and its URL is handed on only for the
 * managed channel. Failures along the way end as an empty result, so callers cannot tell a missing
 * marker from a broken one.
 */
#include "cli/install_source.h"

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"

namespace tavix::cli {

namespace {
constexpr std::string_view kManagedChannel = "managed-manifest";
}

Result<std::string> managedInstallSourcePath(const Env& env) {
  std::string home = env.Get("HOME");
  if (home.empty()) return Fail(NewError("$HOME is not defined"));
  return JoinPath(home, ".tavix", "bin", ".install-source.json");
}

std::optional<InstallSourceMarker> LoadInstallSourceMarker(const Env& env) {
  auto path = managedInstallSourcePath(env);
  if (!path) return std::nullopt;
  auto data = ReadFile(*path);
  if (!data) return std::nullopt;
  auto json = ParseJSON(*data);
  if (!json || !json->is_object()) return std::nullopt;
  InstallSourceMarker m;
  // One field that ReadField reports an error for discards the whole marker, so callers don't see
  // it half filled.
  for (auto [key, field] : {std::pair{"install_channel", &m.InstallChannel},
                            std::pair{"installed_at", &m.InstalledAt},
                            std::pair{"manifest_url", &m.ManifestURL},
                            std::pair{"installer_version", &m.InstallerVersion}}) {
    if (ReadField(*json, key, *field)) return std::nullopt;
  }
  return m;
}

std::optional<std::string> ManagedInstallManifestURL(const Env& env) {
  auto marker = LoadInstallSourceMarker(env);
  if (!marker || TrimSpace(marker->InstallChannel) != kManagedChannel) return std::nullopt;
  std::string url = TrimSpace(marker->ManifestURL);
  if (url.empty()) return std::nullopt;
  return url;
}

}  // namespace tavix::cli
