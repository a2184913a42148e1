/*
 * Runs the workflow steps of an issue, each built on the same start: resolve the issue, fetch its
 * workflow context and refuse it unless the server marks it available. Commands that change
 * something then need the workflow's id and version from that context, check their own options,
 * and post one body whose answer is printed as JSON. The context is fetched before the options are
 * checked, so a wrong option is reported only once the issue has proved to be a workflow node. No
 * step posts anything before its checks have passed, so a refused command leaves the workflow as
 * it was.
 */
#include "cli/issue_workflow.h"

#include <cmath>
#include <set>

#include "base/quote.h"
#include "base/strings.h"
#include "cli/id_resolver.h"
#include "cli/issue_input.h"
#include "cli/output.h"
#include "cli/request_scope.h"
#include "net/url.h"

namespace tavix::cli {
namespace {

// Each variable part of a request path in these commands goes through here, so that a slash or
// question mark in an ID stays inside its own segment.
std::string seg(std::string_view s) { return net::PathEscape(s); }

// Keeps the request scope together with the context fetched through it. The client and the request
// context are handed out as references into the scope, so they must not be used after the session
// is gone.
struct WorkflowSession {
  IssueScope scope;
  Json context;
  const APIClient& client() const { return scope.client(); }
  const Context& ctx() const { return scope.ctx(); }
};

// The issue, and its workflow context when the issue is a published node.
Result<WorkflowSession> loadIssueWorkflowContext(const CommandEnv& env, const std::string& ref) {
  auto scope = openIssueScope(env, ref);
  if (!scope) return Fail(scope.error());
  Json context;
  if (Error err = scope->client().GetJSON(
          scope->ctx(), "/api/issues/" + seg(scope->issue.ID) + "/workflow-context", &context)) {
    return Fail(Wrap(err, "get issue workflow context"));
  }
  // Only the JSON boolean true passes. A missing key, null, 1 or the string "true" all count as
  // not available, and so does an answer that is not an object.
  const Json* available = context.is_object() ? FindKey(context, "available") : nullptr;
  if (!available || !available->is_boolean() || !available->get<bool>()) {
    return Fail(NewError("issue is not a published node in an active workflow"));
  }
  return WorkflowSession{std::move(*scope), std::move(context)};
}

// A text member of an object; empty for anything else.
std::string textMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Gives a shared null for a missing key or a non-object, so lookups can be chained without a check
// at each step. The result may refer into `object`, so don't pass a temporary and keep the
// reference.
const Json& member(const Json& object, std::string_view key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it != object.end() ? *it : kNull;
}

struct WorkflowRef {
  std::string ID;
  long long Version = 0;
};

Result<WorkflowRef> workflowIDAndVersion(const Json& context) {
  const Json& wf = member(context, "workflow");
  WorkflowRef ref{textMember(wf, "id")};
  const Json& version = member(wf, "version");
  // A missing or non-numeric version becomes 0 and fails the range check below, so both cases end
  // in the same error.
  double v = version.is_number() ? version.get<double>() : 0;
  // The upper bound lies just under 2^63 (about 9.223e18), which keeps the cast to long long
  // defined; NaN and infinity are refused for the same reason. A fraction is cut off: 3.0 and 3.7
  // both give version 3.
  if (ref.ID.empty() || !std::isfinite(v) || v < 1 || v >= 9.2e18) {
    return Fail(NewError("workflow context is missing id or version"));
  }
  ref.Version = static_cast<long long>(v);
  return ref;
}

// The context's workflow, for the commands that act on it.
struct WorkflowStart {
  WorkflowSession session;
  WorkflowRef workflow;
};
// The `get` command doesn't come through here, so it can still print a context that lacks an id or
// version.
Result<WorkflowStart> startWorkflowCommand(const CommandEnv& env, const std::string& ref) {
  auto session = loadIssueWorkflowContext(env, ref);
  if (!session) return Fail(session.error());
  auto wf = workflowIDAndVersion(session->context);
  if (!wf) return Fail(wf.error());
  return WorkflowStart{std::move(*session), std::move(*wf)};
}

// Prints only after the request has succeeded; `failure` names the action in front of the
// request's error.
Error postAndPrint(const CommandEnv& env, const WorkflowSession& s, const std::string& path,
                   const OrderedJson& body, const std::string& failure) {
  Json answer;
  if (Error err = s.client().PostJSON(s.ctx(), path, body, &answer)) return Wrap(err, failure);
  return PrintJSON(env.Out(), answer);
}

// Compares exactly, including case: "Accept" is not "accept". Blanks are the caller's business, so
// options that may carry them are trimmed first.
bool oneOf(std::string_view s, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (s == a) return true;
  }
  return false;
}

Error submissionParseError(const std::string& why) {
  return Wrap(NewError(why), "parse submissions file");
}

}  // namespace

