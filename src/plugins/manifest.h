// The provider manifest, provider.json: the record a plugin package is described by,
// the rules all of the plugin code shares (names, versions, package-relative
// paths, platform matching) and the full validation of a manifest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tavix::plugins {

inline constexpr std::string_view kProtocolV1 = "tavix-localrun-provider.v1";
inline constexpr std::string_view kProtocolV2 = "tavix-localrun-provider.v2";
// The largest provider.json any reader accepts.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;

// One step of a dependency's install recipe: either a command (program and
// arguments) or a download of `URL` to `Target`.
struct Step {
  std::vector<std::string> Command;  // "command"
  std::string URL;                   // "url"
  std::string SHA256;                // "sha256"
  std::string Target;                // "target"
  bool Extract = false;              // "extract"
};

struct Recipe {
  std::string OS;            // "os"
  std::string Arch;          // "arch"
  std::vector<Step> Steps;   // "steps"
  std::string Executable;    // "executable"
};

// An external program the adapter needs.
struct Dependency {
  std::string Name;                      // "name"
  std::string Command;                   // "command"
  std::vector<std::string> VersionArgs;  // "version_args"; empty means {"--version"}
  std::int64_t VersionTimeoutSeconds = 0;  // "version_timeout_seconds"; 0 means 5 s
  std::string MinVersion;                // "min_version", inclusive
  std::string MaxVersion;                // "max_version", exclusive
  std::vector<std::string> After;        // "after"
  std::string Bundled;                   // "bundled"
  std::vector<Recipe> Install;           // "install"
};

struct Platform {
  std::string OS;    // "os": darwin, linux or windows
  std::string Arch;  // "arch": arm64, amd64 or any
};

struct Distribution {
  std::string Summary;                    // "summary"
  std::string Readme;                     // "readme"
  std::string Changelog;                  // "changelog"
  std::string MinCLIVersion;              // "min_cli_version"
  std::vector<Platform> Platforms;        // "platforms"
  std::vector<Dependency> Dependencies;   // "dependencies"
  std::string SetupInstructions;          // "setup_instructions"
};

struct Manifest {
  std::int64_t SchemaVersion = 0;          // "schema_version"
  std::string Name;                        // "name"
  std::string Version;                     // "version"
  std::string DisplayName;                 // "display_name"
  std::string Command;                     // "command"
  std::string Protocol;                    // "protocol"
  std::optional<Json> Capabilities;        // "capabilities", passed on as it was read
  std::optional<plugins::Distribution> Distribution;  // "distribution"

  // Whether the manifest serves (os, arch): false without a distribution block; an
  // entry's arch "any" serves every architecture of its os.
  bool Supports(std::string_view os, std::string_view arch) const;
  // The first failing rule's message, or nothing. `full` asks for the check of a
  // distributable manifest (version and distribution block required).
  Error Validate(bool full) const;
};

// A plugin name: lower-case letters and digits in hyphen-joined groups, starting with
// a letter, at most 80 bytes, and not a built-in provider's name. Every name checked
// here is safe as one path element and as a configuration key.
bool ValidName(std::string_view name);
// Whether the name belongs to a built-in provider or one of their programs.
bool ReservedName(std::string_view name);
// Semantic Versioning 2.0.0 without a "v" prefix, at most 128 bytes.
bool ValidVersion(std::string_view version);
// Negative, zero or positive as a orders before, equal to or after b (SemVer order;
// a leading "v", build metadata and missing components are tolerated).
int CompareVersions(std::string_view a, std::string_view b);
// A clean relative path inside a package ("bin/tool"; not "./x", "a//b", "../x").
bool SafePath(std::string_view path);

// The JSON form: keys as the record comments name them, left out as the file format
// says (empty optional values are not written).
Error FromJSON(const Json& j, Manifest& out);
OrderedJson ToJSON(const Manifest& m);

}  // namespace tavix::plugins
