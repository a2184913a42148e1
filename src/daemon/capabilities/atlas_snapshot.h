// Code-atlas source snapshots: the isolated copy of a repository that an atlas agent
// works in, and the source-verification run that only reports the commit a source
// resolves to.
//
// Every git child runs with the sandboxed environment (no GIT_ variable, no system or
// global configuration, no prompt, hooks off per command) except the one clone of a
// private repository, which keeps the user's own credentials but refuses every prompt.
// Each child is bound to the caller's context and has a time limit of its own; a
// cancel ends its process group.
//
// A public source is cloned only over https from a host whose every address is public,
// and the checked addresses are pinned, with https alone and no redirect, for the
// clone, the checkout of the revision and (through the snapshot's own configuration)
// every later fetch of a missing object, so git cannot resolve the name a second time
// to a private host or be sent to one. A local source becomes a detached worktree of the
// user's repository; it is recorded in the records directory while it exists, so that
// one a crash left behind is removed (and unregistered) at the next start.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "daemon/capabilities/gate.h"
#include "daemon/serverlink/task.h"
#include "daemon/serverlink/task_result.h"

namespace tavix::daemon {

// Resolves a host name to its IP addresses in text form.
using hostResolver = std::function<Result<std::vector<std::string>>(const Context&, const std::string& host)>;
// The system resolver (getaddrinfo).
Result<std::vector<std::string>> systemResolveHost(const Context& ctx, const std::string& host);

// Whether an address lies in a range a public source must never reach: private,
// loopback, link-local, unspecified, "this network" (0.0.0.0/8), shared address space
// (100.64.0.0/10), multicast, and the same behind an IPv4-mapped IPv6 address. Text
// that is no address counts as blocked.
bool blockedSourceAddress(const std::string& address);

// The public URL rules: nil, "public repository URL is invalid", "public repository
// host cannot be resolved" or "private repository hosts are not allowed". On success
// `pin` (when given) receives the value for git's http.curloptResolve:
// "host:port:addr[,addr...]".
Error validateDaemonPublicGitURL(const Context& ctx, const std::string& url, const hostResolver& resolve,
                                 std::string* pin = nullptr);

// The class of a failed private clone's standard error.
Error privateGitError(const std::string& stderrText);

// The captured standard error of the private clone: the first 16384 bytes.
inline constexpr std::size_t kAtlasGitStderrLimit = 16384;
inline constexpr Duration kPrivateCloneTimeout = std::chrono::seconds(300);
inline constexpr Duration kSourceVerificationTimeout = std::chrono::seconds(300);

struct atlasSnapshot {
  std::string dir;  // empty for a task that is no atlas task
  std::function<void()> cleanup;  // never empty
};

struct atlasSnapshotDeps {
  std::string gitProgram = "git";
  Duration gitTimeout{0};  // zero: the repository cache's git time limit
  std::string tempBase;    // empty: TMPDIR, else /tmp
  std::string homeDir;     // for the local-directory check
  std::string recordsDir;  // where live local snapshots are recorded; empty: not recorded
  hostResolver resolve;    // empty: the system resolver
  std::vector<std::string> env;  // the daemon's environment; empty: this process's
};

class AtlasSnapshots {
 public:
  explicit AtlasSnapshots(atlasSnapshotDeps deps);

  Result<atlasSnapshot> prepareCodeAtlasSnapshot(const Context& ctx, const Task& task) const;
  // The whole run of the phase "source_verification": {"revision": "<commit>"}.
  Result<TaskResult> verifyAtlasRepository(const Context& ctx, const Task& task) const;
  // Removes the local snapshots that a crash left: each recorded worktree is removed
  // from its repository (or pruned when its directory is gone) and its directory
  // deleted. Returns how many records were handled.
  int pruneStaleAtlasSnapshots() const;

  // The two command environments, for tests.
  std::vector<std::string> sandboxedEnv() const;
  std::vector<std::string> credentialedEnv() const;

 private:
  struct gitRun {
    bool ok = false;
    std::string out;
    Error err;  // a start failure or the context's end
  };
  gitRun git(const Context& ctx, const std::vector<std::string>& args, bool credentialed = false,
             std::string* stderrOut = nullptr, Duration limit = Duration::zero()) const;
  Error preparePrivateAtlasSnapshot(const Context& ctx, const std::string& target,
                                    const codeAtlasContextRecord& atlas) const;
  Result<atlasSnapshot> prepareLocal(const Context& ctx, const std::string& tmp, const std::string& target,
                                     const codeAtlasSource& source) const;
  std::string writeRecord(const std::string& repo, const std::string& tmp, const std::string& target) const;
  void removeWorktree(const std::string& repo, const std::string& target) const;

  atlasSnapshotDeps deps_;
};

}  // namespace tavix::daemon
