// The Feishu connector skills: the server's bundle installed into the skill folders of
// three agent families, never over files the user changed, with every replaced skill
// rolled back when a step fails and the manifest replaced last.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "base/fs.h"
#include "base/fs_read.h"
#include "base/fs_write.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "daemon/connectors/connectors.h"
#include "daemon/serverlink/api_path.h"
#include "net/url.h"

namespace tavix::daemon::connectors {

namespace {

namespace stdfs = std::filesystem;

// Each root is taken relative to the home directory and gets its own full copy of every skill in
// the bundle, in this order; a rollback undoes them in reverse.
const std::vector<std::string_view> kSkillRoots = {".agents", ".codex", ".claude"};

// Best effort: the error is dropped because callers are cleaning up or already hold the error they
// will return. A path that does not exist counts as removed.
void removeTree(const std::string& path) {
  std::error_code ec;
  stdfs::remove_all(path, ec);
}

// mkdtemp fills in the six X in place, so `pattern` is the template before the call and the
// created path after it.
Result<std::string> makeTempDir(const std::string& dir, std::string_view prefix) {
  std::string pattern = JoinPath(dir, std::string(prefix) + "XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(PathErr("mkdtemp", pattern, errno));
  return pattern;
}

// Writes the files below `dir` (directories 0755, files 0644), each created new.
Error writeFiles(const std::string& dir, const connectorskill::FileMap& files, std::string_view stripPrefix = "") {
  for (const auto& [path, content] : files) {
    // Every path must begin with `stripPrefix`, which is cut off by length without a check: with
    // "docs/", "docs/a.md" is written as "a.md".
    const std::string rel = path.substr(stripPrefix.size());
    const std::string target = JoinPath(dir, rel);
    if (Error err = MkdirAll(PathDir(target), 0755)) return err;
    // O_EXCL makes an existing name an error, a symbolic link included, so nothing already there
    // is written through or truncated.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return PathErr("open", target, errno);
    Error err = WriteAll(fd, content);
    // The mode given to open is narrowed by the umask (077 would leave 0600), so it is set again
    // explicitly.
    if (!err && ::fchmod(fd, 0644) != 0) err = PathErr("chmod", target, errno);
    // The descriptor is closed on every path, but a close error is reported only when no earlier
    // step failed.
    if (::close(fd) != 0 && !err) err = PathErr("close", target, errno);
    if (err) return err;
  }
  return {};
}

// One finished swap in one root. It is recorded only after the new tree is at `target`, so a
// rollback never removes a target that was not replaced.
struct change {
  std::string target;
  std::string backup;  // "" when there was none
};

// Works from the newest change to the oldest. The new tree has to go first, because rename cannot
// replace a directory that still has entries.
void rollBack(const std::vector<change>& changes) {
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    removeTree(it->target);
    if (!it->backup.empty()) (void)::rename(it->backup.c_str(), it->target.c_str());
  }
}

// Sets `err` only on failure, so errno is read right after the rename that set it.
bool renameOK(const std::string& from, const std::string& to, Error& err) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  err = PathErr("rename", from, errno);
  return false;
}

}  // namespace

// This file records the installed bundle: syncFeishuSkills reads it back as `previous`, and the
// next install compares the files on disk with it.
std::string connectorSkillMarker(const std::string& home) {
  return JoinPath(home, ".local", "share", "tavix", "connector-skills", "feishu.json");
}

