/*
 * Keeps the plugin state below the state directory, which is the marketplace inventory with its
 * packages and the directory installs, together with the matching entries of the CLI
 * configuration. The inventory is read from disk on each call and not cached, and a change
 * rewrites the whole file. Uninstalling does its reading, removing and rewriting inside one lock.
 * Installing from a directory, enabling and disabling work through an update callback on the
 * configuration instead. Names become path elements and configuration keys, so these operations
 * check them before use.
 */
#include "plugins/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>

#include "base/file_lock.h"
#include "base/fs.h"
#include "base/fs_read.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/config_file.h"
#include "plugins/archive.h"
#include "plugins/manifest.h"
#include "plugins/store_dir.h"

namespace tavix::plugins {
namespace {

// Stands for "no install time" in the file: reading turns it into an empty string and writing
// turns an empty string back into it, so "installed_at" is present in each record written.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Stops at the first field that fails; the fields before it have been set by then.
Error readStrings(const Json& j, std::initializer_list<std::pair<const char*, std::string*>> fields) {
  for (auto [key, field] : fields) {
    if (Error err = ReadField(j, key, *field)) return err;
  }
  return {};
}

// " Foo " and "foo" give the same key. Installing from a directory, enabling and disabling go
// through this, while Uninstall takes its name as given.
std::string normaliseName(std::string_view name) { return ToLower(TrimSpace(name)); }

// The name's refusal as a key of the configuration or a directory, or nothing.
Error checkProviderName(const std::string& name, std::string_view builtInMessage) {
  // Tested first so that a reserved name gets the caller's wording and not the general refusal.
  // The message is a format string picked at run time, so the compiler cannot check that it has
  // its one {} for the quoted name.
  if (ReservedName(name)) return NewError(fmt::format(fmt::runtime(builtInMessage), Quote(name)));
  if (!ValidName(name)) return Errorf("invalid localrun provider name {}", Quote(name));
  return {};
}

// Removes <parent>/<name> when the parent is a real directory of ours: a parent that
// is a symbolic link (or no directory) is refused so that nothing outside the state
// directory is removed through it, and nothing below is followed either (a link in
// the tree is removed itself).
Error removeOwnedDirectory(const std::string& parent, const std::string& name) {
  auto dir = StoreDir::Open(parent);
  if (!dir) {
    // A parent that was never created holds nothing to remove, which counts as success.
    if (Is(dir.error(), ErrNotExist)) return {};
    // Keeps just the fixed text and drops whatever detail follows it in the message.
    if (HasPrefix(dir.error().Message(), kNotOwnedMessage)) return NewError(std::string(kNotOwnedMessage));
    return dir.error();
  }
  return dir->Remove(name);
}

// Whether a link found at `rel` of a directory install, with the text `target`, stays
// inside the package `src`: a relative target that does not climb out by its text, and
// leads inside where it leads today (through any other link on the way). A target that
// cannot be followed (dangling, a loop) passes only without "..", so that what it
// names cannot climb out later either.
bool linkStaysInside(const std::string& src, const std::string& rel, const std::string& target) {
  // An absolute target would still point at the same place outside after the copy, so it is
  // refused whatever it names.
  if (target.empty() || HasPrefix(target, "/")) return false;
  // The target is read relative to the directory of the link. For rel "bin/tool", "../lib/x"
  // cleans to "lib/x" and stays inside, while "../../x" cleans to "../x" and is refused.
  std::string resolved = CleanPath(JoinPath(PathDir(rel), target));
  if (resolved == ".." || HasPrefix(resolved, "../")) return false;
  std::error_code ec, rootEc;
  // Following the link for real catches a target that looks harmless by its text but passes
  // through another link leading outside. The root is resolved too, because the comparison below
  // is purely textual and would go wrong if `src` were itself reached through a link.
  auto real = std::filesystem::canonical(JoinPath(src, rel), ec);
  auto root = std::filesystem::canonical(src, rootEc);
  if (ec || rootEc) {
    // "lib/../x" cleans to "x", but if "lib" later became a link to a directory elsewhere, the
    // ".." would start from there. That is why the raw elements are searched and not the cleaned
    // path.
    for (const std::string& elem : Split(target, "/")) {
      if (elem == "..") return false;
    }
    return true;
  }
  // The package root itself gives "." and is accepted.
  std::string r = real.lexically_relative(root).generic_string();
  return !r.empty() && r != ".." && !HasPrefix(r, "../");
}

// Copies the directory install's tree without following a link: a link is copied as
// a link when it stays inside the package (both by its text and where it leads now),
// and refused when it leads out of it.
Error copyProviderDir(const std::string& src, const std::string& dst, const std::string& rel) {
  // `src` and `dst` stay the package roots through the whole recursion and only `rel` grows,
  // because links have to be judged against the root and not against the directory being copied.
  std::string from = rel.empty() ? src : JoinPath(src, rel);
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(from, ec)) {
    names.push_back(entry.path().filename().string());
  }
  if (ec) return PathErr("open", from, ec.value());
  // Sorting makes the copy order, and so which error is met first, independent of the file
  // system's own order.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string childRel = rel.empty() ? n : rel + "/" + n;
    std::string childSrc = JoinPath(src, childRel);
    std::string childDst = JoinPath(dst, childRel);
    struct stat st {};
    // lstat describes the link itself; stat would follow it, and the link branch below would never
    // be taken.
    if (::lstat(childSrc.c_str(), &st) != 0) return PathErr("lstat", childSrc, errno);
    if (S_ISLNK(st.st_mode)) {
      std::error_code lec;
      std::string target = std::filesystem::read_symlink(childSrc, lec).string();
      if (lec) return PathErr("readlink", childSrc, lec.value());
      bool inside = linkStaysInside(src, childRel, target);
      if (!inside) return Errorf("provider directory link {} leads out of the package ({})", childRel, target);
      // The text is copied unchanged. Since it is relative and stays inside the package, the new
      // link leads to the copied file and not back to the source.
      if (::symlink(target.c_str(), childDst.c_str()) != 0) return PathErr("symlink", childDst, errno);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (::mkdir(childDst.c_str(), 0755) != 0) return PathErr("mkdir", childDst, errno);
      if (Error err = copyProviderDir(src, dst, childRel)) return err;
      continue;
    }
    // Only the permission bits are kept, so 04755 becomes 0755 and set-user-ID does not survive
    // the copy. A file with no permission bits gets 0644.
    mode_t mode = st.st_mode & 0777;
    if (Error err = CopyRegularFile(childSrc, childDst, mode ? mode : 0644,
                                    static_cast<std::size_t>(kMaxArchiveTotalBytes))) {
      return err;
    }
  }
  return {};
}

}  // namespace

