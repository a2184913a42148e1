/*
 * Creates files and directories in a work directory, notes each one in a manifest, and later
 * undoes them from that manifest. The recording functions append to a manifest the caller owns in
 * memory. writeSidecarManifest saves it in the environment root, and CleanupSidecars works from
 * the saved copy alone, so whatever is recorded after the last save is unknown to it. Order within
 * the manifest carries meaning: the clean-up walks directories and replaced files backwards,
 * undoing the latest first.
 */
#include "daemon/execenv/sidecar.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/fs.h"
#include "base/fs_read.h"
#include "base/json.h"
#include "base/quote.h"
#include "daemon/execenv/markers.h"
#include "protocol/channel_context_marker.h"

namespace tavix::execenv {

const Error errPathPreExists = NewError("execenv: refuse to overwrite pre-existing path");

namespace {

constexpr int kSkillDirAttempts = 64;

// lstat: 0 when something is there, ENOENT when not, another errno otherwise.
int lstatErrno(const std::string& path, struct stat* st = nullptr) {
  // Stands in when the caller only wants to know whether something is there.
  struct stat local {};
  if (::lstat(path.c_str(), st ? st : &local) == 0) return 0;
  return errno;
}

// Creates the file exclusively (nothing may be at the path, not even a link), with
// exactly `mode`.
Error writeNewFile(const std::string& path, std::string_view data, mode_t mode) {
  // O_EXCL makes the kernel refuse an existing path, so nothing can slip in between a caller's
  // lstat and this open.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return PathErr("open", path, errno);
  Error err;
  std::size_t off = 0;
  while (off < data.size()) {
    // write may take fewer bytes than asked, so the loop goes on from the offset reached.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = PathErr("write", path, errno);
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  // The mode given to open is reduced by the umask: 0666 under umask 022 would give 0644. Setting
  // it again on the descriptor makes it exact.
  if (!err && ::fchmod(fd, mode) != 0) err = PathErr("chmod", path, errno);
  if (::close(fd) != 0 && !err) err = PathErr("close", path, errno);
  // A half-written file would be in no manifest, so it is taken away here. The exclusive open
  // proves it is our own.
  if (err) ::unlink(path.c_str());
  return err;
}

// Keeps errPathPreExists as the cause, so callers can test for it with Is while the text also
// names the path.
Error preExists(const std::string& path) { return WithCause(errPathPreExists.Message() + ": " + path, errPathPreExists); }

// Empty lists are left out, and a null manifest becomes an empty object. Modes are stored as plain
// numbers, so 0644 is saved as 420.
OrderedJson manifestJSON(const sidecarManifest* m) {
  OrderedJson j = OrderedJson::object();
  if (m == nullptr) return j;
  if (!m->Files.empty()) j["files"] = m->Files;
  if (!m->Dirs.empty()) j["dirs"] = m->Dirs;
  if (!m->Replaced.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const replacedFile& r : m->Replaced) {
      list.push_back(OrderedJson{{"path", r.Path}, {"backup", r.Backup}, {"mode", r.Mode}});
    }
    j["replaced"] = std::move(list);
  }
  return j;
}

// Puts a replaced file's earlier bytes and mode back, then drops the copy.
Error restoreReplaced(const replacedFile& r) {
  auto bytes = ReadRegularFile(r.Backup);
  if (!bytes) return Wrapf(bytes.error(), "restore {}", r.Path);
  // The copy is dropped only after this write succeeds; on failure it is still there as the last
  // holder of the earlier bytes.
  if (Error err = WriteFileAtomic(r.Path, *bytes, r.Mode)) return Wrapf(err, "restore {}", r.Path);
  ::unlink(r.Backup.c_str());
  return {};
}

}  // namespace

sidecarManifest newSidecarManifest(const std::string& envRoot) {
  sidecarManifest m;
  if (!envRoot.empty()) m.backupDir = JoinPath(envRoot, kSidecarBackupDirName);
  return m;
}

Error recordMkdirAll(const std::string& path, mode_t mode, sidecarManifest* manifest) {
  if (manifest == nullptr || path.empty()) return MkdirAll(path, mode);
  std::vector<std::string> created;
  std::string cur = CleanPath(path);
  // Climbs from the target to the first ancestor that exists. With only /w present, /w/a/b
  // collects /w/a/b and then /w/a.
  for (;;) {
    int e = lstatErrno(cur);
    if (e == 0) break;
    if (e != ENOENT) return Wrapf(PathErr("lstat", cur, e), "stat ancestor {}", cur);
    created.push_back(cur);
    std::string parent = PathDir(cur);
    // Stops at the root, which is its own parent, or at the start of a relative path.
    if (parent == cur || parent == ".") break;
    cur = parent;
  }
  if (Error err = MkdirAll(path, mode)) return err;
  // Reversed so that a parent is listed before its children; the clean-up depends on this to
  // remove children first.
  for (auto it = created.rbegin(); it != created.rend(); ++it) manifest->Dirs.push_back(*it);
  return {};
}

Error recordWriteFile(const std::string& path, std::string_view data, mode_t mode, sidecarManifest* manifest) {
  if (manifest == nullptr) return WriteFileAtomic(path, data, mode);
  int e = lstatErrno(path);
  if (e == 0) return preExists(path);
  if (e != ENOENT) return Wrapf(PathErr("lstat", path, e), "stat target {}", path);
  if (Error err = writeNewFile(path, data, mode)) {
    // The path appeared after the lstat above; callers get the same error as if it had been there
    // from the start.
    if (Is(err, ErrExist)) return preExists(path);
    return err;
  }
  manifest->Files.push_back(path);
  return {};
}

Error recordReplaceFile(const std::string& path, std::string_view data, mode_t mode, sidecarManifest* manifest) {
  if (manifest == nullptr) return WriteFileAtomic(path, data, mode);
  struct stat st {};
  int e = lstatErrno(path, &st);
  // Nothing to save, so the file is recorded as created and the clean-up deletes it instead of
  // restoring it.
  if (e == ENOENT) return recordWriteFile(path, data, mode, manifest);
  if (e != 0) return Wrapf(PathErr("lstat", path, e), "stat target {}", path);
  // Links, directories and special files have no bytes that could be put back this way, so they
  // are refused, not replaced.
  if (!S_ISREG(st.st_mode) || manifest->backupDir.empty()) return preExists(path);

  auto old = ReadRegularFile(path);
  if (!old) return Wrapf(old.error(), "save {}", path);
  if (Error err = MkdirAll(manifest->backupDir, 0700)) return Wrapf(err, "save {}", path);
  std::string tmpl = JoinPath(manifest->backupDir, "replaced-XXXXXX");
  // mkstemp fills in the X characters in place, so tmpl then holds a unique name and two replaced
  // files never share a copy.
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Wrapf(PathErr("create", tmpl, errno), "save {}", path);
  ::close(fd);
  // The copy is private to the owner whatever the original allowed; the original mode travels in
  // the manifest entry.
  if (Error err = WriteFileAtomic(tmpl, *old, 0600)) {
    ::unlink(tmpl.c_str());
    return Wrapf(err, "save {}", path);
  }
  // Recorded before the file changes, so a failed write below is still put right.
  manifest->Replaced.push_back({path, tmpl, static_cast<mode_t>(st.st_mode & 07777)});
  return WriteFileAtomic(path, data, mode);
}

Result<std::pair<std::string, std::string>> allocateCollisionFreeSkillDir(const std::string& skillsDir,
                                                                          std::string_view baseSlug) {
  for (int attempt = 0; attempt < kSkillDirAttempts; ++attempt) {
    std::string name(baseSlug);
    if (attempt == 1) name += "-tavix";
    if (attempt >= 2) name = fmt::format("{}-tavix-{}", baseSlug, attempt);
    std::string full = JoinPath(skillsDir, name);
    int e = lstatErrno(full);
    // Checked without following links, so a dangling link counts as taken. The name is not
    // reserved: the caller still has to create it.
    if (e == ENOENT) return std::make_pair(name, full);
    if (e != 0) return Fail(Wrapf(PathErr("lstat", full, e), "stat candidate {}", full));
  }
  return Fail(Errorf("allocate collision-free skill dir under {}: exhausted {} attempts for base {}", skillsDir,
                     kSkillDirAttempts, Quote(baseSlug)));
}

Error writeSidecarManifest(const std::string& envRoot, const sidecarManifest* manifest, WriteSync sync) {
  if (envRoot.empty()) return {};
  return WriteFileAtomic(JoinPath(envRoot, kSidecarManifestName), MarshalGo(manifestJSON(manifest)), 0644, "", sync);
}

std::string existingLegacyPathWhenCanonicalMissing(const std::string& canonical, const std::string& legacy) {
  if (!PathExists(canonical) && PathExists(legacy)) return legacy;
  // Also the answer when neither exists, so a reader then gets a not-found error for the canonical
  // name.
  return canonical;
}

std::string sidecarManifestPathForRead(const std::string& envRoot) {
  return existingLegacyPathWhenCanonicalMissing(JoinPath(envRoot, kSidecarManifestName),
                                                JoinPath(envRoot, kLegacySidecarManifestName));
}

Result<sidecarManifest> parseSidecarManifest(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  sidecarManifest m;
  if (Error err = ReadField(*j, "files", m.Files)) return Fail(err);
  if (Error err = ReadField(*j, "dirs", m.Dirs)) return Fail(err);
  if (const Json* list = FindKey(*j, "replaced"); list != nullptr && list->is_array()) {
    for (const Json& item : *list) {
      replacedFile r;
      std::int64_t mode = 0;
      if (Error err = ReadField(item, "path", r.Path)) return Fail(err);
      if (Error err = ReadField(item, "backup", r.Backup)) return Fail(err);
      if (Error err = ReadField(item, "mode", mode)) return Fail(err);
      // Keeps only the permission, setuid, setgid and sticky bits, whatever number the file holds.
      r.Mode = static_cast<mode_t>(mode & 07777);
      // An entry lacking either path cannot be restored and is dropped.
      if (!r.Path.empty() && !r.Backup.empty()) m.Replaced.push_back(std::move(r));
    }
  }
  return m;
}

std::pair<bool, bool> dirHasEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {false, errno == ENOENT};
  bool has = false;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") {
      has = true;
      break;
    }
  }
  ::closedir(d);
  return {has, true};
}

