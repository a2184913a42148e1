// The marketplace's package endpoints on the platform's server
// (/api/capabilities/plugin-marketplace): choosing the release and package that fit
// this machine and command line, downloading a package, publishing one.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/api_client.h"
#include "plugins/archive.h"
#include "plugins/store.h"

namespace tavix::plugins {

inline constexpr std::string_view kMarketplacePath = "/api/capabilities/plugin-marketplace";

struct Artifact {
  std::string ID;       // "id"
  std::string SHA256;   // "sha256"
  plugins::Package Package;  // "package"
};

struct Release {
  std::string ID;                   // "id"
  std::string Name;                 // "name"
  std::string Version;              // "version"
  std::string Status;               // "status"
  std::vector<Artifact> Artifacts;  // "artifacts"
};

Error FromJSON(const Json& j, Artifact& out);
Error FromJSON(const Json& j, Release& out);

struct Resolved {
  plugins::Target Target;
  plugins::Artifact Artifact;
};

struct Remote {
  std::shared_ptr<cli::APIClient> Client;

  // The newest published release (or exactly `version`) with an artifact for
  // (os, arch) that this command line may install.
  Result<Resolved> Resolve(const Context& ctx, std::string_view name, std::string_view version, std::string_view os,
                           std::string_view arch, std::string_view cliVersion) const;
  // Streams the artifact into a 0600 temporary file, digesting it on the way; redirects
  // are not followed. More than 512 MiB is "package exceeds download limit".
  Result<PackageFile> Download(const Context& ctx, std::string_view artifactID) const;
  // Uploads the package file (streamed from disk) as a new release and, unless
  // `draft`, submits it for review. The release id is set whenever the upload
  // succeeded, also when the submit failed. More than 512 MiB is "package exceeds
  // upload limit", before any request.
  struct Published {
    std::string ReleaseID;
    Error Err;
  };
  Published Publish(const Context& ctx, const std::string& packagePath, bool draft) const;

  // The shared client's JSON requests below the marketplace path.
  Error Get(const Context& ctx, std::string_view path, cli::DecodeInto out = {}) const;
  Error Post(const Context& ctx, std::string_view path, const OrderedJson& body, cli::DecodeInto out = {}) const;
};

}  // namespace tavix::plugins
