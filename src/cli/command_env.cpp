/*
 * Gives commands their streams, API client, waits and file access through one object, whose hooks
 * can replace some of the defaults. The path helpers at the top serve fileWithinWorkingDir, which
 * resolves links in both the working directory and the file and then judges by the relative path
 * between them. pathInWorkDir and readLocalFile take relative names from workDir when one is set.
 */
#include "cli/command_env.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <istream>
#include <optional>
#include <ostream>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"

namespace tavix::cli {
namespace {

// The path with every symbolic link resolved, or nothing when some element is
// missing or unreadable.
std::optional<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// The views point into `clean`, which must outlive them. Empty elements, as from doubled slashes,
// are dropped.
std::vector<std::string_view> pathElements(std::string_view clean) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < clean.size();) {
    std::size_t j = clean.find('/', i);
    if (j == std::string_view::npos) j = clean.size();
    if (j > i) out.push_back(clean.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The relative path from one clean absolute path to another.
std::string relativePath(const std::string& base, const std::string& target) {
  // From /work/a to /work/b/c one element is shared, so the parts are "..", "b" and "c" and the
  // result is "../b/c".
  auto from = pathElements(base);
  auto to = pathElements(target);
  std::size_t common = 0;
  while (common < from.size() && common < to.size() && from[common] == to[common]) ++common;
  std::vector<std::string_view> parts(from.size() - common, "..");
  parts.insert(parts.end(), to.begin() + static_cast<std::ptrdiff_t>(common), to.end());
  if (parts.empty()) return ".";
  return JoinStrings(parts, "/");
}

std::string currentDir(const std::string& workDir) {
  if (!workDir.empty()) return workDir;
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return "";
  return buf;
}

}  // namespace

std::istream& CommandEnv::In() const { return *io.in; }
std::ostream& CommandEnv::Out() const { return *io.out; }
std::ostream& CommandEnv::Err() const { return *io.err; }

Result<std::shared_ptr<APIClient>> CommandEnv::Client() const {
  if (!newClient) return Fail(NewError("no API client available"));
  auto client = newClient();
  // Transfers show their progress only to a person watching.
  if (client && *client && io.errIsTerminal) (*client)->ProgressOut = io.err;
  return client;
}

Error CommandEnv::RequireAgentTaskToken() const {
  return requireAgentTaskToken ? requireAgentTaskToken() : Error();
}

Result<std::string> CommandEnv::RequireWorkspaceID(const APIClient& client) const {
  // The hook comes first and replaces the look at client.WorkspaceID altogether.
  if (requireWorkspaceID) return requireWorkspaceID();
  if (!client.WorkspaceID.empty()) return client.WorkspaceID;
  return Fail(NewError("workspace_id is required: use --workspace-id flag, set TAVIX_WORKSPACE_ID "
                       "env, or run 'tavix config set workspace_id <id>'"));
}

bool CommandEnv::Sleep(const Context& c, Duration d) const {
  return retrySleep ? retrySleep(c, d) : assigneeResolveRetrySleep(c, d);
}

std::string CommandEnv::HomeDir() const { return env.Get("HOME"); }

// True tells the caller to stop retrying, which is how getAssigneeJSON reads it. An ended context
// is noticed before any wait starts.
bool assigneeResolveRetrySleep(const Context& ctx, Duration d) {
  if (ctx.Done()) return true;
  return ctx.WaitFor(d);
}

Result<bool> fileWithinWorkingDir(const std::string& workDir, std::string_view path) {
  std::string cwd = currentDir(workDir);
  if (cwd.empty()) return Fail(NewError("getwd: cannot determine the working directory"));
  // Both sides need their links resolved, or a working directory reached through a link would seem
  // to lie elsewhere than its own files.
  std::string base = realPath(cwd).value_or(CleanPath(cwd));
  std::string full = HasPrefix(path, "/") ? CleanPath(path) : JoinPath(cwd, path);
  std::string resolved;
  // A file that does not exist yet has no real path, so its directory is resolved instead and the
  // name joined back on.
  if (auto r = realPath(full)) {
    resolved = *r;
  } else if (auto dir = realPath(PathDir(full))) {
    resolved = JoinPath(*dir, PathBase(full));
  } else {
    resolved = CleanPath(full);
  }
  std::string rel = relativePath(base, resolved);
  // Matching "../" with its slash keeps a file named "..notes" inside. The working directory
  // itself gives "." and counts as inside.
  return !(rel == ".." || HasPrefix(rel, "../"));
}

std::string pathInWorkDir(const CommandEnv& env, std::string_view path) {
  if (HasPrefix(path, "/") || env.workDir.empty()) return std::string(path);
  return JoinPath(env.workDir, path);
}

Result<std::string> readLocalFile(const CommandEnv& env, std::string_view path) {
  auto data = ReadFile(pathInWorkDir(env, path));
  if (data) return data;
  // Name the file as the user typed it, not as it was joined to the directory.
  if (auto* pe = As<PathError>(data.error())) {
    return Fail(MakeError<PathError>(pe->Op(), std::string(path), pe->Unwrap()));
  }
  return data;
}

}  // namespace tavix::cli
