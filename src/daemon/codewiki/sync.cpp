// The refresh, the task copy and the upload of code wikis.
#include "daemon/codewiki/sync.h"

#include <zlib.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "daemon/codewiki/cache.h"
#include "daemon/codewiki/pages.h"
#include "net/url.h"

namespace tavix::codewiki {
namespace {

// Carries wiki snapshots between the server and the local disk in both directions. Downwards,
// syncWorkspaceCodeWiki refreshes the wikis listed for a workspace and ensureCodeWikiCache
// supplies one task; both compare stamps under cacheMu_, fetch through deps_.source without the
// lock and pass the pages to installCopy, which compares again before the swap. Upwards,
// syncCodeWikiSnapshot collects a task's pages, compresses them and sends them with PUT, while
// codeWikiRefusal makes the same collection only to report why it would fail. The adapter here
// lets a daemon::Client serve as the source.
class clientSource final : public SnapshotSource {
 public:
  explicit clientSource(std::shared_ptr<daemon::Client> client) : client_(std::move(client)) {}
  Result<std::vector<daemon::CodeWikiSnapshotMeta>> ListCodeWikiSnapshots(
      const Context& ctx, const std::string& workspaceID) const override {
    return client_->ListCodeWikiSnapshots(ctx, workspaceID);
  }
  Result<daemon::CodeWikiSnapshot> GetCodeWikiSnapshot(const Context& ctx, const std::string& workspaceID,
                                                       const std::string& wikiProjectID) const override {
    return client_->GetCodeWikiSnapshot(ctx, workspaceID, wikiProjectID);
  }

 private:
  std::shared_ptr<daemon::Client> client_;
};

std::string uploadBody(const std::vector<CodeWikiPage>& pages) {
  // Made an array from the start: a default value would be written as null, not [], for an empty
  // page list.
  OrderedJson list = OrderedJson::array();
  for (const CodeWikiPage& p : pages) {
    OrderedJson page;
    page["path"] = p.Path;
    page["title"] = p.Title;
    page["content"] = p.Content;
    list.push_back(std::move(page));
  }
  OrderedJson body;
  body["pages"] = std::move(list);
  return MarshalGo(body);
}

}  // namespace

std::shared_ptr<SnapshotSource> clientSnapshotSource(std::shared_ptr<daemon::Client> client) {
  // A null client gives a null source, which the methods below test for before they fetch, rather
  // than an adapter that would crash on its first call.
  if (!client) return nullptr;
  return std::make_shared<clientSource>(std::move(client));
}

// Compresses in one deflate call, which works because the whole input is in memory and the output
// buffer is sized for the worst case beforehand.
Result<std::string> gzipBytes(std::string_view data) {
  z_stream zs{};
  // 15 window bits plus 16: a gzip header and trailer rather than zlib's.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(NewError("gzip: cannot initialise"));
  }
  std::string out;
  // deflateBound is an upper limit for a single Z_FINISH call on this stream, so no loop that
  // grows the buffer is needed.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  // zlib declares next_in without const by default, but deflate only reads from it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t written = zs.total_out;
  // Runs before the result is tested, so the failure path frees the stream's memory too.
  deflateEnd(&zs);
  // Only Z_STREAM_END means the trailer has been written; Z_OK would mean that output space ran
  // out.
  if (rc != Z_STREAM_END) return Fail(NewError("gzip: compression did not finish"));
  out.resize(written);
  return out;
}

// upload_ reads deps_ because deps has been moved from by then. Members are initialised in the
// order of their declaration, so deps_ must stay declared before upload_.
CodeWikiSync::CodeWikiSync(CodeWikiSyncDeps deps)
    : deps_(std::move(deps)), upload_(net::HttpClient(kUploadTimeout).WithExtraCAFile(deps_.extraCAFile)) {}

Error CodeWikiSync::installCopy(const Context& ctx, const std::string& dir, const std::string& wikiProjectID,
                                const std::string& stamp, const std::vector<CodeWikiPage>& pages) {
  // Written without the lock, however large: only the swap waits for it.
  Result<StagedWikiCopy> staged = StageCodeWikiCopy(ctx, dir, wikiProjectID, stamp, pages);
  if (!staged) return staged.error();
  // Called with the copy staged but not yet visible, and without cacheMu_ held.
  if (deps_.copyWritten) deps_.copyWritten(wikiProjectID);
  // staged is declared before the lock and so is destroyed after it; swapping the two would do the
  // clean-up while others wait.
  std::lock_guard lock(cacheMu_);
  // Another activity may have made it current meanwhile; the staged copy is then
  // dropped (after the lock, with the rest of what it leaves).
  if (WikiCacheCurrent(dir, stamp)) return {};
  return staged->Install();
}

