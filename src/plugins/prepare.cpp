/*
 * Installs a plugin package into the store or, with checkOnly, reports what an installation would
 * do. Manager::Prepare checks the target and digest, takes the lock and runs a Preparation, which
 * sweeps leftovers, unpacks into a staging directory, validates the manifest, moves the package
 * into place and settles its dependencies in order. Each settled dependency extends the PATH in
 * `env`, which later steps use and the package's record keeps. Writing installed.json comes last
 * and makes the installation current; RunEnvironment later reads the package's record to rebuild
 * that PATH.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "base/env.h"
#include "base/fs.h"
#include "base/fs_read.h"
#include "base/fast_random.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "platform/sysinfo.h"
#include "plugins/archive.h"
#include "plugins/deps.h"
#include "plugins/manifest.h"
#include "plugins/store.h"
#include "plugins/store_dir.h"

namespace tavix::plugins {
namespace {

// Gives nothing for a missing, unreadable or undated record alike; sweepLeftovers then treats the
// package as never installed.
std::optional<SysTime> installedAt(const StoreDir& packageDir) {
  auto text = packageDir.ReadFile(".tavix-install.json", kMaxStoreFileBytes);
  if (!text) return std::nullopt;
  auto json = ParseJSON(*text);
  if (!json) return std::nullopt;
  Installed rec;
  if (FromJSON(*json, rec) || rec.InstalledAt.empty()) return std::nullopt;
  auto t = ParseRFC3339(rec.InstalledAt);
  if (!t) return std::nullopt;
  return *t;
}

// What a preparation that ended without cleaning up (a crash, a kill) can leave: the
// staging directories, temporary files of atomic writes, and package directories that
// never became the recorded installation. Earlier versions stay: they were recorded
// before the current record was. Every step is taken by descriptor: a `packages`
// folder that is a link refuses the preparation, and a plugin or version folder that
// is a link (or no directory) is not the store's and is passed over, never entered.
Error sweepLeftovers(const StoreDir& root, const std::map<std::string, Installed>& inventory) {
  for (const std::string& n : root.List()) {
    if (HasPrefix(n, ".stage-") || HasPrefix(n, ".pending-")) (void)root.Remove(n);
  }
  auto packages = root.Child("packages");
  if (!packages) return Is(packages.error(), ErrNotExist) ? Error() : packages.error();
  for (const std::string& name : packages->List()) {
    if (!packages->HasDirectory(name)) continue;
    auto pluginDir = packages->Child(name);
    if (!pluginDir) continue;
    auto rec = inventory.find(name);
    std::string current;
    std::optional<SysTime> currentAt;
    if (rec != inventory.end()) {
      current = PathDir(rec->second.ManifestPath);
      if (auto t = ParseRFC3339(rec->second.InstalledAt)) currentAt = *t;
    }
    for (const std::string& version : pluginDir->List()) {
      if (!pluginDir->HasDirectory(version)) continue;
      auto dir = pluginDir->Child(version);
      if (!dir) continue;
      if (dir->Path() != current) {
        auto at = installedAt(*dir);
        // With the current record dated 12:00, a folder dated 11:00 stays and one dated 12:05
        // goes. When the inventory has no entry for the plugin, currentAt is empty and all its
        // version folders go.
        if (!at || !currentAt || *at > *currentAt) {
          (void)pluginDir->Remove(version);
          continue;
        }
      }
      for (const std::string& n : dir->List()) {
        if (HasPrefix(n, ".pending-")) (void)dir->Remove(n);
      }
    }
  }
  return {};
}

// A new staging directory in the root; its name.
Result<std::string> makeStageDir(const StoreDir& root) {
  // mkdirat fails if the name exists, so creating the directory also claims it. Only a collision
  // is retried, with a new random name. sweepLeftovers finds abandoned directories by the .stage-
  // prefix.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = fmt::format(".stage-{:016x}", FastRandom());
    if (::mkdirat(root.Fd(), name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST) return Fail(PathErr("mkdir", JoinPath(root.Path(), name), errno));
  }
  return Fail(NewError("create staging directory: too many collisions"));
}

// Directories can carry execute bits too, so the file type is checked first. `regular` lets the
// caller tell a missing entry from one that lacks the bit.
bool hasExecuteBit(const std::string& path, bool* regular) {
  struct stat st {};
  *regular = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  return *regular && (st.st_mode & 0111) != 0;
}

// The state of one Prepare call. It holds references to the caller's objects and must not outlive
// them. `result` fills as work proceeds, so a failed run still reports the dependencies it settled
// and a blocked one.
struct Preparation {
  const Manager& m;
  const Context& ctx;
  const Target& target;
  bool checkOnly;
  const ProgressFunc& progress;
  Installed& result;
  std::vector<std::string> env;

  void report(const std::string& phase) const {
    if (progress) progress(phase);
  }

  // Puts the chosen program first on PATH for the dependencies that follow. An installation links
  // it into .executables under its command name, which exposes that program without the rest of
  // its folder. A check creates no link and uses the program's own folder.
  Error linkProgram(const std::string& packageDir, const Dependency& dep, const std::string& path) {
    std::string dir;
    if (checkOnly) {
      dir = PathDir(path);
    } else {
      dir = JoinPath(packageDir, ".executables");
      if (Error err = MkdirAll(dir, 0700)) return err;
      std::string link = JoinPath(dir, dep.Command);
      if (::unlink(link.c_str()) != 0 && errno != ENOENT) return PathErr("remove", link, errno);
      if (::symlink(path.c_str(), link.c_str()) != 0) return PathErr("symlink", link, errno);
    }
    env = setEnv(env, "PATH=" + dir + ":" + envPath(env));
    return {};
  }

  // Tries four sources in turn and keeps the first that satisfies the probe: the current PATH, the
  // path recorded by the previous installation, the bundled program, then a recipe.
  Error resolve(const Dependency& dep, const std::string& packageDir, const Installed* previous) {
    DependencyResult r;
    r.Name = dep.Name;
    std::string found = findExecutable(ctx, dep.Command, env);
    ProbeResult first = probe(ctx, found, env, dep);
    r.Status = "existing";
    r.Version = first.Version;
    r.Path = found;
    bool ok = first.Satisfied;
    if (!ok && previous) {
      for (const DependencyResult& old : previous->Dependencies) {
        if (old.Name != dep.Name) continue;
        // The old path is probed again because the file or the required range may have changed
        // since. It may lie in an earlier version's folder, which sweepLeftovers keeps.
        ProbeResult p = probe(ctx, old.Path, env, dep);
        if (p.Satisfied) {
          r.Version = p.Version;
          r.Path = old.Path;
          ok = true;
          break;
        }
      }
    }
    if (!ok && !dep.Bundled.empty()) {
      std::string bundled = JoinPath(packageDir, dep.Bundled);
      ProbeResult p = probe(ctx, bundled, env, dep);
      r.Status = "bundled";
      r.Version = p.Version;
      r.Path = bundled;
      ok = p.Satisfied;
    }
    if (!ok) {
      const Recipe* recipe = nullptr;
      // The first match wins, so an "any" recipe listed before one for the exact architecture
      // hides it.
      for (const Recipe& candidate : dep.Install) {
        if (candidate.OS == platform::OSName() && (candidate.Arch == platform::ArchName() || candidate.Arch == "any")) {
          recipe = &candidate;
          break;
        }
      }
      if (!recipe) {
        DependencyResult blocked;
        blocked.Name = dep.Name;
        blocked.Status = "blocked";
        blocked.Message = std::string(kBlockedMessage);
        blocked.Scope = m.dependencyScope(target.Name, blocked);
        result.Dependencies.push_back(blocked);
        return Errorf("dependency {} needs a compatible installation recipe", dep.Name);
      }
      std::string prefix = JoinPath(packageDir, ".dependencies", dep.Name);
      // Replaces what a failed bundled probe left in r. DetectedVersion shows a check the
      // unsuitable version found on PATH; a finished installation clears it.
      r.Status = "will_install";
      r.Path = JoinPath(prefix, recipe->Executable);
      r.Version.clear();
      r.DetectedVersion = first.Version;
      if (!checkOnly) {
        report("installing_dependency:" + dep.Name);
        if (Error err = MkdirAll(prefix, 0700)) return err;
        for (const Step& step : recipe->Steps) {
          if (Error err = runStep(ctx, prefix, packageDir, env, step, DownloadSettings{m.ExtraCAFile})) {
            return Wrap(err, "dependency " + dep.Name);
          }
        }
        // Steps that ran without error do not prove a usable program, so it must pass the same
        // probe as the other sources.
        ProbeResult p = probe(ctx, r.Path, env, dep);
        if (!p.Satisfied) return Errorf("dependency {} failed post-install check", dep.Name);
        r.Status = "installed";
        r.Version = p.Version;
        r.DetectedVersion.clear();
      }
    }
    if (Error err = linkProgram(packageDir, dep, r.Path)) return err;
    r.Scope = m.dependencyScope(target.Name, r);
    result.Dependencies.push_back(std::move(r));
    return {};
  }

  Error run(const PackageFile& pkg) {
    auto rootDir = StoreDir::Open(m.Root());
    if (!rootDir) return rootDir.error();
    std::string root = rootDir->Path();
    auto inventory = m.Installed();
    if (!inventory) return inventory.error();
    if (Error err = sweepLeftovers(*rootDir, *inventory)) return err;
    // Points into `inventory`, whose entry is replaced only after the dependencies, the last users
    // of this pointer, are settled.
    const Installed* previous = nullptr;
    if (auto it = inventory->find(target.Name); it != inventory->end()) {
      previous = &it->second;
      if (previous->Source != target.Source) return NewError("plugin is managed by a different marketplace");
      // Equal versions pass, so another build of the same version can be installed. An identical
      // digest returns the existing record, except in a check, which goes on to report
      // dependencies.
      if (CompareVersions(previous->Version, target.Version) > 0) return NewError("downgrades are not supported");
      if (previous->SHA256 == target.SHA256 && !checkOnly) {
        result = *previous;
        return {};
      }
    }
    auto stageName = makeStageDir(*rootDir);
    if (!stageName) return stageName.error();
    // After the rename below this name is gone from the root, so this clears the stage only of a
    // check or an early failure.
    ScopeExit stageCleanup([&root = *rootDir, name = *stageName] { (void)root.Remove(name); });
    std::string stage = JoinPath(root, *stageName);

    report("verifying");
    auto files = Extract(pkg.Path(), stage, ctx);
    if (!files) return files.error();
    auto manifest = ReadManifest(JoinPath(stage, "provider.json"));
    if (!manifest) return manifest.error();
    // Must come before the uses below: it guarantees the distribution block they dereference and
    // the "./" that substr(2) drops.
    if (Error err = manifest->Validate(true)) return err;
    if (manifest->Name != target.Name || manifest->Version != target.Version ||
        !manifest->Supports(platform::OSName(), platform::ArchName())) {
      return NewError("package identity or platform mismatch");
    }
    const std::string& minCLI = manifest->Distribution->MinCLIVersion;
    if (!minCLI.empty() && m.CLIVersion != "dev") {
      // ValidVersion refuses a "v", so it is dropped first. With a minimum of 1.5.0, v1.4.0 is
      // refused, and so is 1.5.0-rc.1, since a pre-release ranks below its release.
      std::string_view ours = m.CLIVersion;
      if (HasPrefix(ours, "v")) ours.remove_prefix(1);
      if (!ValidVersion(ours) || CompareVersions(ours, minCLI) < 0) {
        return Errorf("upgrade Tavix CLI to {} or later", minCLI);
      }
    }

    std::string packageDir = stage;
    std::string version = target.Version + "-" + target.SHA256.substr(0, 12);
    // Until the inventory names this package, a failure takes its directory away
    // again, and the plugin's folder with it when this was its first version. The
    // folders are held by descriptor, so a link put in their place is refused, not
    // followed.
    std::optional<StoreDir> packages, pluginDir;
    const Manager* installer = nullptr;  // set once the package stands in its folder
    // Declared after the folders it refers to: destructors run in reverse order, and it needs them
    // still open.
    ScopeExit uncommitted(
        [&installer, &packages, &pluginDir, name = target.Name, digest = target.SHA256, version] {
          if (installer && pluginDir) {
            auto now = installer->Installed();
            bool committed = false;
            if (now) {
              auto it = now->find(name);
              committed = it != now->end() && it->second.SHA256 == digest;
            }
            if (!committed) (void)pluginDir->Remove(version);
          }
          if (packages) packages->RemoveIfEmpty(name);
        });
    if (!checkOnly) {
      auto p = rootDir->Child("packages", true);
      if (!p) return p.error();
      packages = std::move(*p);
      auto d = packages->Child(target.Name, true);
      if (!d) return d.error();
      pluginDir = std::move(*d);
      // A rename cannot replace a non-empty directory, so an older folder of the same name is
      // cleared first.
      if (Error err = pluginDir->Remove(version)) return err;
      // The move comes before dependencies are installed because links and recorded paths are
      // built from packageDir and would break if the folder moved later.
      if (::renameat(rootDir->Fd(), stageName->c_str(), pluginDir->Fd(), version.c_str()) != 0) {
        return PathErr("rename", JoinPath(pluginDir->Path(), version), errno);
      }
      installer = &m;
      packageDir = JoinPath(pluginDir->Path(), version);
    }

    env = cleanEnv(m.Environment.List().empty() ? Environ() : m.Environment.List());
    report("checking_dependencies");
    // Order matters: each settled program joins env, so a later dependency's steps can run it.
    for (const Dependency& dep : manifest->Distribution->Dependencies) {
      if (Error err = resolve(dep, packageDir, previous)) return err;
    }
    result.SetupInstructions = manifest->Distribution->SetupInstructions;
    // The staging directory is removed on return, so result paths that point into it describe the
    // plan, not existing files.
    if (checkOnly) return {};

    report("activating");
    bool regular = false;
    bool executable = hasExecuteBit(JoinPath(packageDir, manifest->Command.substr(2)), &regular);
    if (!regular) return NewError("adapter entry missing");
    if (!executable) return NewError("adapter entry is not executable");
    result.Environment = {"PATH=" + envPath(env)};
    result.ManifestPath = JoinPath(packageDir, "provider.json");
    result.InstalledAt = FormatRFC3339Nano(std::chrono::system_clock::now());
    // The package's record goes before the inventory. If the process ends between the two writes,
    // the next sweep finds a folder newer than the current installation and removes it.
    if (Error err = WriteJSON(JoinPath(packageDir, ".tavix-install.json"), ToJSON(result))) return err;
    (*inventory)[target.Name] = result;
    OrderedJson all = OrderedJson::object();
    for (const auto& [name, rec] : *inventory) all[name] = ToJSON(rec);
    return WriteJSON(JoinPath(root, "installed.json"), all);
  }
};

}  // namespace

InstallOutcome Manager::Prepare(const Context& ctx, const PackageFile& pkg, const Target& target, bool checkOnly,
                                const ProgressFunc& progress) const {
  InstallOutcome out;
  out.Record.Name = target.Name;
  out.Record.Version = target.Version;
  out.Record.Source = target.Source;
  out.Record.ReleaseID = target.ReleaseID;
  out.Record.SHA256 = target.SHA256;
  if (!ValidName(target.Name) || !ValidVersion(target.Version) || pkg.Size() > kMaxPackageBytes ||
      pkg.Digest() != target.SHA256) {
    out.Err = NewError("invalid target or package checksum mismatch");
    return out;
  }
  // The lock must cover the whole run, because the sweep would otherwise delete the staging
  // directory of another preparation in progress.
  out.Err = WithLock([&]() -> Error {
    Preparation p{*this, ctx, target, checkOnly, progress, out.Record, {}};
    return p.run(pkg);
  });
  return out;
}

// If the record cannot be read or decoded, the given environment comes back unchanged.
std::vector<std::string> RunEnvironment(const std::string& manifestPath, const std::vector<std::string>& base) {
  auto text = ReadRegularFile(JoinPath(PathDir(manifestPath), ".tavix-install.json"), kMaxStoreFileBytes);
  if (!text) return base;
  auto json = ParseJSON(*text);
  if (!json) return base;
  Installed rec;
  if (FromJSON(*json, rec)) return base;
  std::vector<std::string> env = base;
  for (const std::string& entry : rec.Environment) {
    if (!HasPrefix(entry, "PATH=")) continue;
    // The recorded path goes in front: "PATH=/p/.executables" with a current PATH of /usr/bin
    // gives PATH=/p/.executables:/usr/bin.
    env = setEnv(env, entry + ":" + envPath(env));
  }
  return env;
}

}  // namespace tavix::plugins