// ---- records ---------------------------------------------------------------------

Error FromJSON(const Json& j, DependencyResult& out) {
  if (!j.is_object()) return NewError("json: cannot unmarshal dependency result: not an object");
  return readStrings(j, {{"scope", &out.Scope}, {"name", &out.Name}, {"status", &out.Status},
                         {"version", &out.Version}, {"detected_version", &out.DetectedVersion},
                         {"path", &out.Path}, {"message", &out.Message}});
}

Error FromJSON(const Json& j, Installed& out) {
  if (!j.is_object()) return NewError("json: cannot unmarshal install record: not an object");
  if (Error err = readStrings(j, {{"name", &out.Name}, {"version", &out.Version}, {"source", &out.Source},
                                  {"release_id", &out.ReleaseID}, {"sha256", &out.SHA256},
                                  {"manifest_path", &out.ManifestPath},
                                  {"setup_instructions", &out.SetupInstructions},
                                  {"installed_at", &out.InstalledAt}})) {
    return err;
  }
  if (out.InstalledAt == kZeroTime) out.InstalledAt.clear();
  if (Error err = ReadField(j, "disabled", out.Disabled)) return err;
  if (Error err = ReadField(j, "environment", out.Environment)) return err;
  // A null list is treated like a missing one. The entries are decoded into a separate vector, so
  // out.Dependencies is replaced only when each of them was readable.
  if (const Json* deps = FindKey(j, "dependencies"); deps && !deps->is_null()) {
    if (!deps->is_array()) return NewError("json: cannot unmarshal dependencies: not an array");
    std::vector<DependencyResult> list(deps->size());
    for (std::size_t i = 0; i < deps->size(); ++i) {
      if (Error err = FromJSON((*deps)[i], list[i])) return err;
    }
    out.Dependencies = std::move(list);
  }
  return {};
}

