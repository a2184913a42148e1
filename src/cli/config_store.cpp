// Reading, writing and updating the CLI configuration file.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/file_lock.h"
#include "base/fs.h"
#include "base/fs_read.h"
#include "cli/config_file.h"
#include "cli/config_internal.h"
#include "cli/stored_token.h"

namespace tavix::cli {

const Error ErrCLIConfigUnchanged = NewError("CLI config unchanged");

namespace {

// The file holds the token: owner only, and so are the directories we create for it.
constexpr mode_t kConfigFileMode = 0600;
constexpr mode_t kConfigDirMode = 0700;
constexpr std::string_view kTempPattern = ".config-*.json.tmp";
// How long a writer waits for another process's update before giving up.
constexpr Duration kLockWait = std::chrono::seconds(10);

std::string lockPathFor(const std::string& path) {
  std::string lock = path;
  lock += ".lock";
  return lock;
}

Result<CLIConfig> loadCLIConfigAtPath(const std::string& path) {
  // A FIFO would block the command and a device would never end: only a regular file
  // of a bounded size is read.
  auto data = ReadRegularFile(path);
  if (!data) {
    if (Is(data.error(), ErrNotExist)) return CLIConfig{};
    return Fail(Wrap(data.error(), "read CLI config"));
  }
  auto cfg = DecodeCLIConfig(*data);
  if (!cfg) return Fail(Wrapf(cfg.error(), "parse CLI config {}", path));
  return cfg;
}

// Where a save goes: a configuration file that is a symbolic link (a dotfiles setup)
// is written through to the file it names, so the link stays. Relative targets are
// read against the link's directory; a loop or a chain that is too long fails.
Result<std::string> saveTarget(const std::string& path) {
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;
      return Fail(PathErr("lstat", current, errno));
    }
    if (!S_ISLNK(st.st_mode)) {
      if (!S_ISREG(st.st_mode)) return Fail(Errorf("{} is not a regular file", current));
      return current;
    }
    char buf[PATH_MAX];
    ssize_t n = ::readlink(current.c_str(), buf, sizeof buf - 1);
    if (n < 0) return Fail(PathErr("readlink", current, errno));
    std::string target(buf, static_cast<std::size_t>(n));
    current = target.starts_with("/") ? CleanPath(target) : JoinPath(PathDir(current), target);
  }
  return Fail(PathErr("readlink", path, ELOOP));
}

// Which step of the atomic replacement failed, in the words users have seen.
std::string saveStep(const Error& err) {
  if (const auto* pe = As<PathError>(err)) {
    const std::string& op = pe->Op();
    if (op == "createtemp") return "create temp config file";
    if (op == "chmod") return "chmod temp config file";
    if (op == "close") return "close temp config file";
    return "write temp config file";  // write and sync
  }
  return "rename config file";
}

Error createConfigDir(const std::string& path) {
  return Wrap(MkdirAll(PathDir(path), kConfigDirMode), "create CLI config directory");
}

// The caller holds the lock.
Error saveCLIConfigAtPath(const std::string& path, const CLIConfig& cfg) {
  if (Error err = createConfigDir(path)) return err;
  auto target = saveTarget(path);
  if (!target) return Wrap(target.error(), "write temp config file");
  // The temporary file goes next to the target, so the rename stays on its file system.
  Error err = WriteFileAtomic(*target, EncodeCLIConfig(cfg), kConfigFileMode, kTempPattern);
  if (!err) return {};
  return Wrap(err, saveStep(err));
}

// Runs `fn` under the file's lock. Another process's update is waited for at most
// kLockWait (or until ctx ends): a stuck writer makes this one fail, never hang.
// The target is checked before anything is made beside it: a device or a FIFO named as
// the configuration (--config /dev/null, say) is refused, and no lock file appears next
// to it.
template <class Fn>
Error withConfigLock(const std::string& path, const Context& ctx, Fn&& fn) {
  // A lookup that fails (a parent that is a file, say) is left to the steps below,
  // which report it in their own words.
  if (auto target = saveTarget(path); !target && !As<PathError>(target.error())) return target.error();
  if (Error err = createConfigDir(path)) return err;
  auto [waitCtx, cancel] = WithTimeout(ctx, kLockWait);
  auto lock = FileLock::Acquire(lockPathFor(path), waitCtx);
  const bool waitedOut = !lock && Is(waitCtx.Err(), ErrDeadlineExceeded);
  cancel();
  if (!lock) {
    if (waitedOut) return Errorf("another tavix process is updating {}", path);
    return Wrap(lock.error(), "lock CLI config");
  }
  return fn();
}

