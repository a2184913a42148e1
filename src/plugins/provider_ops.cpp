/*
 * Carries out the provider operations that combine the store's records with the remote, the
 * configuration or a manifest. Installing runs as a chain: ownership checks on the name come
 * first, then resolve, download and prepare, each taking the result of the step before and ending
 * the chain on an error. The update check and the tool lookup start from the same store records
 * but change nothing. Packing works without the store and writes its output only after the
 * finished package has been inspected.
 */
#include "plugins/provider_ops.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/fs.h"
#include "base/strings.h"
#include "cli/config_file.h"
#include "plugins/archive.h"
#include "plugins/manifest.h"

namespace tavix::plugins {

Result<Installed> installMarketplaceProvider(const Context& ctx, const Manager& store, const Remote& remote,
                                             const MarketplaceInstallOptions& opts) {
  auto records = store.Installed();
  if (!records) return tl::unexpected(records.error());
  // A record in the store is what makes a plugin managed; a configuration entry or a directory
  // alone does not count.
  bool managed = records->count(opts.name) > 0;
  if (opts.upgrade && !managed) {
    return tl::unexpected(
        NewError("plugin is not managed by a marketplace; use install --marketplace --replace-local to take over"));
  }
  if (!opts.upgrade && !opts.replaceLocal && !managed) {
    auto cfg = cli::LoadCLIConfigForInstance(store.Environment, opts.profile, opts.configPath);
    if (!cfg) return tl::unexpected(cfg.error());
    bool local = cfg->LocalRunProviders.count(opts.name) > 0;
    // The name becomes a path element here, so only a valid one is probed on disk; an invalid name
    // goes on to Resolve, which rejects it.
    if (!local && ValidName(opts.name)) {
      local = PathExists(JoinPath(store.StateDir, "localrun-providers", opts.name, "provider.json"));
    }
    if (local) return tl::unexpected(NewError("same-name local plugin exists; use --replace-local to explicitly take over"));
  }
  auto resolved = remote.Resolve(ctx, opts.name, opts.version, opts.os, opts.arch, store.CLIVersion);
  if (!resolved) return tl::unexpected(resolved.error());
  auto pkg = remote.Download(ctx, resolved->Artifact.ID);
  if (!pkg) return tl::unexpected(pkg.error());
  InstallOutcome out = store.Prepare(ctx, *pkg, resolved->Target, false, opts.progress);
  if (out.Err) return tl::unexpected(out.Err);
  return out.Record;
}

Result<std::vector<ProviderCheckRow>> checkMarketplaceProviders(const Context& ctx, const Manager& store,
                                                                const Remote& remote, std::string_view os,
                                                                std::string_view arch) {
  auto records = store.Installed();
  if (!records) return tl::unexpected(records.error());
  // Resolve stores Source without trailing slashes, so the base URL is trimmed the same way;
  // otherwise no record would match a server configured with a final slash.
  std::string source = remote.Client->BaseURL;
  while (!source.empty() && source.back() == '/') source.pop_back();
  std::vector<ProviderCheckRow> rows;
  for (const auto& [name, record] : *records) {
    if (record.Source != source) continue;
    auto resolved = remote.Resolve(ctx, name, "", os, arch, store.CLIVersion);
    // A failed Resolve fills the row with "unavailable" and the loop goes on, so one plugin's
    // error does not hide the others.
    rows.push_back({name, record.Version, resolved ? resolved->Target.Version : "unavailable"});
  }
  return rows;
}

Result<std::string> packProvider(const std::string& dir, std::string_view output, const std::string& cwd) {
  auto pkg = PackageFile::Create("package exceeds compressed size limit");
  if (!pkg) return tl::unexpected(pkg.error());
  if (Error err = Pack(dir, pkg->Sink())) return tl::unexpected(err);
  if (Error err = pkg->Finish()) return tl::unexpected(err);
  auto inspected = Inspect(pkg->Path());
  if (!inspected) return tl::unexpected(inspected.error());
  // With no output given, name demo and version 1.2.0 become demo-1.2.0.tar.gz.
  std::string shown = output.empty() ? inspected->Manifest.Name + "-" + inspected->Manifest.Version + ".tar.gz"
                                     : std::string(output);
  std::string path = HasPrefix(shown, "/") ? shown : JoinPath(cwd, shown);
  std::error_code ec;
  std::filesystem::copy_file(pkg->Path(), path, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return tl::unexpected(Errorf("write package {}: {}", path, ec.message()));
  if (::chmod(path.c_str(), 0600) != 0) return tl::unexpected(Errorf("chmod package {}", path));
  // This is the name before it was joined with cwd, so a relative output comes back relative.
  return shown;
}

Result<PluginTool> pluginDependencyTool(const Manager& store, std::string_view name, std::string_view tool) {
  auto records = store.Installed();
  if (!records) return tl::unexpected(records.error());
  auto it = records->find(std::string(name));
  if (it == records->end()) return tl::unexpected(NewError("marketplace plugin is not installed"));
  auto manifest = ReadManifest(it->second.ManifestPath);
  if (!manifest) return tl::unexpected(manifest.error());
  std::string path;
  if (manifest->Distribution) {
    for (const Dependency& dep : manifest->Distribution->Dependencies) {
      if (dep.Command != tool) continue;
      for (const DependencyResult& result : it->second.Dependencies) {
        // The manifest maps the command to a dependency name and the record maps that name to a
        // path. A declared dependency without a recorded result leaves path empty and ends in the
        // error below.
        if (result.Name == dep.Name) path = result.Path;
      }
    }
  }
  if (path.empty()) return tl::unexpected(NewError("tool must be a declared plugin dependency"));
  return PluginTool{path, it->second.ManifestPath};
}

}  // namespace tavix::plugins