// The JSON library finds this by argument type when the list of entries is put into the `complete`
// body. Empty references are left out of the object altogether.
void to_json(OrderedJson& j, const issueWorkflowSubmissionFileEntry& e) {
  j = {{"deliverable_id", e.DeliverableID}, {"summary", e.Summary}};
  if (!e.References.empty()) j["references"] = e.References;
}

Result<std::vector<issueWorkflowSubmissionFileEntry>> parseIssueWorkflowSubmissions(
    std::string_view data) {
  auto doc = DecodeFirstJSON(data);
  if (!doc) return Fail(Wrap(doc.error(), "parse submissions file"));
  // A null document is let through and ends in the error about a non-empty array below.
  if (!doc->is_null() && !doc->is_array()) {
    return Fail(submissionParseError(std::string("json: cannot unmarshal ") + doc->type_name() +
                                     " into a list of submissions"));
  }
  static constexpr std::string_view kKeys[] = {"deliverable_id", "summary", "references"};
  std::vector<issueWorkflowSubmissionFileEntry> entries;
  if (doc->is_array()) {
    for (const Json& item : *doc) {
      issueWorkflowSubmissionFileEntry e;
      // A null element becomes an entry with empty fields, which the second pass refuses as
      // missing its id and summary.
      if (!item.is_null() && !item.is_object()) {
        return Fail(submissionParseError(std::string("json: cannot unmarshal ") + item.type_name() +
                                         " into a submission object"));
      }
      if (item.is_object()) {
        for (const auto& [key, value] : item.items()) {
          bool known = false;
          // "Deliverable_ID" is accepted and "note" is refused, so a misspelt key shows up as an
          // error instead of a silently missing value.
          for (auto k : kKeys) known = known || EqualFold(key, k);
          if (!known) return Fail(submissionParseError("json: unknown field " + Quote(key)));
        }
        // Each read runs only if the one before it succeeded, so the first bad field is the one
        // reported.
        Error err = ReadField(item, "deliverable_id", e.DeliverableID);
        if (!err) err = ReadField(item, "summary", e.Summary);
        if (!err) err = ReadField(item, "references", e.References);
        if (err) return Fail(Wrap(err, "parse submissions file"));
      }
      entries.push_back(std::move(e));
    }
  }
  if (entries.empty()) return Fail(NewError("submissions file must contain a non-empty JSON array"));
  // Contents are checked in a second pass, so a wrong shape anywhere in the array is reported
  // before an empty or repeated id.
  std::set<std::string> seen;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto& e = entries[i];
    // Trimming comes before the duplicate check, so "d1" and " d1 " count as the same id. With
    // these as the first two entries, i is 1 and the message says submission 2 duplicates d1.
    e.DeliverableID = TrimSpace(e.DeliverableID);
    e.Summary = TrimSpace(e.Summary);
    if (e.DeliverableID.empty() || e.Summary.empty()) {
      return Fail(Errorf("submission {} requires deliverable_id and summary", i + 1));
    }
    if (!seen.insert(e.DeliverableID).second) {
      return Fail(Errorf("submission {} duplicates deliverable_id {}", i + 1, e.DeliverableID));
    }
  }
  return entries;
}

