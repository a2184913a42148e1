/*
 * Answers an agent's requests for permission by refusing them or by asking a person through the
 * server. resolveTaskApprovalPolicy picks the policy, and installApprovalHooks turns it into
 * nested callbacks: a denying or prompting core, a plan-aware layer in plan mode, and a trace
 * layer outermost. The prompting core posts an interaction, polls until it is settled, and
 * remembers the keys accepted as "similar". Answers given without asking carry kCachedApprovalMark
 * as their reply, by which the trace layer knows to leave them out.
 */
#include "daemon/runner/approvals.h"

#include <fmt/format.h>

#include <initializer_list>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "agent/kinds.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "protocol/task_settings.h"

namespace tavix::daemon {
namespace {

constexpr std::string_view kPlanApproval = "plan_approval";
constexpr std::string_view kCommandApproval = "command_approval";
// Both the option id a person picks and the option reported for later requests answered from the
// similarSet.
constexpr std::string_view kAcceptSimilar = "accept_similar";

// The similarity keys the person accepted "similar" for, within one prompting hook.
class similarSet {
 public:
  // Copies of a prompting hook share one set, so calls on different threads can meet here; the
  // lock covers the lookup only and is not held while a person is being asked.
  bool contains(const std::string& key) const {
    std::lock_guard lk(mu_);
    return keys_.count(key) > 0;
  }
  void add(std::string key) {
    std::lock_guard lk(mu_);
    keys_.insert(std::move(key));
  }

