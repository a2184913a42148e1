// The daemon's traffic of code wikis: the heartbeat's refresh of a workspace's local
// copies, the copy a task needs before its environment is built, and the upload of a
// wiki-maintaining task's pages as the project's new snapshot.
//
// Every failure is logged and swallowed: no task fails because of the code wiki.
//
// Threads. Each entry point runs on its caller's thread: the refreshes as the daemon's
// short tasks (at most one per workspace at a time, which the heartbeats see to),
// ensureCodeWikiCache on a task's worker, the uploads as short tasks. cacheMu_
// (codeWikiCacheMu) guards every currency test with the swap that follows it; fetches,
// the writing of a new copy and the uploads run without it, and each ends when its
// context does (the daemon's stop). The deps are fixed at construction and only read
// after.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "daemon/ports/task_neighbours.h"
#include "daemon/serverlink/client.h"
#include "daemon/serverlink/task.h"
#include "net/http_client.h"

namespace tavix::codewiki {

// The total time limit of one upload.
inline constexpr Duration kUploadTimeout = std::chrono::seconds(60);

// The snapshots the refresh and the task copy read from the server.
class SnapshotSource {
 public:
  virtual ~SnapshotSource() = default;
  virtual Result<std::vector<daemon::CodeWikiSnapshotMeta>> ListCodeWikiSnapshots(
      const Context& ctx, const std::string& workspaceID) const = 0;
  virtual Result<daemon::CodeWikiSnapshot> GetCodeWikiSnapshot(const Context& ctx, const std::string& workspaceID,
                                                               const std::string& wikiProjectID) const = 0;
};
// The daemon's REST client as a SnapshotSource.
std::shared_ptr<SnapshotSource> clientSnapshotSource(std::shared_ptr<daemon::Client> client);

struct CodeWikiSyncDeps {
  std::shared_ptr<SnapshotSource> source;  // none: no downloads
  std::string workspacesRoot;
  std::string serverBaseURL;
  Logger logger;
  // The task's environment root (execenv's prediction), where its checkout lives.
  std::function<std::string(const std::string& workspacesRoot, const std::string& workspaceID,
                            const std::string& taskID)>
      predictRootDir;
  // Extra certificate authorities for the upload (tests); empty: the system's.
  std::string extraCAFile;
  // Called on the replacing thread with each new copy's project once the copy is
  // written and before its swap waits for the lock (tests hold a replacement there).
  std::function<void(const std::string& wikiProjectID)> copyWritten;
};

class CodeWikiSync final : public daemon::codeWikiCopies {
 public:
  explicit CodeWikiSync(CodeWikiSyncDeps deps);

  // Refreshes every stale copy of the workspace, in the server's order.
  void syncWorkspaceCodeWiki(const Context& ctx, const std::string& workspaceID);
  // The directory of the project's copy, made current when the server can be reached;
  // an older copy when not; "" when there is none to use.
  std::string ensureCodeWikiCache(const Context& ctx, const std::string& workspaceID,
                                  const daemon::CodeWikiContextData& wiki) override;
  // Uploads the pages of the task's wiki checkout (gzip JSON PUT, the task's token).
  void syncCodeWikiSnapshot(const Context& ctx, const daemon::Task& task) override;
  std::string codeWikiRefusal(const daemon::Task& task) const override;

 private:
  // Writes the new copy, then under cacheMu_ swaps it in unless the copy became current
  // meanwhile.
  Error installCopy(const Context& ctx, const std::string& dir, const std::string& wikiProjectID,
                    const std::string& stamp, const std::vector<daemon::CodeWikiPage>& pages);

  const CodeWikiSyncDeps deps_;
  net::HttpClient upload_;
  std::mutex cacheMu_;  // codeWikiCacheMu
};

// The gzip form (default level) of the bytes.
Result<std::string> gzipBytes(std::string_view data);

}  // namespace tavix::codewiki