Error runIssueWorkflowGet(const CommandEnv& env, const std::string& issueRef) {
  auto s = loadIssueWorkflowContext(env, issueRef);
  if (!s) return s.error();
  return PrintJSON(env.Out(), s->context);
}

Error runIssueWorkflowRetry(const CommandEnv& env, const std::string& issueRef) {
  auto start = startWorkflowCommand(env, issueRef);
  if (!start) return start.error();
  const Json& node = member(start->session.context, "node");
  std::string nodeID = textMember(node, "id");
  std::string dispatchID = textMember(node, "dispatch_id");
  std::string status = textMember(node, "execution_status");
  // Only these three statuses are refused here. Any other one, even an empty or missing status, is
  // sent on for the server to decide, provided the node and dispatch ids are present.
  if (nodeID.empty() || dispatchID.empty() || oneOf(status, {"idle", "succeeded", "processing"})) {
    return NewError("workflow node has no retryable execution dispatch");
  }
  std::string path = "/api/workflows/" + seg(start->workflow.ID) + "/nodes/" + seg(nodeID) +
                     "/dispatches/" + seg(dispatchID) + "/retry";
  return postAndPrint(env, start->session, path, OrderedJson::object(), "retry workflow dispatch");
}

Error runIssueWorkflowHandoff(const CommandEnv& env, const IssueWorkflowHandoffOptions& opts) {
  auto start = startWorkflowCommand(env, opts.IssueRef);
  if (!start) return start.error();
  // Unlike the entries of a submissions file, the references are sent even when there are none, as
  // an empty array.
  OrderedJson body = {{"summary", TrimSpace(opts.Summary)},
                      {"references", opts.References}};
  std::string path = "/api/workflows/" + seg(start->workflow.ID) + "/deliverables/" +
                     seg(TrimSpace(opts.DeliverableID)) + "/submissions";
  return postAndPrint(env, start->session, path, body, "submit workflow deliverable");
}

Error runIssueWorkflowReview(const CommandEnv& env, const IssueWorkflowReviewOptions& opts) {
  auto start = startWorkflowCommand(env, opts.IssueRef);
  if (!start) return start.error();
  std::string decision = TrimSpace(opts.Decision);
  if (!oneOf(decision, {"accept", "reject"})) return NewError("--decision must be accept or reject");
  std::string reason = TrimSpace(opts.Reason);
  if (decision == "reject" && reason.empty()) return NewError("--reason is required when rejecting");
  // The decision is the last path segment, so it has to be one of the two checked words; the body
  // carries only the reason, which may be empty for "accept".
  std::string path = "/api/workflows/" + seg(start->workflow.ID) + "/deliverable-acceptances/" +
                     seg(opts.AcceptanceID) + "/" + seg(decision);
  return postAndPrint(env, start->session, path, {{"reason", reason}}, "review workflow deliverable");
}