// `previous` must be the bundle last recorded in the manifest, since its contents decide whether
// an installed file counts as changed by the user.
Error installConnectorSkills(const std::string& home, const connectorskill::Bundle& next,
                             const connectorskill::Bundle& previous) {
  if (Error err = next.Validate()) return err;
  Result<connectorskill::FileMap> nextFiles = next.Materialize();
  if (!nextFiles) return nextFiles.error();
  Result<connectorskill::FileMap> prevFiles = previous.Materialize();
  if (!prevFiles) return prevFiles.error();

  const std::string manifest = connectorSkillMarker(home);
  const std::string manifestDir = PathDir(manifest);
  if (Error err = MkdirAll(manifestDir, 0700)) return err;
  Result<std::string> staging = makeTempDir(manifestDir, ".install-");
  if (!staging) return staging.error();
  // Runs on every return from here on. After a successful install it also discards the old
  // manifest, which has been moved into this directory by then.
  ScopeExit removeStaging([dir = *staging] { removeTree(dir); });
  // A bundle that cannot be written out fails here, before any skill folder has been touched.
  if (Error err = writeFiles(JoinPath(*staging, "content"), *nextFiles)) return err;

  std::set<std::string> skills;
  // The first path segment names the skill: "docs/a.md" and "docs/b.md" both give "docs", which
  // the set keeps once.
  for (const auto& [path, content] : *nextFiles) skills.insert(path.substr(0, path.find('/')));

  std::vector<change> changes;
  // Undoes finished swaps only; the candidate directory of the skill in progress must be removed
  // by the caller first.
  auto fail = [&changes](Error err) {
    rollBack(changes);
    return err;
  };
  const larkFailure conflict("skills_conflict", "Locally modified skills require review");
  for (std::string_view rootName : kSkillRoots) {
    const std::string root = JoinPath(home, rootName, "skills");
    if (Error err = MkdirAll(root, 0755)) return fail(err);
    for (const std::string& skill : skills) {
      // The slash keeps skill "doc" from also matching the files of "doc-tools".
      const std::string prefix = skill + "/";
      for (const auto& [path, content] : *prevFiles) {
        if (!HasPrefix(path, prefix)) continue;
        Result<std::string> installed = ReadRegularFile(JoinPath(root, path));
        // A file that is missing or cannot be read counts as modified too, so a deleted file also
        // stops the update.
        if (!installed || *installed != content) {
          return fail(vendorFailure(larkSpec(), conflict.Reason, conflict.Text));
        }
      }
      // Staged inside the root itself, so that the final rename stays within one directory and
      // needs no copying.
      Result<std::string> candidate = makeTempDir(root, ".connector-stage-");
      if (!candidate) return fail(candidate.error());
      connectorskill::FileMap own;
      for (const auto& [path, content] : *nextFiles) {
        if (HasPrefix(path, prefix)) own.emplace(path, content);
      }
      const std::string target = JoinPath(root, skill);
      if (Error err = writeFiles(*candidate, own, prefix)) {
        removeTree(*candidate);
        return fail(err);
      }
      std::string backup;
      struct stat st {};
      // lstat looks at the entry itself, so a symbolic link at the target is moved aside as a link
      // and what it points to stays untouched.
      if (::lstat(target.c_str(), &st) == 0) {
        // The random staging name makes the backup name differ per run, for example
        // ".docs-backup-.install-a1B2c3".
        backup = JoinPath(root, "." + skill + "-backup-" + PathBase(*staging));
        Error err;
        if (!renameOK(target, backup, err)) {
          removeTree(*candidate);
          return fail(err);
        }
      } else if (errno != ENOENT) {
        // Only "does not exist" means a first install; after another error it is unknown what the
        // target holds, so no swap is tried.
        Error err = PathErr("lstat", target, errno);
        removeTree(*candidate);
        return fail(err);
      }
      Error err;
      if (!renameOK(*candidate, target, err)) {
        // This swap is not in `changes` yet, so the rollback would miss it and the old skill is
        // put back here.
        if (!backup.empty()) (void)::rename(backup.c_str(), target.c_str());
        removeTree(*candidate);
        return fail(err);
      }
      changes.push_back({target, backup});
    }
  }

  OrderedJson encoded;
  to_json(encoded, next);
  const std::string stagedManifest = JoinPath(*staging, "manifest.json");
  if (Error err = WriteFileAtomic(stagedManifest, encoded.dump(), 0600)) return fail(err);
  const std::string previousManifest = JoinPath(*staging, "previous.json");
  bool movedPrevious = false;
  if (PathExists(manifest)) {
    Error err;
    if (!renameOK(manifest, previousManifest, err)) return fail(err);
    movedPrevious = true;
  }
  if (Error err; !renameOK(stagedManifest, manifest, err)) {
    // Puts the old manifest back before fail restores the old skills, so that record and folders
    // agree again.
    if (movedPrevious) (void)::rename(previousManifest.c_str(), manifest.c_str());
    return fail(err);
  }
  // The new skills are in place and recorded: what they replaced is no longer needed,
  // and keeping it would leave one more backup per skill and root after every update.
  for (const change& c : changes) {
    if (!c.backup.empty()) removeTree(c.backup);
  }
  return {};
}

Error DocumentConnectors::syncFeishuSkills(const Context& ctx, const std::string& cliVersion, const Runtime& rt) {
  // Held from reading the manifest to replacing it, so two syncs on this object cannot both start
  // from the same previous bundle.
  std::lock_guard lk(connectorSkillsMu_);
  const std::string home = deps_.env.Get("HOME");
  if (home.empty()) return NewError("$HOME is not defined");
  connectorskill::Bundle previous;
  if (Result<std::string> text = ReadRegularFile(connectorSkillMarker(home), connectorskill::kMaxBundleBytes * 2)) {
    // With exceptions switched off, bad JSON comes back as a discarded value, which the next line
    // tests.
    Json j = Json::parse(*text, nullptr, false);
    if (j.is_discarded() || FromJSON(j, previous) || previous.Validate()) return NewError("invalid local skill manifest");
  }
  Result<std::string> route = APIPath("/api/daemon/runtimes/").ID(rt.ID).Lit("/connector-skills/feishu").Build();
  if (!route) return route.error();
  connectorskill::Bundle offered;
  if (Error err = deps_.client->getJSON(ctx, *route + "?sha256=" + net::QueryEscape(previous.SHA256),
                                        [&offered](const Json& j) { return FromJSON(j, offered); })) {
    return err;
  }
  const Error cliTooOld = vendorFailure(larkSpec(), "cli_update_required", "CLI update required for skills");
  // Equal hashes mean nothing to install, but the CLI must still meet the installed bundle's
  // minimum. The empty check keeps a first install from matching an offer without a hash.
  if (!previous.SHA256.empty() && offered.SHA256 == previous.SHA256) {
    return connectorskill::VersionAtLeast(cliVersion, previous.MinCLI) ? Error() : cliTooOld;
  }
  if (Error err = offered.Validate()) return err;
  if (!connectorskill::VersionAtLeast(cliVersion, offered.MinCLI)) return cliTooOld;
  // Only a lower revision is refused: with 7 installed, 6 fails, while 7 with another hash is
  // installed.
  if (offered.Revision < previous.Revision) return NewError("skill revision downgrade rejected");
  return installConnectorSkills(home, offered, previous);
}

}  // namespace tavix::daemon::connectors
