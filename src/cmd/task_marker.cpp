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

std::string textKey(const Json& obj, const char* key) {
  const Json* v = FindKey(obj, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

enum class Entry { missing, directory, regular, other, failed };

Entry lstatEntry(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Entry::missing : Entry::failed;
  if (S_ISDIR(st.st_mode)) return Entry::directory;
  if (S_ISREG(st.st_mode)) return Entry::regular;
  return Entry::other;
}

}  // namespace

bool validAgentTaskMarker(std::string_view content) {
  Json obj = markerObject(content);
  if (obj.is_null()) return false;
  if (TrimSpace(textKey(obj, "managed_by")) != "tavix-daemon") return false;
  return !TrimSpace(textKey(obj, "task_id")).empty() || !TrimSpace(textKey(obj, "agent_id")).empty();
}

bool validDaemonTaskContextMarker(std::string_view content) {
  Json obj = markerObject(content);
  return !obj.is_null() && textKey(obj, "managed_by") == "tavix-daemon-task";
}

taskMarkerProbe probeTaskMarker(const std::string& markerPath, const MarkerValidator& valid) {
  switch (lstatEntry(PathDir(markerPath))) {
    case Entry::missing:
      return {};
    case Entry::directory:
      break;
    default:  // a symbolic link, a file or an unreadable entry where ".tavix" should be
      return {markerPath, taskMarkerUnsafe};
  }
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
                                      const MarkerValidator& valid) {
  if (workDir.empty()) return {std::string(relMarker), taskMarkerUnsafe};
  if (workDir[0] != '/') return {JoinPath({workDir, relMarker}), taskMarkerUnsafe};
  std::string dir = CleanPath(workDir);
  while (true) {
    taskMarkerProbe p = probeTaskMarker(JoinPath({dir, relMarker}), valid);
    if (p.State != taskMarkerAbsent) return p;
    std::string parent = PathDir(dir);
    if (parent == dir) return {};
    dir = parent;
  }
}

bool inAgentExecutionContext(const Env& env, const std::string& workDir) {
  if (!env.Get("TAVIX_AGENT_ID").empty() || !env.Get("TAVIX_TASK_ID").empty()) return true;
  return findTaskMarkerFromCWD(workDir, kAgentTaskMarker, validAgentTaskMarker).State !=
         taskMarkerAbsent;
}

bool inDaemonManagedExecutionContext(const Env& env, const std::string& workDir) {
  if (inAgentExecutionContext(env, workDir)) return true;
  if (!env.Get("TAVIX_DAEMON_PORT").empty()) return true;
  return findTaskMarkerFromCWD(workDir, kDaemonTaskContextMarker, validDaemonTaskContextMarker)
             .State != taskMarkerAbsent;
}

}  // namespace tavix::cmd
