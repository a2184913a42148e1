// Reading, writing and updating the CLI configuration file.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/file_lock.h"
#include "base/fs.h"
#include "cli/config.h"
#include "cli/config_internal.h"

namespace tavix::cli {

const Error ErrCLIConfigUnchanged = NewError("CLI config unchanged");

namespace {

// The file holds the token: owner only, and so are the directories we create for it.
constexpr mode_t kConfigFileMode = 0600;
constexpr mode_t kConfigDirMode = 0700;
constexpr std::string_view kTempPattern = ".config-*.json.tmp";

std::string lockPathFor(const std::string& path) {
  std::string lock = path;
  lock += ".lock";
  return lock;
}

Result<CLIConfig> loadCLIConfigAtPath(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) {
    if (Is(data.error(), ErrNotExist)) return CLIConfig{};
    return Fail(Wrap(data.error(), "read CLI config"));
  }
  auto cfg = DecodeCLIConfig(*data);
  if (!cfg) return Fail(Wrap(cfg.error(), "parse CLI config"));
  return cfg;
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
  Error err = WriteFileAtomic(path, EncodeCLIConfig(cfg), kConfigFileMode, kTempPattern);
  if (!err) return {};
  return Wrap(err, saveStep(err));
}

template <class Fn>
Error withConfigLock(const std::string& path, const Context& ctx, Fn&& fn) {
  if (Error err = createConfigDir(path)) return err;
  auto lock = FileLock::Acquire(lockPathFor(path), ctx);
  if (!lock) return Wrap(lock.error(), "lock CLI config");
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
