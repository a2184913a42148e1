/*
 * Finds the local directory a task is to work in and decides whether a path may be used. The
 * lookup picks this daemon's resource and normalizes its path, without checking that it exists or
 * is permitted. validateLocalPath does that: it applies the refusal rules to the path as written,
 * then to its resolved form, and last tries reading and writing. The rules run twice because a
 * link can lead from an allowed place into a refused one.
 */
#include "daemon/execenv/local_directory.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/fs.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"

namespace tavix::execenv {

namespace {

// Compared for equality only: /home is refused while /home/me/project passes this list. Trees
// refused at any depth are listed separately.
constexpr std::string_view kProtectedRoots[] = {"/",    "/Users", "/Users/Shared", "/home", "/root",
                                                "/var", "/etc",   "/tmp",          "/usr",  "/opt"};

// Trees refused with everything below them. "/lib" stands for every top-level
// directory whose name begins with "lib" (lib32, lib64, libexec, ...).
constexpr std::string_view kSystemTrees[] = {"/etc", "/usr", "/bin", "/sbin", "/lib", "/var", "/System", "/Library"};
constexpr std::string_view kCredentialDirs[] = {".ssh", ".gnupg", ".aws", ".config/gcloud", ".tavix"};

std::optional<std::string> resolveLinks(const std::string& path) {
  char buf[PATH_MAX];
  // Fails for a path that does not exist, so a rule whose directory is absent on this machine
  // simply has no resolved form to match.
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return CleanPath(buf);
}

bool within(std::string_view path, std::string_view tree) {
  // The slash test keeps the match on whole components: /etc/ssh is within /etc, /etcetera is not.
  return path == tree || (HasPrefix(path, tree) && path.size() > tree.size() && path[tree.size()] == '/');
}

// The system tree `clean` lies in, as the rule names it, or nothing.
std::optional<std::string> systemTreeOf(const std::string& clean) {
  for (std::string_view tree : kSystemTrees) {
    if (tree == "/lib") {
      // Cuts out the first component: /lib64/x has its next slash at index 6 and gives /lib64.
      // With no further slash the whole path is taken.
      std::string first = clean.substr(0, clean.find('/', 1));
      if (HasPrefix(first, "/lib")) return first;
      continue;
    }
    if (within(clean, tree)) return std::string(tree);
  }
  return std::nullopt;
}

// The same, for a path whose links were resolved: a tree matches also by its own
// resolved form (on macOS /etc is /private/etc).
std::optional<std::string> systemTreeOfReal(const std::string& clean) {
  if (auto tree = systemTreeOf(clean)) return tree;
  for (std::string_view tree : kSystemTrees) {
    if (tree == "/lib") continue;
    auto resolved = resolveLinks(std::string(tree));
    // Reports the tree by its listed name, not its resolved one, so the message shows the name the
    // rule uses.
    if (resolved && *resolved != tree && within(clean, *resolved)) return std::string(tree);
  }
  return std::nullopt;
}

std::optional<std::string> credentialDirOf(const std::string& clean, std::string_view homeDir, bool resolve) {
  if (homeDir.empty()) return std::nullopt;
  for (std::string_view rel : kCredentialDirs) {
    std::string dir = JoinPath(homeDir, rel);
    if (within(clean, dir)) return dir;
    if (resolve) {
      // A credential directory may itself be a link, for example .ssh kept in another folder; its
      // target is refused as well.
      if (auto resolved = resolveLinks(dir); resolved && within(clean, *resolved)) return dir;
    }
  }
  return std::nullopt;
}

std::pair<std::string, bool> prefixRules(const std::string& clean, std::string_view homeDir, bool resolve) {
  if (auto tree = resolve ? systemTreeOfReal(clean) : systemTreeOf(clean)) {
    return {"path is inside the system directory " + Quote(*tree), true};
  }
  if (auto cred = credentialDirOf(clean, homeDir, resolve)) {
    return {"path is inside the credential directory " + Quote(*cred), true};
  }
  return {"", false};
}

}  // namespace

Result<std::string> normalizeLocalPath(std::string_view path) {
  std::string p = TrimSpace(path);
  if (p.empty()) return Fail(NewError("local_directory: local_path is empty"));
  if (!HasPrefix(p, "/")) return Fail(Errorf("local_directory: local_path must be absolute, got {}", Quote(p)));
  return CleanPath(p);
}

// Judges the text of the path without touching the file system. The home directory is refused only
// as a whole; directories below it pass unless a credential rule matches.
std::pair<std::string, bool> isBlacklistedLocalPath(const std::string& path, std::string_view homeDir) {
  std::string clean = CleanPath(path);
  for (std::string_view root : kProtectedRoots) {
    if (clean == root) return {"path is a protected system root " + Quote(root), true};
  }
  if (!homeDir.empty() && clean == CleanPath(homeDir)) return {"path is the user's home directory", true};
  return prefixRules(clean, homeDir, false);
}

// Expects a path with its links already resolved, and so compares it with the resolved form of
// each rule too. A home reached through a link is recognized this way.
std::pair<std::string, bool> isBlacklistedRealPath(const std::string& realPath, std::string_view homeDir) {
  std::string clean = CleanPath(realPath);
  for (std::string_view root : kProtectedRoots) {
    if (clean == root) return {"path is a protected system root " + Quote(root), true};
    if (auto resolved = resolveLinks(std::string(root)); resolved && clean == *resolved) {
      return {"path is a protected system root " + Quote(root), true};
    }
  }
  if (!homeDir.empty()) {
    std::string home = CleanPath(homeDir);
    auto resolvedHome = resolveLinks(home);
    if (clean == home || (resolvedHome && clean == *resolvedHome)) return {"path is the user's home directory", true};
  }
  return prefixRules(clean, homeDir, true);
}

Error checkDirReadWrite(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Wrapf(PathErr("open", dir, errno), "read {}", Quote(dir));
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared before the loop and saved before closedir can change it.
  errno = 0;
  while (::readdir(d) != nullptr) {
  }
  int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return Wrapf(PathErr("readdirent", dir, readErr), "read {}", Quote(dir));
  // Creating a real file also catches what permission bits do not show, such as a read-only mount.
  // mkstemp replaces the X characters with a unique suffix, so existing files are not touched.
  std::string probe = JoinPath(dir, ".tavix-rwcheck-XXXXXX");
  int fd = ::mkstemp(probe.data());
  if (fd < 0) return Wrapf(PathErr("open", probe, errno), "write {}", Quote(dir));
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

Error validateLocalPath(const std::string& absPath, std::string_view homeDir) {
  if (absPath.empty()) return NewError("local_directory: local_path is empty");
  if (!HasPrefix(absPath, "/")) return Errorf("local_directory: local_path must be absolute, got {}", Quote(absPath));
  // Comes before stat, so a path refused by its text gets that reason whether or not it exists.
  if (auto [reason, refused] = isBlacklistedLocalPath(absPath, homeDir); refused) {
    return Errorf("local_directory: {} ({})", reason, Quote(absPath));
  }
  struct stat st {};
  if (::stat(absPath.c_str(), &st) != 0) {
    if (errno == ENOENT) return Errorf("local_directory: path does not exist: {}", Quote(absPath));
    return Wrapf(PathErr("stat", absPath, errno), "local_directory: stat {}", Quote(absPath));
  }
  if (!S_ISDIR(st.st_mode)) return Errorf("local_directory: path is not a directory: {}", Quote(absPath));
  char buf[PATH_MAX];
  if (::realpath(absPath.c_str(), buf) == nullptr) {
    return Wrapf(PathErr("realpath", absPath, errno), "local_directory: resolve symlinks for {}", Quote(absPath));
  }
  std::string real = CleanPath(buf);
  // Catches what the first check cannot see: /home/me/link pointing to /etc passes as text and is
  // refused here. The message differs by whether resolving changed the path.
  if (auto [reason, refused] = isBlacklistedRealPath(real, homeDir); refused) {
    if (real == CleanPath(absPath)) return Errorf("local_directory: {} (canonical path {})", reason, Quote(absPath));
    return Errorf("local_directory: {} (symlink target of {} is {})", reason, Quote(absPath), Quote(real));
  }
  return Wrap(checkDirReadWrite(absPath), "local_directory");
}

Result<std::optional<localDirectoryAssignment>> findLocalDirectoryAssignment(
    const std::vector<ProjectResourceForEnv>& resources, std::string_view daemonID) {
  std::optional<localDirectoryAssignment> match;
  for (const ProjectResourceForEnv& res : resources) {
    if (res.ResourceType != kLocalDirectoryResourceType) continue;
    localDirectoryRef ref;
    auto j = ParseJSON(res.ResourceRef);
    Error err = j ? Error() : j.error();
    if (!err && !j->is_object() && !j->is_null()) {
      err = Errorf("json: cannot unmarshal {} into localDirectoryRef", j->type_name());
    }
    for (auto [key, field] : {std::pair{"local_path", &ref.LocalPath}, {"daemon_id", &ref.DaemonID},
                              {"label", &ref.Label}}) {
      // After the first error no further field is read, so the parsed value is not touched when
      // parsing failed.
      if (!err) err = ReadField(*j, key, *field);
    }
    if (err) return Fail(Wrap(err, "local_directory: parse resource_ref"));
    ref.DaemonID = TrimSpace(ref.DaemonID);
    // Fails the whole lookup, even if another resource matches, because it cannot be told which
    // daemon the entry is meant for.
    if (ref.DaemonID.empty()) return Fail(NewError("local_directory: resource_ref missing daemon_id"));
    if (ref.DaemonID != daemonID) continue;
    // Two directories for one daemon are an error and not a first-wins choice; the order of the
    // resources must not decide where a task works.
    if (match) {
      return Fail(Errorf(
          "local_directory: project has multiple local_directory resources for this daemon ({} and {}); remove the "
          "extra in project settings",
          Quote(match->AbsPath), Quote(TrimSpace(ref.LocalPath))));
    }
    auto abs = normalizeLocalPath(ref.LocalPath);
    if (!abs) return Fail(abs.error());
    char buf[PATH_MAX];
    // A path that cannot be resolved, for instance because it does not exist, keeps its normalized
    // form, so the lookup still succeeds.
    std::string real = ::realpath(abs->c_str(), buf) != nullptr ? std::string(buf) : *abs;
    match = localDirectoryAssignment{std::move(ref), *abs, std::move(real)};
  }
  return match;
}

Result<std::optional<localDirectoryAssignment>> localDirectoryAssignmentForTask(const LocalDirectoryTaskFacts& task,
                                                                                std::string_view daemonID) {
  // A leader task gets no directory even when the project has one for this daemon. This test comes
  // first, so it also outranks the assignment or error carried by the other kind.
  if (task.IsLeaderTask) return std::optional<localDirectoryAssignment>();
  if (task.IsCodeAtlasTask) {
    if (task.CodeAtlasError) return Fail(task.CodeAtlasError);
    return task.CodeAtlasAssignment;
  }
  return findLocalDirectoryAssignment(task.ProjectResources, daemonID);
}

}  // namespace tavix::execenv