Error CleanupSidecars(const std::string& envRoot) {
  if (envRoot.empty()) return {};
  std::string path = sidecarManifestPathForRead(envRoot);
  auto text = ReadRegularFile(path);
  if (!text) {
    // No manifest means nothing was recorded or it was already cleaned up, so a second call
    // succeeds.
    if (Is(text.error(), ErrNotExist)) return {};
    return Wrapf(text.error(), "read sidecar manifest {}", path);
  }
  auto parsed = parseSidecarManifest(*text);
  if (!parsed) return Wrapf(parsed.error(), "parse sidecar manifest {}", path);
  const sidecarManifest& m = *parsed;

  Error first;
  // Keeps the first failure while the later steps still run.
  auto note = [&first](Error err) {
    if (err && !first) first = err;
  };
  std::vector<std::string> markers;
  for (const std::string& f : m.Files) markers.push_back(f);
  for (const replacedFile& r : m.Replaced) markers.push_back(r.Path);
  for (const std::string& f : markers) {
    // Matches paths such as /w/.tavix/agent-task.json. This runs before the loops below delete or
    // restore those files.
    if (PathBase(f) == "agent-task.json" && PathBase(PathDir(f)) == ".tavix") {
      note(Wrapf(protocol::removeChannelContextReadMarker(f),
                 "remove channel context read marker near {}", f));
    }
  }
  for (const std::string& f : m.Files) {
    if (::unlink(f.c_str()) != 0 && errno != ENOENT) note(Wrapf(PathErr("remove", f, errno), "remove {}", f));
  }
  // Latest first: if one path was replaced twice, its oldest copy is written last and wins.
  for (auto it = m.Replaced.rbegin(); it != m.Replaced.rend(); ++it) note(restoreReplaced(*it));
  for (auto it = m.Dirs.rbegin(); it != m.Dirs.rend(); ++it) {
    const std::string& d = *it;
    if (::rmdir(d.c_str()) == 0 || errno == ENOENT) continue;
    // Saved because the directory check below may change errno.
    int e = errno;
    auto [has, readable] = dirHasEntries(d);
    if (readable && has) continue;  // holds files the manifest does not list
    note(Wrapf(PathErr("rmdir", d, e), "rmdir {}", d));
  }
  // Uses the path that was read, so a manifest under the legacy name is the one removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    note(Wrapf(PathErr("remove", path, errno), "remove manifest {}", path));
  }
  ::rmdir(JoinPath(envRoot, kSidecarBackupDirName).c_str());  // only when nothing is left in it
  return first;
}

Error removeReusedManagedSkillDirs(const std::string& envRoot, const std::string& skillsDir) {
  if (envRoot.empty() || skillsDir.empty()) return {};
  std::string path = sidecarManifestPathForRead(envRoot);
  auto text = ReadRegularFile(path);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return {};
    return Wrap(text.error(), "read sidecar manifest for reuse skill rollback");
  }
  auto m = parseSidecarManifest(*text);
  if (!m) return Wrap(m.error(), "parse sidecar manifest for reuse skill rollback");
  std::string cleanSkills = CleanPath(skillsDir);
  Error first;
  for (const std::string& d : m->Dirs) {
    // Only direct children count: for skills directory /w/s, /w/s/deploy matches, while
    // /w/s/deploy/docs does not and goes along with its parent.
    if (PathDir(CleanPath(d)) != cleanSkills) continue;
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
    if (ec && !first) first = Wrapf(Errorf("{}", ec.message()), "remove managed skill dir {}", d);
  }
  return first;
}

}  // namespace tavix::execenv