Error FromJSON(const Json& j, Target& out) {
  if (!j.is_object()) return NewError("json: cannot unmarshal target: not an object");
  return readStrings(j, {{"name", &out.Name}, {"version", &out.Version}, {"release_id", &out.ReleaseID},
                         {"sha256", &out.SHA256}, {"source", &out.Source}});
}

OrderedJson ToJSON(const DependencyResult& d) {
  OrderedJson j = OrderedJson::object();
  if (!d.Scope.empty()) j["scope"] = d.Scope;
  j["name"] = d.Name;
  j["status"] = d.Status;
  if (!d.Version.empty()) j["version"] = d.Version;
  if (!d.DetectedVersion.empty()) j["detected_version"] = d.DetectedVersion;
  if (!d.Path.empty()) j["path"] = d.Path;
  if (!d.Message.empty()) j["message"] = d.Message;
  return j;
}

// Name, version, source, release id, checksum, dependencies and install time are written even when
// empty; the other keys are left out. Without dependencies the file holds an empty array, not
// null.
OrderedJson ToJSON(const Installed& r) {
  OrderedJson j = OrderedJson::object();
  j["name"] = r.Name;
  if (r.Disabled) j["disabled"] = true;
  j["version"] = r.Version;
  j["source"] = r.Source;
  j["release_id"] = r.ReleaseID;
  j["sha256"] = r.SHA256;
  if (!r.ManifestPath.empty()) j["manifest_path"] = r.ManifestPath;
  if (!r.Environment.empty()) j["environment"] = r.Environment;
  OrderedJson deps = OrderedJson::array();
  for (const DependencyResult& d : r.Dependencies) deps.push_back(ToJSON(d));
  j["dependencies"] = deps;
  if (!r.SetupInstructions.empty()) j["setup_instructions"] = r.SetupInstructions;
  j["installed_at"] = r.InstalledAt.empty() ? std::string(kZeroTime) : r.InstalledAt;
  return j;
}

OrderedJson ToJSON(const Target& t) {
  return OrderedJson{{"name", t.Name},
                     {"version", t.Version},
                     {"release_id", t.ReleaseID},
                     {"sha256", t.SHA256},
                     {"source", t.Source}};
}

// The text is complete before the disk is touched, and the atomic write keeps a reader from seeing
// half a file. Directory and file are open to the owner only, as the inventory includes each
// plugin's environment.
Error WriteJSON(const std::string& path, const OrderedJson& value) {
  std::string text = MarshalGo(value, MarshalOptions{"  ", true});
  if (Error err = MkdirAll(PathDir(path), 0700)) return err;
  return WriteFileAtomic(path, text, 0600, ".pending-*");
}

// ---- the store -------------------------------------------------------------------

Result<Manager> NewManager(const Env& env, std::string_view profile, std::string_view configPath,
                           std::string cliVersion) {
  auto dir = cli::StateDirForInstance(env, profile, configPath);
  if (!dir) return Fail(dir.error());
  // The profile and configuration path only serve to find the state directory and are not kept, so
  // operations that touch the configuration take them again. They should be given the same pair,
  // or the files and the entries would belong to different instances.
  Manager m;
  m.StateDir = *dir;
  m.CLIVersion = std::move(cliVersion);
  m.Environment = env;
  return m;
}

std::string Manager::Root() const { return JoinPath(StateDir, "localrun-marketplace"); }

Result<std::map<std::string, Installed>> Manager::Installed() const {
  // Inside the class the plain name Installed means this method, so the record type has to be
  // qualified.
  std::map<std::string, plugins::Installed> out;
  auto text = ReadRegularFile(JoinPath(Root(), "installed.json"), kMaxStoreFileBytes);
  if (!text) {
    // No file yet means an empty inventory, not a failure. In contrast, one unreadable record
    // further down fails the whole read, so a later rewrite cannot silently lose it.
    if (Is(text.error(), ErrNotExist)) return out;
    return Fail(text.error());
  }
  auto json = ParseJSON(*text);
  if (!json) return Fail(json.error());
  if (json->is_null()) return out;
  if (!json->is_object()) return Fail(NewError("json: cannot unmarshal inventory: not an object"));
  for (const auto& [name, value] : json->items()) {
    plugins::Installed rec;
    if (Error err = FromJSON(value, rec)) return Fail(err);
    out[name] = std::move(rec);
  }
  return out;
}