// Whether something is at `path`; the lookup's error when it fails for another reason
// than absence.
Result<bool> pathPresent(const std::string& path) {
  auto dir = IsDir(path);
  if (dir) return true;
  if (Is(dir.error(), ErrNotExist)) return false;
  return Fail(dir.error());
}

// Copies the file kept under the former product name into place when the profile has
// none yet. The copy is written under the lock, and only if the profile's file is still
// missing then, so a copy can never overwrite what another process saved meanwhile.
Error migrateLegacyCLIConfigForProfile(const Env& env, std::string_view profile,
                                       const std::string& path, bool lockHeld) {
  auto present = pathPresent(path);
  if (!present) return Wrap(present.error(), "inspect Tavix CLI config");
  if (*present) return {};
  auto legacy = legacyCLIConfigPathForProfile(env, profile);
  if (!legacy) return legacy.error();
  auto legacyPresent = pathPresent(*legacy);
  if (!legacyPresent) return Wrap(legacyPresent.error(), "inspect legacy CLI config");
  if (!*legacyPresent) return {};
  // Read before anything is created, so a broken legacy file leaves no trace.
  auto cfg = loadCLIConfigAtPath(*legacy);
  if (!cfg) return Wrap(cfg.error(), "migrate legacy CLI config");
  auto copy = [&]() -> Error {
    auto nowPresent = pathPresent(path);
    if (!nowPresent) return Wrap(nowPresent.error(), "inspect Tavix CLI config");
    if (*nowPresent) return {};
    return saveCLIConfigAtPath(path, *cfg);
  };
  Error err = lockHeld ? copy() : withConfigLock(path, Context::Background(), copy);
  return Wrap(err, "migrate legacy CLI config");
}

}  // namespace

Result<CLIConfig> LoadCLIConfigForProfile(const Env& env, std::string_view profile) {
  auto path = CLIConfigPathForProfile(env, profile);
  if (!path) return Fail(path.error());
  if (Error err = migrateLegacyCLIConfigForProfile(env, profile, *path, false)) return Fail(err);
  return loadCLIConfigAtPath(*path);
}

Result<CLIConfig> LoadCLIConfigForInstance(const Env& env, std::string_view profile,
                                           std::string_view configPath) {
  if (!hasExplicitConfigPath(configPath)) return LoadCLIConfigForProfile(env, profile);
  auto path = normalizeConfigPath(env, configPath);
  if (!path) return Fail(path.error());
  return loadCLIConfigAtPath(*path);
}

Error SaveCLIConfigForInstance(const Env& env, std::string_view profile,
                               std::string_view configPath, const CLIConfig& cfg) {
  auto path = CLIConfigPathForInstance(env, profile, configPath);
  if (!path) return path.error();
  return withConfigLock(*path, Context::Background(),
                        [&] { return saveCLIConfigAtPath(*path, cfg); });
}

Error SaveCLIConfigForProfile(const Env& env, std::string_view profile, const CLIConfig& cfg) {
  return SaveCLIConfigForInstance(env, profile, "", cfg);
}

Result<CLIConfig> UpdateCLIConfigForInstance(const Env& env, std::string_view profile,
                                             std::string_view configPath,
                                             const CLIConfigChange& change, const Context& ctx) {
  const bool explicitPath = hasExplicitConfigPath(configPath);
  auto path = CLIConfigPathForInstance(env, profile, configPath);
  if (!path) return Fail(path.error());
  CLIConfig cfg;
  Error err = withConfigLock(*path, ctx, [&]() -> Error {
    if (!explicitPath) {
      if (Error e = migrateLegacyCLIConfigForProfile(env, profile, *path, true)) return e;
    }
    auto loaded = loadCLIConfigAtPath(*path);
    if (!loaded) return loaded.error();
    CLIConfig changed = *loaded;
    if (Error e = change(changed)) {
      if (e == ErrCLIConfigUnchanged) {
        cfg = std::move(*loaded);
        return {};
      }
      return e;
    }
    keepTokenWithServer(*loaded, changed);
    if (Error e = saveCLIConfigAtPath(*path, changed)) return e;
    cfg = std::move(changed);
    return {};
  });
  if (err) return Fail(err);
  return cfg;
}

Result<CLIConfig> UpdateCLIConfigForProfile(const Env& env, std::string_view profile,
                                            const CLIConfigChange& change, const Context& ctx) {
  return UpdateCLIConfigForInstance(env, profile, "", change, ctx);
}

}  // namespace tavix::cli