 private:
  mutable std::mutex mu_;  // guards keys_
  std::set<std::string> keys_;
};

// An error takes precedence and drops the choice, so a hook's caller sees "timeout" or "timed_out"
// only when the outcome has no error.
tavix::Result<agent::ApprovalAnswer> toAnswer(approvalOutcome o) {
  if (o.err) return Fail(o.err);
  return agent::ApprovalAnswer{std::move(o.choice), o.approved};
}

// The mark sits where a person's message would be, so SplitApprovalChoice hands it back as the
// reply.
agent::ApprovalAnswer cachedAnswer(std::string_view option, bool approved) {
  return {agent::EncodeApprovalChoice(option, kCachedApprovalMark), approved};
}

// The JSON object of a detail, when it is one.
std::optional<Json> detailObject(std::string_view detail) {
  const std::string trimmed = TrimSpace(detail);
  // Details are often plain text such as a command line; looking at the first character avoids
  // parsing those.
  if (trimmed.empty() || trimmed.front() != '{') return std::nullopt;
  Result<Json> doc = ParseJSON(trimmed);
  if (!doc || !doc->is_object()) return std::nullopt;
  return *doc;
}

// The first of `keys` whose value is a non-blank string, unchanged.
std::string firstString(const Json& obj, std::initializer_list<std::string_view> keys) {
  // The order of keys is the precedence, and a blank or non-string value passes the turn on:
  // {"path":" ","file_path":"/a"} gives "/a".
  for (std::string_view key : keys) {
    auto it = obj.find(std::string(key));
    if (it != obj.end() && it->is_string() && !TrimSpace(it->get<std::string>()).empty()) {
      return it->get<std::string>();
    }
  }
  return "";
}

// A missing member and one of another type both read as "", so a status of the wrong type is
// treated like an undecided one and polling goes on.
std::string stringMember(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

OrderedJson interactionRequest(const agent::ApprovalRequest& req, const std::string& provider) {
  OrderedJson options = OrderedJson::array();
  for (const auto& o : req.Options) options.push_back({{"id", o.ID}, {"label", o.Label}});
  // The stand-by ids "allow" and "deny" are the ones decidedChoice falls back to, so keep them in
  // step.
  if (req.Options.empty()) {
    options.push_back({{"id", "allow"}, {"label", "Allow"}});
    options.push_back({{"id", "deny"}, {"label", "Deny"}});
  }
  OrderedJson body = OrderedJson::object();
  body["type"] = req.Type;
  body["title"] = req.Title;
  body["detail"] = req.Detail;
  body["provider"] = provider;
  body["options"] = std::move(options);
  body["default_option"] = req.DefaultOption.empty() ? std::string("deny") : req.DefaultOption;
  body["expires_in"] = -1;
  return body;
}

// The decision a person took, with the option the request falls back to.
std::string decidedChoice(const Json& interaction, std::string_view fallback) {
  std::string option = stringMember(interaction, "chosen_option");
  if (option.empty()) option = std::string(fallback);
  // The person's message travels inside the choice string; readers must use SplitApprovalChoice
  // before comparing the option.
  return agent::EncodeApprovalChoice(option, TrimSpace(stringMember(interaction, "response_message")));
}

// Never approves, and always carries the error that ended the wait. The two spellings "timeout"
// and "timed_out" belong to different request types and are not interchangeable.
approvalOutcome contextEnded(const agent::ApprovalRequest& req, Error err) {
  if (req.Type == kPlanApproval) return {"timeout", false, std::move(err)};
  if (req.Type == kCommandApproval) return {"timed_out", false, std::move(err)};
  return {"deny", false, std::move(err)};
}

agent::ApprovalCallback denyingHook() {
  return [](const Context&, const agent::ApprovalRequest&) -> tavix::Result<agent::ApprovalAnswer> {
    return cachedAnswer("deny", false);
  };
}

// The set is created once per hook, so an acceptance lasts as long as that hook and its copies; a
// hook built separately starts with none.
agent::ApprovalCallback promptingHook(std::string taskID, std::string provider, std::shared_ptr<const Client> client) {
  auto similar = std::make_shared<similarSet>();
  return [taskID = std::move(taskID), provider = std::move(provider), client = std::move(client), similar](
             const Context& ctx, const agent::ApprovalRequest& req) -> tavix::Result<agent::ApprovalAnswer> {
    std::string key = approvalSimilarKey(req);
    if (similar->contains(key)) return cachedAnswer(kAcceptSimilar, true);
    approvalOutcome o = promptViaServer(ctx, taskID, provider, *client, req);
    // A failed or refused prompt stores nothing, so the next similar request is put to the person
    // again.
    if (!o.err && o.approved && o.choice == kAcceptSimilar) similar->add(std::move(key));
    return toAnswer(std::move(o));
  };
}

}  // namespace

// Nothing configured means "auto": blank text, JSON null, or a missing or null approval_policy.
// Anything present but not understood means "prompt", so a mistake leads to a question rather than
// to silent approval. The comparison is case-sensitive: "Deny" gives "prompt".
std::string resolveTaskApprovalPolicy(std::string_view runtimeConfig) {
  const std::string trimmed = TrimSpace(runtimeConfig);
  if (trimmed.empty()) return "auto";
  Result<Json> doc = ParseJSON(trimmed);
  if (!doc) return "prompt";
  if (doc->is_null()) return "auto";
  if (!doc->is_object()) return "prompt";
  const Json* v = FindKey(*doc, "approval_policy");
  if (v == nullptr || v->is_null()) return "auto";
  if (!v->is_string()) return "prompt";
  const std::string policy = v->get<std::string>();
  if (policy == "auto" || policy == "deny") return policy;
  return "prompt";
}

// Makes requests that differ only in spacing compare equal: "git  status" with a trailing newline
// becomes "git status".
std::string normalizedApprovalText(std::string_view text) { return JoinStrings(Fields(text), " "); }

std::string approvalPathFromDetail(std::string_view detail) {
  if (TrimSpace(detail).empty()) return "";
  Result<Json> doc = ParseJSON(detail);
  if (!doc || !doc->is_object()) return "";
  std::string path = firstString(*doc, {"path", "file_path", "notebook_path"});
  // An empty path skips CleanPath and stays "", which callers read as no target found.
  return path.empty() ? "" : CleanPath(path);
}

// Names what a request acts on, as "command:" or "path:" plus a normalized value; "" tells
// approvalSimilarKey to fall back to the text. The prefixes keep a path from matching a command
// with the same characters.
std::string approvalTargetSignature(const agent::ApprovalRequest& req) {
  const std::string type = TrimSpace(req.Type);
  if (type == kCommandApproval) {
    std::string command = normalizedApprovalText(req.Detail);
    return command.empty() ? "" : "command:" + command;
  }
  if (type == "permission_request") {
    std::optional<Json> obj = detailObject(req.Detail);
    if (!obj) return "";
    // A command outranks a path, so a request that has both is remembered by what it runs.
    if (std::string command = firstString(*obj, {"command"}); !command.empty()) {
      return "command:" + normalizedApprovalText(command);
    }
    std::string path = firstString(*obj, {"path", "file_path", "notebook_path", "blocked_path"});
    return path.empty() ? "" : "path:" + CleanPath(path);
  }
  if (type == "file_change_approval") {
    if (std::string path = approvalPathFromDetail(req.Detail); !path.empty()) return "path:" + path;
    const std::string title = TrimSpace(req.Title);
    constexpr std::string_view kWrite = "Write: ";
    // Used when the detail names no path: the title "Write: src/a.txt" gives "path:src/a.txt". The
    // title was trimmed first, so a bare "Write: " has lost its blank, fails the prefix test and
    // gives no signature.
    if (title.starts_with(kWrite)) return "path:" + CleanPath(title.substr(kWrite.size()));
  }
  return "";
}

// Tries the target, then the detail, then the title, and leads with the type so that accepting one
// kind of request does not cover another. A command_approval with detail "npm  test" gives
// "command_approval|command:npm test"; with nothing to go on the key is the type alone.
std::string approvalSimilarKey(const agent::ApprovalRequest& req) {
  std::string type = TrimSpace(req.Type);
  if (type.empty()) type = "approval";
  std::string signature = approvalTargetSignature(req);
  if (signature.empty()) signature = normalizedApprovalText(req.Detail);
  if (signature.empty()) signature = normalizedApprovalText(TrimSpace(req.Title));
  return signature.empty() ? type : type + "|" + signature;
}

// Blocks the calling thread until a person decides, a request to the server fails, or the context
// ends; the loop has no time limit of its own.
approvalOutcome promptViaServer(const Context& ctx, const std::string& taskID, const std::string& provider,
                                const Client& client, const agent::ApprovalRequest& req) {
  Result<std::string> id = client.ReportInteraction(ctx, taskID, interactionRequest(req, provider));
  if (!id) return {"deny", false, Wrap(id.error(), "report interaction")};
  for (;;) {
    // Waits before each poll, the first included, and ends early when the context does.
    if (Error err = client.clock().Sleep(ctx, kApprovalPollInterval)) return contextEnded(req, err);
    Result<Json> interaction = client.GetInteraction(ctx, taskID, *id);
    if (!interaction) {
      // A poll can fail just because the context ended; checking that first reports it as an ended
      // wait and not as a server error. Any other failure refuses at once, without another try.
      if (Error err = ctx.Err()) return contextEnded(req, err);
      return {"deny", false, Wrap(interaction.error(), "poll interaction")};
    }
    const std::string status = stringMember(*interaction, "status");
    if (status == "approved") return {decidedChoice(*interaction, "allow"), true, {}};
    if (status == "denied") return {decidedChoice(*interaction, "deny"), false, {}};
    if (status == "cancelled" || status == "timed_out") {
      // The same status means different things by type: for a plan it is an error, for a command
      // it is a refusal whose choice is the status itself, and for other types a plain "deny". Any
      // status not tested here keeps the loop going.
      if (req.Type == kPlanApproval) return {status, false, Errorf("plan approval {}", status)};
      if (req.Type == kCommandApproval) return {status, false, {}};
      return {"deny", false, {}};
    }
  }
}

Error reportPlanAsMessage(const Context& ctx, const std::string& taskID, const Client& client,
                          const std::string& plan) {
  TaskMessageData m;
  m.Seq = 0;
  m.Type = "text";
  m.Content = "**Plan:**\n\n" + plan;
  // Tags the message, whose type is ordinary text, as an approved plan.
  m.Input = Json{{"kind", "approved_plan"}};
  return client.ReportTaskMessages(ctx, taskID, {m});
}

// "deny" needs no client. In the remaining cases the callback is empty, so callers have to test it
// before calling.
agent::ApprovalCallback BuildApprovalCallback(const std::string& policy, const std::string& taskID,
                                              const std::string& provider, std::shared_ptr<const Client> client) {
  if (policy == "deny") return denyingHook();
  if (policy == "prompt" && client) return promptingHook(taskID, provider, std::move(client));
  return {};
}

// Plan requests go to the person whatever the policy is, even "auto" or "deny"; other requests go
// to the policy's own hook.
agent::ApprovalCallback BuildPlanAwareApprovalCallback(const std::string& policy, const std::string& taskID,
                                                       const std::string& provider,
                                                       std::shared_ptr<const Client> client) {
  agent::ApprovalCallback base = BuildApprovalCallback(policy, taskID, provider, client);
  return [base, taskID, provider, client](const Context& ctx,
                                          const agent::ApprovalRequest& req) -> tavix::Result<agent::ApprovalAnswer> {
    if (req.Type != kPlanApproval) {
      if (base) return base(ctx, req);
      // Reached when the policy yields no hook, as with "auto": a request that still arrives here
      // is refused, and the mark keeps it out of the trace.
      return cachedAnswer("deny", false);
    }
    // Carries no mark, unlike the refusal above, so a plan refused for lack of a client is traced.
    if (!client) return agent::ApprovalAnswer{"deny", false};
    approvalOutcome o = promptViaServer(ctx, taskID, provider, *client, req);
    // The plan is posted only if the chosen option really starts execution; the choice is split
    // first because it may have a person's message attached.
    if (!o.err && o.approved && !req.Detail.empty() &&
        protocol::PlanDecisionEntersExecution(agent::SplitApprovalChoice(o.choice).first)) {
      if (Error err = reportPlanAsMessage(ctx, taskID, *client, req.Detail)) {
        // When posting fails the agent gets an error although the person approved, so it does not
        // carry on with a plan the task's messages lack.
        return toAnswer({o.choice, false, Wrap(err, "report approved plan")});
      }
    }
    return toAnswer(std::move(o));
  };
}

// Only observes: the inner hook's answer is returned unchanged, and a failed Append is ignored so
// that tracing cannot block an approval. The inner hook must not be empty, which
// installApprovalHooks checks first.
agent::ApprovalCallback WithApprovalTraceFilter(agent::ApprovalCallback hook, std::shared_ptr<trace::TraceStore> store,
                                                const std::string& taskID, const std::string& runID,
                                                const std::string& provider, approvalFilter filter) {
  return [hook = std::move(hook), store = std::move(store), taskID, runID, provider, filter = std::move(filter)](
             const Context& ctx, const agent::ApprovalRequest& req) -> tavix::Result<agent::ApprovalAnswer> {
    // Runs first because the answer decides whether anything is logged; both lines are therefore
    // written after the decision, not while the person is being asked.
    tavix::Result<agent::ApprovalAnswer> answer = hook(ctx, req);
    std::string option, reply;
    if (answer) std::tie(option, reply) = agent::SplitApprovalChoice(answer->choice);
    // A failed answer leaves reply empty, so errors are traced, while answers that carry the mark
    // are not.
    if ((filter && !filter(req)) || reply == kCachedApprovalMark || !store) return answer;
    auto line = [&](std::string channel, std::string content, std::string raw) {
      trace::TraceLine l;
      l.TaskID = taskID;
      l.RunID = runID;
      l.Provider = provider;
      l.Channel = std::move(channel);
      l.Content = std::move(content);
      l.RawPayload = std::move(raw);
      (void)store->Append(ctx, std::move(l));
    };
    line("approval_request", req.Title, req.Detail);
    std::string response;
    if (!answer) {
      response = "error: " + answer.error().Message();
    } else {
      // Gives for example "allow (approved=true): go ahead", or without the last part when the
      // person wrote no message.
      response = fmt::format("{} (approved={})", option, answer->approved ? "true" : "false");
      if (!reply.empty()) response += ": " + reply;
    }
    line("approval_response", std::move(response), "");
    return answer;
  };
}

agent::ApprovalCallback WithApprovalTrace(agent::ApprovalCallback hook, std::shared_ptr<trace::TraceStore> store,
                                          const std::string& taskID, const std::string& runID,
                                          const std::string& provider) {
  return WithApprovalTraceFilter(std::move(hook), std::move(store), taskID, runID, provider, {});
}

bool providerSupportsNativePlan(std::string_view provider) {
  return agent::kindIs(provider, &agent::agentKind::claudePermissionModes);
}

// Clears both hooks first, so options used before cannot keep callbacks of an earlier task.
// Without the Approval capability they stay empty, though ApprovalPolicy is still set.
void installApprovalHooks(agent::ExecOptions& opts, const approvalSetup& s) {
  opts.ApprovalPolicy = s.policy;
  opts.NormalApproval = {};
  opts.OnApproval = {};
  if (!s.capability.Approval) return;
  opts.NormalApproval = BuildApprovalCallback(s.policy, s.taskID, s.provider, s.client);
  // Outside plan mode OnApproval is a copy of NormalApproval and shares its remembered
  // acceptances. In plan mode it builds its own base hook with a separate set, so acceptances do
  // not carry over between the two.
  opts.OnApproval = s.capability.PlanMode && s.runMode == "plan"
                        ? BuildPlanAwareApprovalCallback(s.policy, s.taskID, s.provider, s.client)
                        : opts.NormalApproval;
  // From here on only OnApproval is wrapped; NormalApproval is never traced by this function.
  if (s.codeAtlas || !s.traceEnabled || !s.capability.StreamDisplay || !s.traceStore || !opts.OnApproval) return;
  // Under "auto" the plan-aware hook prompts for plans alone, so the trace is narrowed to those
  // requests.
  if (providerSupportsNativePlan(s.provider) && s.runMode == "plan" && s.policy == "auto") {
    opts.OnApproval = WithApprovalTraceFilter(opts.OnApproval, s.traceStore, s.taskID, s.runID, s.provider,
                                              [](const agent::ApprovalRequest& r) { return r.Type == kPlanApproval; });
  } else {
    opts.OnApproval = WithApprovalTrace(opts.OnApproval, s.traceStore, s.taskID, s.runID, s.provider);
  }
}

}  // namespace tavix::daemon