// A failure for one wiki is logged and the loop goes on, so it does not keep the others from being
// refreshed.
void CodeWikiSync::syncWorkspaceCodeWiki(const Context& ctx, const std::string& workspaceID) {
  if (!deps_.source || TrimSpace(deps_.workspacesRoot).empty() || TrimSpace(workspaceID).empty()) return;
  Result<std::vector<daemon::CodeWikiSnapshotMeta>> list = deps_.source->ListCodeWikiSnapshots(ctx, workspaceID);
  if (!list) {
    deps_.logger.Warn("code wiki snapshot list failed", {{"workspace", workspaceID}, {"error", list.error()}});
    return;
  }
  for (const daemon::CodeWikiSnapshotMeta& entry : *list) {
    const std::string project = TrimSpace(entry.WikiProjectID);
    const std::string stamp = TrimSpace(entry.SyncedAt);
    // Without a stamp there is nothing to compare a local copy with.
    if (project.empty() || stamp.empty()) continue;
    // An id that cannot name a directory never gets a copy: fetching it at every
    // heartbeat would only download what cannot be kept.
    const std::string dir = CodeWikiCacheDir(deps_.workspacesRoot, workspaceID, entry.WikiProjectID);
    if (dir.empty()) continue;
    {
      // The lock covers only the comparison, so a slow download does not hold up other users of
      // the cache.
      std::lock_guard lock(cacheMu_);
      if (WikiCacheCurrent(dir, stamp)) continue;
    }
    Result<daemon::CodeWikiSnapshot> snapshot = deps_.source->GetCodeWikiSnapshot(ctx, workspaceID, entry.WikiProjectID);
    if (!snapshot) {
      deps_.logger.Warn("code wiki snapshot fetch failed",
                        {{"workspace", workspaceID}, {"wiki", entry.WikiProjectID}, {"error", snapshot.error()}});
      continue;
    }
    // A cancelled context makes the install fail as expected, so that is not logged; the check
    // below then ends the loop.
    if (Error err = installCopy(ctx, dir, entry.WikiProjectID, stamp, snapshot->Pages); err && !ctx.Done()) {
      deps_.logger.Warn("code wiki cache replace failed", {{"dir", dir}, {"error", err}});
    }
    if (ctx.Done()) return;
  }
}

// Returns a directory with a copy, or "" when there is none. A failed fetch or install falls back
// to the copy already there, so a task may get older pages rather than none.
std::string CodeWikiSync::ensureCodeWikiCache(const Context& ctx, const std::string& workspaceID,
                                              const daemon::CodeWikiContextData& wiki) {
  if (TrimSpace(deps_.workspacesRoot).empty()) return {};
  const std::string dir = CodeWikiCacheDir(deps_.workspacesRoot, workspaceID, wiki.WikiProjectID);
  if (dir.empty()) return {};
  const std::string wanted = TrimSpace(wiki.SyncedAt);
  {
    std::lock_guard lock(cacheMu_);
    if (WikiCacheCurrent(dir, wanted)) return dir;
  }
  // Asked only after a failure or without a source; a directory without a recorded stamp does not
  // count as a copy.
  auto olderCopy = [&dir] { return LocalWikiSyncedAt(dir).empty() ? std::string() : dir; };
  if (!deps_.source) return olderCopy();
  Result<daemon::CodeWikiSnapshot> snapshot = deps_.source->GetCodeWikiSnapshot(ctx, workspaceID, wiki.WikiProjectID);
  if (!snapshot) {
    deps_.logger.Warn("code wiki snapshot fetch failed",
                      {{"workspace", workspaceID}, {"wiki", wiki.WikiProjectID}, {"error", snapshot.error()}});
    return olderCopy();
  }
  // The task's own stamp wins over the snapshot's: if the task names T1 and the snapshot T2, the
  // copy is stored as T1, the value a later call for the same task data compares with.
  const std::string stamp = !wanted.empty() ? wanted : TrimSpace(snapshot->SyncedAt);
  if (stamp.empty()) return {};
  if (Error err = installCopy(ctx, dir, wiki.WikiProjectID, stamp, snapshot->Pages)) {
    if (!ctx.Done()) deps_.logger.Warn("code wiki cache replace failed", {{"dir", dir}, {"error", err}});
    return olderCopy();
  }
  return dir;
}

