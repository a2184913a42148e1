/*
 * Keeps one id per instance on disk and finds the ids the same machine may have had before.
 * EnsureDaemonID is the path that creates: it reads and checks the file, and when that is missing
 * or blank takes over a valid legacy id or generates a new one, then stores it through
 * writeDaemonIDFile. The other readers go through the same trimming helper but neither validate
 * nor write. The state is in the files alone, so each call reads them again.
 */
#include "daemon/state/identity.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/fs.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "cli/config_file.h"

namespace tavix::daemon {

namespace {

constexpr std::string_view kIDFileName = "daemon.id";
constexpr std::string_view kTempPattern = ".daemon-*.id.tmp";
// The state directory holds the user's token beside the id: owner only.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

Result<std::string> idFilePath(const Env& env, std::string_view profile, std::string_view configPath) {
  auto dir = daemonIDBaseDir(env, profile, configPath);
  if (!dir) return dir;
  return JoinPath(*dir, kIDFileName);
}

// The trimmed content, "" for a missing file.
Result<std::string> readTrimmed(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) {
    // Only a missing file counts as empty. Other failures must reach the caller, or EnsureDaemonID
    // would write a new id over one it merely could not read.
    if (Is(data.error(), ErrNotExist)) return std::string();
    return Fail(data.error());
  }
  return TrimSpace(*data);
}

// Which step of the atomic replacement failed.
std::string writeStep(const Error& err) {
  // Relies on the operation name a PathError carries; an operation not listed here is reported as
  // the write. An error of another type is taken for the rename, the step that involves two paths.
  if (const auto* pe = As<PathError>(err)) {
    const std::string& op = pe->Op();
    if (op == "createtemp") return "create temp daemon id file";
    if (op == "chmod") return "chmod temp daemon id file";
    if (op == "close") return "close temp daemon id file";
    return "write temp daemon id file";
  }
  return "rename daemon id file";
}

// The legacy id to take over for an instance without an id, when there is a valid one.
std::string inheritLegacyDaemonID(const Env& env, std::string_view profile, std::string_view configPath) {
  // An explicit configuration path has no counterpart in the legacy layout, which knows profiles
  // only. A path of nothing but white space counts as not given.
  if (!TrimSpace(configPath).empty()) return {};
  auto legacy = ReadLegacyDaemonID(env, profile);
  // A legacy file that cannot be read or holds no UUID is treated like a missing one, so the
  // caller goes on to generate an id.
  if (!legacy || legacy->empty() || !ParseUUID(*legacy)) return {};
  return *legacy;
}

}  // namespace

Result<std::string> daemonIDBaseDir(const Env& env, std::string_view profile, std::string_view configPath) {
  return cli::StateDirForInstance(env, profile, configPath);
}

Result<std::string> EnsureDaemonID(const Env& env, std::string_view profile, std::string_view configPath) {
  auto dir = daemonIDBaseDir(env, profile, configPath);
  if (!dir) return dir;
  const std::string path = JoinPath(*dir, kIDFileName);
  auto current = readTrimmed(path);
  if (!current) return Fail(Wrap(current.error(), "read daemon id file"));
  if (!current->empty()) {
    auto parsed = ParseUUID(*current);
    // Parsing is only a check; the text is not reformatted, so the id stays letter for letter what
    // it was.
    if (parsed) return *current;
    return Fail(Errorf("daemon id file {} is corrupt: {}; restore the daemon's id in it, or remove it "
                       "to register this machine as a new daemon",
                       path, parsed.error().Message()));
  }
  // writeDaemonIDFile creates the directory as well; doing it here first gives a failure its own
  // wording.
  if (Error err = MkdirAll(*dir, kDirMode)) return Fail(Wrap(err, "create profile directory"));

  std::string id = inheritLegacyDaemonID(env, profile, configPath);
  if (id.empty()) {
    auto fresh = NewUUIDv7();
    if (!fresh) return Fail(Wrap(fresh.error(), "generate daemon id"));
    id = FormatUUID(*fresh);
  }
  // The id is handed out only once it is stored. Otherwise this run would use an id that the next
  // start could not find.
  if (Error err = writeDaemonIDFile(path, id)) return Fail(err);
  return id;
}

Result<std::string> ReadDaemonID(const Env& env, std::string_view profile, std::string_view configPath) {
  auto path = idFilePath(env, profile, configPath);
  if (!path) return path;
  auto id = readTrimmed(*path);
  if (!id) return Fail(Wrap(id.error(), "read daemon id file"));
  return id;
}

Result<std::string> LegacyDaemonIDPath(const Env& env, std::string_view profile) {
  std::string home = env.Get("HOME");
  if (home.empty()) return Fail(Wrap(NewError("$HOME is not defined"), "resolve legacy daemon id path"));
  // With HOME=/home/u, profile "work" gives profiles/work/daemon.id below the legacy directory,
  // and an empty profile gives daemon.id directly in it.
  if (profile.empty()) return JoinPath(home, ".pellumo", kIDFileName);
  return JoinPath(home, ".pellumo", "profiles", profile, kIDFileName);
}

Result<std::string> ReadLegacyDaemonID(const Env& env, std::string_view profile) {
  auto path = LegacyDaemonIDPath(env, profile);
  if (!path) return path;
  auto id = readTrimmed(*path);
  if (!id) return Fail(Wrap(id.error(), "read legacy daemon id file"));
  return id;
}

Error TombstoneLegacyDaemonID(const Env& env, std::string_view profile) {
  auto path = LegacyDaemonIDPath(env, profile);
  if (!path) return path.error();
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link still counts as present and is itself
  // renamed. Errors other than ENOENT fall through to the rename, which then reports them. A
  // second call after a successful one ends here.
  if (::lstat(path->c_str(), &st) != 0 && errno == ENOENT) return {};
  const std::string tomb = *path + ".merged";
  if (std::rename(path->c_str(), tomb.c_str()) != 0) {
    // errno is captured before the message is built, since the string work could change it.
    Error cause = ErrnoErr(errno);
    return WithCause("tombstone legacy daemon id: rename " + *path + " " + tomb + ": " + cause.Message(), cause);
  }
  return {};
}

std::vector<std::string> LegacyDaemonIDs(std::string_view hostName, std::string_view profile) {
  std::string host = TrimSpace(hostName);
  if (host.empty()) return {};
  // Host "mac.local" with profile "work" has base "mac" and gives mac, mac.local, mac-work,
  // mac.local-work. Host "mac" gives the same four.
  const std::string base = TrimSuffix(host, ".local");
  std::vector<std::string> candidates{base, base + ".local"};
  if (!profile.empty()) {
    candidates.push_back(base + "-" + std::string(profile));
    candidates.push_back(base + ".local-" + std::string(profile));
  }
  std::vector<std::string> out;
  for (auto& c : candidates) {
    // The base is empty when the host is just ".local"; the empty candidate is left out.
    if (c.empty() || std::find(out.begin(), out.end(), c) != out.end()) continue;
    out.push_back(std::move(c));
  }
  return out;
}

Error writeDaemonIDFile(const std::string& path, std::string_view id) {
  if (Error err = MkdirAll(PathDir(path), kDirMode)) return Wrap(err, "create parent directory");
  std::string content(id);
  // The line feed is for the file only; readTrimmed takes it off again. The id is not validated
  // here, so that is up to the caller.
  content.push_back('\n');
  Error err = WriteFileAtomic(path, content, kFileMode, kTempPattern);
  if (!err) return {};
  return Wrap(err, writeStep(err));
}

}  // namespace tavix::daemon
