/*
 * Decides whether a command runs inside a daemon-managed task, from environment variables first
 * and then from marker files in the working directory and its parents. The upward walk probes each
 * level and stops at the first state other than absent. A probe checks the kinds of the directory
 * and file before reading, then passes the content to a validator. The context checks count a
 * rejected or unreadable marker as being inside.
 */
#include "cmd/task_marker.h"

#include <sys/stat.h>
#include <cerrno>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"

namespace tavix::cmd {
namespace {

// The marker's content as a JSON object, or null.
Json markerObject(std::string_view content) {
  auto j = ParseJSON(content);
  if (!j || !j->is_object()) return nullptr;
  return *j;
}

// A missing key and a value that is not a string both give "", so a numeric task_id counts as
// none.
std::string textKey(const Json& obj, const char* key) {
  const Json* v = FindKey(obj, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

enum class Entry { missing, directory, regular, other, failed };

// Only ENOENT means missing. Other errors, such as denied permission, become `failed`, which the
// probe reports as taskMarkerUnsafe rather than absent.
Entry lstatEntry(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Entry::missing : Entry::failed;
  if (S_ISDIR(st.st_mode)) return Entry::directory;
  if (S_ISREG(st.st_mode)) return Entry::regular;
  return Entry::other;
}

// A symbolic link that leads to a directory.
bool linkToDirectory(const std::string& path) {
  struct stat l {}, st {};
  return ::lstat(path.c_str(), &l) == 0 && S_ISLNK(l.st_mode) && ::stat(path.c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

}  // namespace

bool validAgentTaskMarker(std::string_view content) {
  Json obj = markerObject(content);
  if (obj.is_null()) return false;
  if (TrimSpace(textKey(obj, "managed_by")) != "tavix-daemon") return false;
  return !TrimSpace(textKey(obj, "task_id")).empty() || !TrimSpace(textKey(obj, "agent_id")).empty();
}

// Compares without trimming, unlike validAgentTaskMarker, so surrounding spaces make the marker
// invalid.
bool validDaemonTaskContextMarker(std::string_view content) {
  Json obj = markerObject(content);
  return !obj.is_null() && textKey(obj, "managed_by") == "tavix-daemon-task";
}

std::string userConfigDir(const Env& env) {
  std::string home = env.Get("HOME");
  return home.empty() ? "" : JoinPath(home, ".tavix");
}

taskMarkerProbe probeTaskMarker(const std::string& markerPath, const MarkerValidator& valid,
                                std::string_view configDir) {
  // The directory is examined separately because lstat on the marker path would follow a link in
  // its directory part.
  const std::string dir = PathDir(markerPath);
  switch (lstatEntry(dir)) {
    case Entry::missing:
      return {};
    case Entry::directory:
      break;
    default:
      // The user's configuration directory may be a link; any other link, file or
      // unreadable entry where ".tavix" should be cannot be trusted.
      if (!configDir.empty() && dir == CleanPath(configDir) && linkToDirectory(dir)) break;
      return {markerPath, taskMarkerUnsafe};
  }
  // A link at the marker's own place is `other`, so it is refused even if its target holds valid
  // content.
  switch (lstatEntry(markerPath)) {
    case Entry::missing:
      return {};
    case Entry::regular:
      break;
    default:
      return {markerPath, taskMarkerUnsafe};
  }
  auto content = ReadFile(markerPath);
  if (!content || !valid(*content)) return {markerPath, taskMarkerUnsafe};
  return {markerPath, taskMarkerOwned};
}

taskMarkerProbe findTaskMarkerFromCWD(const std::string& workDir, std::string_view relMarker,
                                      const MarkerValidator& valid, std::string_view configDir) {
  // Without an absolute start there is nothing to walk up from, so the answer is taskMarkerUnsafe,
  // which callers treat as inside a context.
  if (workDir.empty()) return {std::string(relMarker), taskMarkerUnsafe};
  if (workDir[0] != '/') return {JoinPath({workDir, relMarker}), taskMarkerUnsafe};
  std::string dir = CleanPath(workDir);
  while (true) {
    taskMarkerProbe p = probeTaskMarker(JoinPath({dir, relMarker}), valid, configDir);
    if (p.State != taskMarkerAbsent) return p;
    std::string parent = PathDir(dir);
    // The root is its own parent, which ends the walk: /a/b is searched as /a/b, /a and then /.
    if (parent == dir) return {};
    dir = parent;
  }
}

bool inAgentExecutionContext(const Env& env, const std::string& workDir) {
  // Either variable settles the matter without touching the file system.
  if (!env.Get("TAVIX_AGENT_ID").empty() || !env.Get("TAVIX_TASK_ID").empty()) return true;
  return findTaskMarkerFromCWD(workDir, kAgentTaskMarker, validAgentTaskMarker,
                               userConfigDir(env))
             .State != taskMarkerAbsent;
}

bool inDaemonManagedExecutionContext(const Env& env, const std::string& workDir) {
  if (inAgentExecutionContext(env, workDir)) return true;
  if (!env.Get("TAVIX_DAEMON_PORT").empty()) return true;
  return findTaskMarkerFromCWD(workDir, kDaemonTaskContextMarker, validDaemonTaskContextMarker,
                               userConfigDir(env))
             .State != taskMarkerAbsent;
}

}  // namespace tavix::cmd