// Takes the same path as syncCodeWikiSnapshot up to the collection but sends nothing; "" means no
// objection.
std::string CodeWikiSync::codeWikiRefusal(const daemon::Task& task) const {
  if (!task.Agent) return "";
  const std::string envRoot =
      deps_.predictRootDir ? deps_.predictRootDir(deps_.workspacesRoot, task.WorkspaceID, task.ID) : std::string();
  Result<std::optional<CodeWikiSyncSource>> source = ResolveCodeWikiSync(task.Agent->RuntimeConfig, envRoot);
  if (!source) return source.error().Message();
  // With no predictRootDir the environment root is empty and a checkout under it is a relative
  // path, which would be looked up in the daemon's current directory. An absolute local_dir still
  // passes.
  if (!*source || !HasPrefix((*source)->CheckoutDir, "/")) return "";
  Result<std::vector<CodeWikiPage>> pages = CollectWikiPages((*source)->CheckoutDir, (*source)->WikiDir);
  // No wiki directory: nothing to upload, and nothing refused.
  if (pages || Is(pages.error(), ErrNotExist)) return "";
  // The owner knows the task's directories by their names within its work directory.
  return ReplaceAll(pages.error().Message(), JoinPath(envRoot, "workdir") + "/", "");
}

void CodeWikiSync::syncCodeWikiSnapshot(const Context& ctx, const daemon::Task& task) {
  // The path added below begins with a slash, so one left here would give "//api".
  const std::string base = TrimRight(TrimSpace(deps_.serverBaseURL), "/");
  const std::string token = TrimSpace(task.AuthToken);
  if (base.empty() || token.empty() || !task.Agent) return;
  const Logger& log = deps_.logger;
  const std::string envRoot =
      deps_.predictRootDir ? deps_.predictRootDir(deps_.workspacesRoot, task.WorkspaceID, task.ID) : std::string();
  Result<std::optional<CodeWikiSyncSource>> source = ResolveCodeWikiSync(task.Agent->RuntimeConfig, envRoot);
  if (!source) {
    log.Warn("code wiki sync: resolve source failed", {{"task", task.ID}, {"error", source.error()}});
    return;
  }
  if (!*source) return;
  // Without a workspaces root there is no environment to read the pages from.
  if (!HasPrefix((*source)->CheckoutDir, "/")) return;
  Result<std::vector<CodeWikiPage>> pages = CollectWikiPages((*source)->CheckoutDir, (*source)->WikiDir);
  // A missing wiki directory ends up here too and is logged, although codeWikiRefusal lets it
  // pass.
  if (!pages) {
    log.Warn("code wiki sync: collect pages failed", {{"task", task.ID}, {"error", pages.error()}});
    return;
  }
  // An empty list is not sent, so a checkout without pages leaves the server's snapshot as it is.
  if (pages->empty()) return;
  Result<std::string> body = gzipBytes(uploadBody(*pages));
  if (!body) {
    log.Warn("code wiki sync: compress snapshot failed", {{"task", task.ID}, {"error", body.error()}});
    return;
  }
  net::HttpRequest req;
  req.method = "PUT";
  req.url = base + "/api/capabilities/code-wiki/projects/" + net::PathEscape((*source)->ProjectID) + "/wiki-snapshot";
  req.headers.Set("Authorization", "Bearer " + token);
  req.headers.Set("X-Workspace-ID", task.WorkspaceID);
  req.headers.Set("Content-Type", "application/json");
  // The body is compressed JSON: Content-Type names what it holds, and this header tells the
  // server to unpack it first.
  req.headers.Set("Content-Encoding", "gzip");
  req.body = *body;
  req.body_limit = 64 << 10;
  Result<net::HttpResponse> resp = upload_.Do(ctx, req);
  if (!resp) {
    log.Warn("code wiki sync: upload failed", {{"task", task.ID}, {"error", resp.error()}});
    return;
  }
  // A response with any status counts as success for Do, so a refusal by the server shows only
  // here.
  if (resp->status < 200 || resp->status > 299) {
    log.Warn("code wiki sync: upload rejected", {{"task", task.ID},
                                                 {"status", static_cast<std::int64_t>(resp->status)},
                                                 {"body", TrimSpace(std::string_view(resp->body).substr(0, 300))}});
    return;
  }
  // "bytes" is the compressed size, since body holds the gzip output.
  log.Info("code wiki snapshot synced", {{"task", task.ID},
                                         {"project", (*source)->ProjectID},
                                         {"pages", static_cast<std::int64_t>(pages->size())},
                                         {"bytes", static_cast<std::int64_t>(body->size())}});
}

}  // namespace tavix::codewiki