namespace {

// Replaces the whole file, so the map must have been read under the same lock; otherwise a change
// made in between would be lost.
Error writeInventory(const std::string& root, const std::map<std::string, Installed>& inventory) {
  OrderedJson j = OrderedJson::object();
  for (const auto& [name, rec] : inventory) j[name] = ToJSON(rec);
  return WriteJSON(JoinPath(root, "installed.json"), j);
}

}  // namespace

// An inventory that cannot be read looks the same as a plugin that is not installed. A record
// without a path gives an empty string, which is different from nothing.
std::optional<std::string> Manager::ManifestPath(std::string_view name) const {
  auto inventory = Installed();
  if (!inventory) return std::nullopt;
  auto it = inventory->find(std::string(name));
  if (it == inventory->end()) return std::nullopt;
  return it->second.ManifestPath;
}

std::string Manager::dependencyScope(std::string_view name, const DependencyResult& dep) const {
  // These states settle the scope without a look at the path.
  if (dep.Status == "bundled" || dep.Status == "installed" || dep.Status == "will_install") return "plugin";
  if (dep.Path.empty()) return "global";
  std::error_code ec;
  auto base = std::filesystem::path(JoinPath(Root(), "packages", name));
  // Compares by text, without following links. With base <root>/packages/foo, the path
  // <root>/packages/foo/bin/x gives "bin/x" and is "plugin", while /usr/bin/x gives a result
  // starting with "../" and is "global".
  auto rel = std::filesystem::path(CleanPath(dep.Path)).lexically_relative(base).generic_string();
  if (rel.empty() || rel == ".." || HasPrefix(rel, "../")) return "global";
  return "plugin";
}

// Returns copies without manifest paths, environments and dependency paths. Nothing means that the
// inventory could not be read; an empty list means that no plugin is recorded.
std::optional<std::vector<Installed>> Manager::PublicInventory() const {
  auto inventory = Installed();
  if (!inventory) return std::nullopt;
  std::vector<plugins::Installed> out;
  for (const auto& [name, rec] : *inventory) {
    plugins::Installed copy = rec;
    copy.ManifestPath.clear();
    copy.Environment.clear();
    for (DependencyResult& d : copy.Dependencies) {
      // Must come before the path is cleared: the scope is derived from it, and an empty path
      // would turn a dependency inside the package into "global".
      d.Scope = dependencyScope(copy.Name, d);
      d.Path.clear();
    }
    out.push_back(std::move(copy));
  }
  // Orders by the name in the record, which may differ from the key the map is sorted by; for
  // equal names the key order remains.
  std::stable_sort(out.begin(), out.end(),
                   [](const plugins::Installed& a, const plugins::Installed& b) { return a.Name < b.Name; });
  return out;
}

