// Plugin directories and packages for tests: a manifest that passes the full check
// on this machine, written with an executable adapter, packed into a package file.
#pragma once

#include <set>
#include <string>

#include "base/json.h"
#include "plugins/archive.h"

namespace tavix::plugins::testing {

// A distributable manifest for this machine's platform.
Json BaseManifest(const std::string& name = "my-tool", const std::string& version = "1.0.0");
// Writes `content` to `path` with `mode`, creating the parent directories.
void WriteFile(const std::string& path, const std::string& content, unsigned mode = 0644);
// provider.json, an executable ./adapter and a README.md in `dir`.
void WritePluginDir(const std::string& dir, const Json& manifest);
// The package of the directory, finished (its digest is ready).
PackageFile PackDir(const std::string& dir);
// The package holding these bytes.
PackageFile PackageOf(const std::string& bytes);
// Every path below `dir`, relative, directories included.
std::set<std::string> TreeOf(const std::string& dir);

}  // namespace tavix::plugins::testing