Error runIssueWorkflowDependencyRequest(const CommandEnv& env,
                                        const IssueWorkflowRequestOptions& opts) {
  auto start = startWorkflowCommand(env, opts.IssueRef);
  if (!start) return start.error();
  const WorkflowSession& s = start->session;
  // Source and target are separate references from the issue the command runs on: they go into the
  // body as resolved IDs, while that issue supplies the path and the workflow version.
  auto source = resolveIssueRef(s.ctx(), s.client(), opts.Source);
  if (!source) return Wrap(source.error(), "resolve source issue");
  auto target = resolveIssueRef(s.ctx(), s.client(), opts.Target);
  if (!target) return Wrap(target.error(), "resolve target issue");
  if (!oneOf(opts.Gate, {"completion", "handoff"})) {
    return NewError("--gate must be completion or handoff");
  }
  OrderedJson body = {{"base_version", start->workflow.Version},
                      {"source_issue_id", source->ID},
                      {"target_issue_id", target->ID},
                      {"gate_type", opts.Gate}};
  // The deliverable and reviewer options matter for a handoff gate alone; with "completion" they
  // are neither checked nor sent.
  if (opts.Gate == "handoff") {
    std::string deliverable = TrimSpace(opts.Deliverable);
    std::string reviewerID = TrimSpace(opts.ReviewerID);
    std::string reviewerType = TrimSpace(opts.ReviewerType);
    if (deliverable.empty() || reviewerID.empty()) {
      return NewError("handoff dependencies require --deliverable and --reviewer-id");
    }
    if (!oneOf(reviewerType, {"member", "agent", "squad"})) {
      return NewError("--reviewer-type must be member, agent, or squad");
    }
    body["deliverable_name"] = deliverable;
    body["deliverable_description"] = TrimSpace(opts.Description);
    body["reviewer_type"] = reviewerType;
    body["reviewer_id"] = reviewerID;
  }
  return postAndPrint(env, s, "/api/issues/" + seg(s.scope.issue.ID) + "/workflow/dependencies",
                      body, "request workflow dependency");
}

Error runIssueWorkflowDependencyDecide(const CommandEnv& env,
                                       const IssueWorkflowDecideOptions& opts) {
  auto start = startWorkflowCommand(env, opts.IssueRef);
  if (!start) return start.error();
  std::string decision = TrimSpace(opts.Decision);
  if (!oneOf(decision, {"accept", "reject", "dispute", "resolve"})) {
    return NewError("--decision must be accept, reject, dispute, or resolve");
  }
  std::string reason = TrimSpace(opts.Reason);
  if (oneOf(decision, {"reject", "dispute"}) && reason.empty()) {
    return NewError("--reason is required");
  }
  OrderedJson body = {{"reason", reason}};
  // The verb goes into the path and the outcome into the body: "resolve" with the resolution
  // "reject" posts to .../resolve with "decision" set to "reject". For the other verbs the path
  // says it all and the resolution is not looked at.
  if (decision == "resolve") {
    std::string resolution = TrimSpace(opts.Resolution);
    if (!oneOf(resolution, {"accept", "reject"})) {
      return NewError("--resolution must be accept or reject when resolving");
    }
    body["decision"] = resolution;
  }
  std::string path = "/api/workflows/" + seg(start->workflow.ID) + "/dependency-proposals/" +
                     seg(opts.ProposalID) + "/" + seg(decision);
  return postAndPrint(env, start->session, path, body, "decide workflow dependency");
}

Error runIssueWorkflowComplete(const CommandEnv& env, const IssueWorkflowCompleteOptions& opts) {
  auto start = startWorkflowCommand(env, opts.IssueRef);
  if (!start) return start.error();
  // Must come before the read, so that a refused path is never opened.
  if (Error err = ensureFileFlagWithinWorkdir(env, "submissions-file", "submissions",
                                              opts.SubmissionsFile, opts.AllowExternalFile)) {
    return err;
  }
  auto data = readLocalFile(env, opts.SubmissionsFile);
  if (!data) return Wrap(data.error(), "read submissions file");
  auto submissions = parseIssueWorkflowSubmissions(*data);
  if (!submissions) return submissions.error();
  // The version is the one read at the start of this run, so the server can tell which state of
  // the workflow the submissions were made against.
  OrderedJson body = {{"target_status", "done"},
                      {"workflow_version", start->workflow.Version},
                      {"submissions", *submissions}};
  const WorkflowSession& s = start->session;
  return postAndPrint(env, s, "/api/issues/" + seg(s.scope.issue.ID) + "/workflow/complete", body,
                      "complete issue workflow");
}

}  // namespace tavix::cli
