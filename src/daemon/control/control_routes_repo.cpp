// POST /repo/checkout: an agent of a running task asks for a worktree of one of its
// workspace's repositories inside its work directory. A channel task must first have
// read its channel context, and a checkout under a server repository decision must
// match that decision and present the task's decision token.
#include <limits.h>
#include <stdlib.h>

#include "base/fs.h"
#include "base/quote.h"
#include "base/secret.h"
#include "base/strings.h"
#include "daemon/control/control_routes.h"
#include "net/url.h"

namespace tavix::daemon {
namespace {

constexpr std::string_view kContextGuardMessage =
    "无法确认 Channel 任务的上下文。请先读取频道上下文并确认 Project / Repo / Ref；为避免误修改，当前未执行 checkout。";

// The path with its links resolved; the path cleaned when it cannot be resolved.
std::string resolvedPath(const std::string& path) {
  // realpath needs the whole path to exist and a buffer of PATH_MAX bytes; when it fails, the path
  // is compared without its links resolved.
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return buf;
  return CleanPath(path);
}

}  // namespace

const Error ErrRepoNotConfigured = NewError("repo is not configured for this workspace");

Result<repoCheckoutRequest> decodeRepoCheckoutRequest(std::string_view body) {
  auto v = DecodeFirstJSON(body);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(NewError("json: cannot unmarshal into the checkout request: not an object"));
  repoCheckoutRequest r;
  // The first entry spells out the pair type, from which the type of the whole list is deduced;
  // the others can then be plain braces. Each entry ties a JSON key to the member it fills.
  for (auto [key, field] : {std::pair<const char*, std::string*>{"url", &r.URL},
                            {"workspace_id", &r.WorkspaceID},
                            {"workdir", &r.WorkDir},
                            {"ref", &r.Ref},
                            {"agent_name", &r.AgentName},
                            {"task_id", &r.TaskID},
                            {"channel_id", &r.ChannelID},
                            {"channel_message_id", &r.ChannelMessageID},
                            {"channel_thread_root_id", &r.ChannelThreadRootID},
                            {"decision_token", &r.DecisionToken}}) {
    if (Error err = ReadField(*v, key, *field)) return Fail(err);
  }
  return r;
}

bool sameCheckoutRepoURL(std::string_view a, std::string_view b) {
  auto norm = [](std::string_view u) {
    std::string s = TrimSpace(u);
    if (HasSuffix(s, ".git")) s.resize(s.size() - 4);
    return s;
  };
  return norm(a) == norm(b);
}

std::string formatChannelRepoCandidates(const std::vector<channelRepoDecisionCandidate>& candidates) {
  std::vector<std::string> parts;
  for (const auto& c : candidates) {
    std::string url = TrimSpace(c.RepoURL);
    if (url.empty()) continue;
    std::string ref = TrimSpace(c.Ref);
    parts.push_back(ref.empty() ? url : url + "@" + ref);
  }
  return JoinStrings(parts, "、");
}

Error validateChannelRepoCheckout(const channelRepoDecisionAuthorization& auth, const repoCheckoutRequest& req,
                                  const std::string& checkoutRef) {
  const channelRepoDecisionRecord& d = auth.Decision;
  // Any other status, the empty one included, refuses the checkout. This comes before the token
  // check, so the agent gets the open question and the candidates even without a token.
  if (d.Status != "confirmed") {
    std::string text = TrimSpace(d.Question);
    if (text.empty()) text = "请先确认本次任务对应的项目、仓库和分支。";
    if (std::string cands = formatChannelRepoCandidates(d.Candidates); !cands.empty()) text += " 候选：" + cands;
    return Errorf("{} 当前决策状态为 {}；为避免误修改，未执行 checkout", text, Quote(d.Status));
  }
  const std::string given = TrimSpace(req.DecisionToken), recorded = TrimSpace(auth.Token);
  // The empty checks are needed because two empty tokens would compare equal. The refusals below,
  // which quote the confirmed repository and ref, are reached only with the right token.
  if (given.empty() || recorded.empty() || !ConstantTimeEqual(given, recorded)) {
    return NewError("缺少或无效的 Channel 仓库决策凭证；请从当前任务重新开始后再 checkout");
  }
  const std::string decisionWorkspace = TrimSpace(d.WorkspaceID);
  // The workspace is mandatory on the decision's side, unlike the channel fields below, which are
  // checked only when the request sends them.
  if (decisionWorkspace.empty() || decisionWorkspace != TrimSpace(req.WorkspaceID)) {
    return NewError("Channel 决策与当前 Workspace 不一致；为避免误修改，未执行 checkout");
  }
  // A field the request leaves out passes. One that it sends must match even if the decision has
  // none: "c1" against "" differs.
  auto differs = [](const std::string& fromRequest, const std::string& fromDecision) {
    const std::string r = TrimSpace(fromRequest);
    return !r.empty() && r != TrimSpace(fromDecision);
  };
  if (differs(req.ChannelID, d.ChannelID)) {
    return NewError("Channel 决策与当前 Channel 不一致；为避免误修改，未执行 checkout");
  }
  if (differs(req.ChannelMessageID, d.TriggerMessageID)) {
    return NewError("Channel 决策与当前触发消息不一致；为避免误修改，未执行 checkout");
  }
  if (differs(req.ChannelThreadRootID, d.ThreadRootMessageID)) {
    return NewError("Channel 决策与当前线程不一致；为避免误修改，未执行 checkout");
  }
  // Both sides must carry the URL in the same form, which is why the handler unmasks the request's
  // URL before calling this.
  if (!sameCheckoutRepoURL(req.URL, d.RepoURL)) {
    return Errorf("本次 checkout 的仓库不是频道上下文确认的仓库 {}；为避免误修改，未执行 checkout", Quote(d.RepoURL));
  }
  // With a confirmed ref, the ref really used must equal it, wherever it came from. With decision
  // "main", no ref in the request and task default "dev", `checkoutRef` is "dev" and the checkout
  // is refused.
  if (!TrimSpace(d.Ref).empty()) {
    if (TrimSpace(checkoutRef) != TrimSpace(d.Ref)) {
      return Errorf("本次 checkout 的 Ref {} 不是频道上下文确认的 Ref {}；为避免误修改，未执行 checkout",
                    Quote(checkoutRef), Quote(d.Ref));
    }
  } else if (!TrimSpace(req.Ref).empty()) {
    // Without a confirmed ref only one named in the request is refused, so the task's own default
    // ref may still be used.
    return Errorf("频道上下文没有确认显式 Ref {}；为避免误修改，未执行 checkout", Quote(req.Ref));
  }
  return {};
}

Error LocalRoutes::checkRunningTaskPlace(const std::string& taskID, const std::string& workspaceID,
                                         const std::string& workDir) const {
  // The task's place is recorded only while it runs, so an unknown, finished or empty id ends
  // here.
  auto recorded = taskID.empty() ? std::nullopt : taskPlaces_.Load(taskID);
  if (!recorded) return Errorf("task {} is not running on this daemon; checkout refused", Quote(taskID));
  // Both sides are resolved, so a path through a symbolic link still matches. They must be equal:
  // a directory below the work directory is refused.
  if (resolvedPath(recorded->workDir) != resolvedPath(workDir)) {
    return Errorf("workdir {} is not the work directory of task {}; checkout refused", Quote(workDir),
                  Quote(taskID));
  }
  // Every agent of the daemon holds the same secret, so a request could otherwise
  // name another watched workspace and check out its private repositories.
  if (TrimSpace(workspaceID) != recorded->workspaceID) {
    return Errorf("workspace {} is not the workspace of task {}; checkout refused", Quote(workspaceID),
                  Quote(taskID));
  }
  return {};
}

// Works from refusals that need only the request, through the task's records, to the steps that
// use the repository cache. Malformed requests get 400, a wrong task place 403, an unmet channel
// guard or decision 428, and a failed checkout 500.
net::ServerResponse LocalRoutes::repoCheckoutHandler(const net::ServerRequest& req) {
  if (req.method != "POST") return ControlTextError(405, "method not allowed");
  auto decoded = decodeRepoCheckoutRequest(req.body);
  if (!decoded) return ControlTextError(400, "invalid request body: " + decoded.error().Message());
  repoCheckoutRequest& r = *decoded;
  r.URL = TrimSpace(r.URL);
  if (r.URL.empty()) return ControlTextError(400, "url is required");
  if (r.WorkspaceID.empty()) return ControlTextError(400, "workspace_id is required");
  if (r.WorkDir.empty()) return ControlTextError(400, "workdir is required");
  // The trimmed id is the key for every record lookup below, so they all refer to the task whose
  // place was checked.
  const std::string taskID = TrimSpace(r.TaskID);
  // The secret is shared by every agent of this daemon, so the directory is what ties
  // a request to one task: a checkout never writes outside a running task's own.
  if (Error err = checkRunningTaskPlace(taskID, r.WorkspaceID, r.WorkDir)) {
    return ControlTextError(403, err.Message());
  }
  r.WorkspaceID = TrimSpace(r.WorkspaceID);
  if (!workspaces_->hasRepoCache()) return ControlTextError(500, "repo cache not initialized");
  // The brief shows repository URLs with their user-info masked; the agent checks
  // out what it was shown.
  r.URL = workspaces_->unmaskRepoURL(r.WorkspaceID, r.URL);

  // The marker recorded by the task runner wins over the request's fields. One is built from the
  // request only when none is recorded and a channel id is given; with neither, the task is not
  // treated as a channel task and the guard is skipped.
  std::optional<protocol::ChannelContextReadMarker> expected = taskChannelContexts_.Load(taskID);
  if (!expected && !TrimSpace(r.ChannelID).empty()) {
    protocol::ChannelContextReadMarker m;
    m.TaskID = taskID;
    m.WorkspaceID = TrimSpace(r.WorkspaceID);
    m.ChannelID = TrimSpace(r.ChannelID);
    m.TriggerMessageID = TrimSpace(r.ChannelMessageID);
    const std::string threadRoot = TrimSpace(r.ChannelThreadRootID);
    // In a thread the message to have read is the thread's root, otherwise the trigger: root "r1"
    // and trigger "m5" give "r1", and no root gives "m5".
    m.ReadMessageID = threadRoot.empty() ? m.TriggerMessageID : threadRoot;
    m.ThreadRootMessageID = threadRoot;
    expected = m;
  }
  if (expected && !protocol::ChannelContextReadMarkerMatches(r.WorkDir, *expected)) {
    return ControlTextError(428, kContextGuardMessage);
  }

  // The ref is chosen in the order request, task default, confirmed decision. It stays empty when
  // none of them names one, and is passed on like that.
  std::string ref = TrimSpace(r.Ref);
  if (ref.empty()) ref = workspaces_->taskRepoDefaultRef(r.WorkspaceID, taskID, r.URL);
  // The decision's ref is filled in before validation, so a request without a ref and without a
  // task default passes with the confirmed one. A task without a recorded decision skips this
  // check.
  if (auto auth = taskChannelRepoDecisions_.Load(taskID)) {
    if (ref.empty()) ref = TrimSpace(auth->Decision.Ref);
    if (Error err = validateChannelRepoCheckout(*auth, r, ref)) return ControlTextError(428, err.Message());
  }

  // After unmasking, the URL may carry credentials, and error texts may repeat it; both are
  // redacted before they reach the log or the answer.
  if (Error err = workspaces_->ensureRepoReady(req.ctx, r.WorkspaceID, r.URL)) {
    logger_.Error("repo checkout readiness failed", {{"workspace_id", r.WorkspaceID},
                                                      {"url", net::RedactUserInfo(r.URL)},
                                                      {"error", net::RedactUserInfoIn(err.Message())}});
    return ControlTextError(Is(err, ErrRepoNotConfigured) ? 400 : 500, net::RedactUserInfoIn(err.Message()));
  }
  repocache::WorktreeParams params;
  params.WorkspaceID = r.WorkspaceID;
  params.RepoURL = r.URL;
  params.WorkDir = r.WorkDir;
  // Pass the chosen ref, not the request's: it is the one that was validated against the decision.
  params.Ref = ref;
  params.AgentName = r.AgentName;
  params.TaskID = taskID;
  params.CoAuthoredByEnabled = workspaces_->workspaceCoAuthoredByEnabled(r.WorkspaceID);
  auto created = workspaces_->createWorktree(params);
  if (!created) {
    // Redacted once and used for both the log and the answer, so neither shows user-info from the
    // URL.
    const std::string shown = net::RedactUserInfoIn(created.error().Message());
    logger_.Error("repo checkout failed", {{"url", net::RedactUserInfo(r.URL)}, {"error", shown}});
    return ControlTextError(500, shown);
  }
  return ControlJSONReply(OrderedJson(*created));
}

// Both handlers capture `this`, so this object must outlive the server's use of the routes.
void LocalRoutes::mountLocalRoutes(ControlServer& server) {
  // Traces hold what the owner's agents read and wrote: for the owner only.
  server.Mount(
      "", "/traces/tasks/", true, CorsTreatment::Trace, false,
      [this](const net::ServerRequest& req) { return traceHandler(req); }, true);
  server.Mount("", "/repo/checkout", false, CorsTreatment::None, true,
               [this](const net::ServerRequest& req) { return repoCheckoutHandler(req); });
}

}  // namespace tavix::daemon