Error Manager::WithLock(const std::function<Error()>& op) const {
  // The lock file lives in the root, so the directory has to exist first.
  if (Error err = MkdirAll(Root(), 0700)) return err;
  // The root itself must be the store's own directory: every operation under the lock
  // changes what is below it.
  if (auto root = StoreDir::Open(Root()); !root) return root.error();
  std::string lockPath = JoinPath(Root(), "install.lock");
  struct stat st {};
  // A link or a directory in the place of the lock file is refused before it is opened. A missing
  // file passes.
  if (::lstat(lockPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return MakeError<PathError>("lock", lockPath, NewError("not a regular file"));
  }
  // Does not wait: a second process gets the "held" message at once. The lock is a local, so it
  // has to stay in scope until `op` has returned.
  auto lock = FileLock::TryAcquire(lockPath);
  if (!lock) {
    if (Is(lock.error(), ErrLockHeld)) return NewError(std::string(kLockHeldMessage));
    return lock.error();
  }
  return op();
}

// Failures are put in out.Err, and the record may already be filled in when that happens. Name,
// version and source tell the caller what was removed.
InstallOutcome Manager::Uninstall(std::string_view name, std::string_view profile, std::string_view configPath,
                                  const std::optional<Target>& expected) const {
  InstallOutcome out;
  out.Record.Name = std::string(name);
  if (!ValidName(name)) {
    out.Err = NewError("invalid or built-in plugin name");
    return out;
  }
  std::string key(name);
  out.Err = WithLock([&]() -> Error {
    // Configuration and inventory are both read before anything is deleted, so a broken one stops
    // the operation while the plugin is still whole.
    auto cfg = cli::LoadCLIConfigForInstance(Environment, profile, configPath);
    if (!cfg) return cfg.error();
    auto inventory = Installed();
    if (!inventory) return inventory.error();
    auto rec = inventory->find(key);
    bool hadRecord = rec != inventory->end();
    auto entry = cfg->LocalRunProviders.find(key);
    if (hadRecord) {
      out.Record = rec->second;
    } else {
      // Without a marketplace record the plugin counts as "local", and its version comes from the
      // manifest. An unreadable manifest leaves the version empty.
      out.Record.Source = "local";
      std::string manifestPath = entry != cfg->LocalRunProviders.end()
                                     ? entry->second.ManifestPath
                                     : JoinPath(StateDir, "localrun-providers", key, "provider.json");
      if (auto m = ReadManifest(manifestPath)) out.Record.Version = m->Version;
    }
    // With neither a record nor a version there is nothing to compare, so repeating a finished
    // uninstall with the same target is not refused here. The checksum is compared only when a
    // record exists and the caller gave one.
    if (expected && (hadRecord || !out.Record.Version.empty())) {
      if (out.Record.Source != expected->Source || out.Record.Version != expected->Version ||
          (hadRecord && !expected->SHA256.empty() && out.Record.SHA256 != expected->SHA256)) {
        return NewError("plugin installation changed; refresh the device and retry uninstall");
      }
    }
    // A package folder that is a link is not the store's to remove: refused before
    // anything is removed.
    if (auto packages = StoreDir::Open(JoinPath(Root(), "packages"))) {
      if (auto own = packages->Child(key); !own && !Is(own.error(), ErrNotExist)) return own.error();
    }
    // Both places are cleared whatever the source was. Files elsewhere that a configuration entry
    // points to are left alone. The inventory is rewritten only after the removals, so a failed
    // one keeps the record for another try.
    if (Error err = removeOwnedDirectory(JoinPath(StateDir, "localrun-providers"), key)) return err;
    if (Error err = removeOwnedDirectory(JoinPath(Root(), "packages"), key)) return err;
    inventory->erase(key);
    if (Error err = writeInventory(Root(), *inventory)) return err;
    if (entry != cfg->LocalRunProviders.end()) {
      auto saved = cli::UpdateCLIConfigForInstance(Environment, profile, configPath, [&](cli::CLIConfig& c) -> Error {
        // The callback gets its own configuration, in which the entry may be gone since `cfg` was
        // loaded; then there is nothing to write.
        if (!c.LocalRunProviders.erase(key)) return cli::ErrCLIConfigUnchanged;
        return {};
      });
      if (!saved) return saved.error();
    }
    out.Record.ManifestPath.clear();
    out.Record.Environment.clear();
    out.Record.SetupInstructions.clear();
    out.Record.Dependencies.clear();
    return {};
  });
  return out;
}

Result<std::string> Manager::InstallDirectory(const std::string& sourceDir, std::string_view manifestName,
                                              std::string_view profile, std::string_view configPath) const {
  std::string name = normaliseName(manifestName);
  if (Error err = checkProviderName(name, "localrun provider {} conflicts with a built-in provider")) return Fail(err);
  std::string parent = JoinPath(StateDir, "localrun-providers");
  std::string dest = JoinPath(parent, name);
  struct stat st {};
  // lstat makes even a dangling link at the destination count as installed.
  if (::lstat(dest.c_str(), &st) == 0) {
    return Fail(Errorf("localrun provider {} is already installed at {}", Quote(name), dest));
  } else if (errno != ENOENT) {
    return Fail(PathErr("lstat", dest, errno));
  }
  auto isDir = IsDir(sourceDir);
  if (!isDir) return Fail(isDir.error());
  if (!*isDir) return Fail(Errorf("provider path {} is not a directory", sourceDir));
  if (Error err = MkdirAll(parent, 0700)) return Fail(err);
  // A plain mkdir fails if the directory appeared after the lstat above, so the copy never mixes
  // with another install's files.
  if (::mkdir(dest.c_str(), 0755) != 0) {
    if (errno == EEXIST) return Fail(Errorf("localrun provider {} is already installed at {}", Quote(name), dest));
    return Fail(PathErr("mkdir", dest, errno));
  }
  if (Error err = copyProviderDir(sourceDir, dest, "")) {
    // A copy that stopped part way is no installation: nothing of it stays to make
    // the next attempt say that the plugin is installed.
    (void)removeOwnedDirectory(parent, name);
    return Fail(err);
  }
  // Saved only after a complete copy, so the entry does not point to a half-filled directory. It
  // replaces an earlier entry of that name, a disabled one included.
  auto saved = cli::UpdateCLIConfigForInstance(Environment, profile, configPath, [&](cli::CLIConfig& c) -> Error {
    c.LocalRunProviders[name] = cli::LocalRunProviderConfig{JoinPath(dest, "provider.json"), true};
    return {};
  });
  if (!saved) return Fail(saved.error());
  return dest;
}

namespace {

// Where the plugin of that name is described, whatever its source or state: the
// marketplace record, the configuration entry, the directory install; "" for none.
Result<std::string> locateManifest(const Manager& m, const std::string& name, const cli::CLIConfig& cfg) {
  // A marketplace record decides even if its path is empty; the later sources are then not asked.
  if (auto path = m.ManifestPath(name)) return *path;
  if (auto entry = cfg.LocalRunProviders.find(name); entry != cfg.LocalRunProviders.end()) {
    return entry->second.ManifestPath;
  }
  std::string dirInstall = JoinPath(m.StateDir, "localrun-providers", name, "provider.json");
  struct stat st {};
  if (::stat(dirInstall.c_str(), &st) == 0) return dirInstall;
  // A missing file, or a path element that is not a directory, means no install; other failures,
  // such as denied access, are reported.
  if (errno != ENOENT && errno != ENOTDIR) return Fail(PathErr("stat", dirInstall, errno));
  return std::string();
}

Error setEnabled(const Manager& m, std::string_view rawName, std::string_view profile, std::string_view configPath,
                 bool enabled) {
  std::string name = normaliseName(rawName);
  if (Error err = checkProviderName(name, enabled ? "built-in localrun provider {} cannot be enabled"
                                                   : "built-in localrun provider {} cannot be disabled")) {
    return err;
  }
  auto saved = cli::UpdateCLIConfigForInstance(m.Environment, profile, configPath, [&](cli::CLIConfig& c) -> Error {
    auto entry = c.LocalRunProviders.find(name);
    // Disabling twice is an error, while enabling twice ends below as an unchanged configuration.
    // The test comes before the search, so it also answers when the manifest has since vanished.
    if (!enabled && entry != c.LocalRunProviders.end() && !entry->second.Enabled) {
      return Errorf("localrun provider {} is already disabled", Quote(name));
    }
    auto path = locateManifest(m, name, c);
    if (!path) return path.error();
    if (path->empty()) return Errorf("localrun provider {} is not installed", Quote(name));
    // The path is stored along with the flag, so disabling a plugin that had no entry creates one,
    // {path, false}.
    cli::LocalRunProviderConfig want{*path, enabled};
    if (entry != c.LocalRunProviders.end() && entry->second == want) return cli::ErrCLIConfigUnchanged;
    c.LocalRunProviders[name] = want;
    return {};
  });
  return saved ? Error() : saved.error();
}

}  // namespace

Error Manager::Enable(std::string_view name, std::string_view profile, std::string_view configPath) const {
  return setEnabled(*this, name, profile, configPath, true);
}

Error Manager::Disable(std::string_view name, std::string_view profile, std::string_view configPath) const {
  return setEnabled(*this, name, profile, configPath, false);
}

}  // namespace tavix::plugins
