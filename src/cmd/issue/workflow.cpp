/*
 * Shows an issue's workflow context and acts on it: retrying a dispatch, submitting or reviewing
 * deliverables, handling dependency proposals and completing the issue. A run function first opens
 * the issue scope and fetches the context, which must be marked available. The acting commands
 * then also need a workflow ID and version from it, check their own options, and send one POST
 * whose answer is printed as JSON. The session carries the open scope and the context through
 * these steps. Because the context comes first, an option error appears only once the issue is
 * known to belong to a workflow.
 */
#include "cmd/issue/workflow.h"

#include <cmath>
#include <set>

#include "base/quote.h"
#include "base/strings.h"
#include "cli/id_resolver.h"
#include "cli/output.h"
#include "cli/request_scope.h"
#include "cmd/text_input.h"
#include "net/url.h"

#include "cmd/issue/shared.h"
#include "cmd/verb.h"
#include "cmd/verb_env.h"

namespace tavix::cmd {
using namespace cli;

namespace {

// Escapes a value to stand as one URL path segment, so a slash or question mark inside an ID can't
// change which route is called.
std::string seg(std::string_view s) { return net::PathEscape(s); }

// Keeps the open scope beside the context fetched through it, so later requests of the same
// command reuse that scope's client and request context.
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
  // Only a boolean true passes. A missing key, another type and false all give the same error, so
  // callers can rely on an available context.
  const Json* available = context.is_object() ? FindKey(context, "available") : nullptr;
  if (!available || !available->is_boolean() || !available->get<bool>()) {
    return Fail(NewError("issue is not a published node in an active workflow"));
  }
  // Scope and context are moved into the result; neither local may be used after this.
  return WorkflowSession{std::move(*scope), std::move(context)};
}

// A text member of an object; empty for anything else.
std::string textMember(const Json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Returns a reference into `object`, or to one shared null when the key is missing or `object`
// isn't an object. Lookups can therefore be chained without checks, but `object` must outlive the
// result.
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

// Extracts what the acting commands need to address the workflow, and fails unless both parts are
// usable. A missing workflow object reads as null, so it ends in the same error as a missing ID.
Result<WorkflowRef> workflowIDAndVersion(const Json& context) {
  const Json& wf = member(context, "workflow");
  WorkflowRef ref{textMember(wf, "id")};
  const Json& version = member(wf, "version");
  // A version that isn't a number becomes 0 and is refused by the lower bound below.
  double v = version.is_number() ? version.get<double>() : 0;
  // The bounds are tested on the double because converting an out-of-range value to an integer is
  // undefined. 9.2e18 lies just under the long long limit of about 9.223e18, so whatever passes
  // fits.
  if (ref.ID.empty() || !std::isfinite(v) || v < 1 || v >= 9.2e18) {
    return Fail(NewError("workflow context is missing id or version"));
  }
  // The cast drops a fraction: 3.7 becomes 3.
  ref.Version = static_cast<long long>(v);
  return ref;
}

// The context's workflow, for the commands that act on it.
struct WorkflowStart {
  WorkflowSession session;
  WorkflowRef workflow;
};
// Common start of the commands that post: load the context, then check ID and version. The first
// failure is returned as it is, already worded for the user.
Result<WorkflowStart> startWorkflowCommand(const CommandEnv& env, const std::string& ref) {
  auto session = loadIssueWorkflowContext(env, ref);
  if (!session) return Fail(session.error());
  auto wf = workflowIDAndVersion(session->context);
  if (!wf) return Fail(wf.error());
  return WorkflowStart{std::move(*session), std::move(*wf)};
}

// Common end of the acting commands. `failure` names the action and is wrapped around a request
// error; on success the server's answer is printed whole.
Error postAndPrint(const CommandEnv& env, const WorkflowSession& s, const std::string& path,
                   const OrderedJson& body, const std::string& failure) {
  Json answer;
  if (Error err = s.client().PostJSON(s.ctx(), path, body, &answer)) return Wrap(err, failure);
  return PrintJSON(env.Out(), answer);
}

// Exact, case-sensitive comparison, so `Accept` doesn't match `accept`.
bool oneOf(std::string_view s, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (s == a) return true;
  }
  return false;
}

// Gives shape errors found here the same prefix as those from the JSON decoder and from ReadField.
Error submissionParseError(const std::string& why) {
  return Wrap(NewError(why), "parse submissions file");
}

}  // namespace

// Conversion hook the JSON library finds by argument-dependent lookup when
// runIssueWorkflowComplete puts the parsed list into its body. An empty reference list is left out
// instead of being sent as [].
void to_json(OrderedJson& j, const issueWorkflowSubmissionFileEntry& e) {
  j = {{"deliverable_id", e.DeliverableID}, {"summary", e.Summary}};
  if (!e.References.empty()) j["references"] = e.References;
}

// Works in two passes: the first checks JSON shape and fills the entries, the second trims and
// checks their content. Any error rejects the whole file, so the caller gets a complete list or
// none.
Result<std::vector<issueWorkflowSubmissionFileEntry>> parseIssueWorkflowSubmissions(
    std::string_view data) {
  auto doc = DecodeFirstJSON(data);
  if (!doc) return Fail(Wrap(doc.error(), "parse submissions file"));
  // A null document is let through here and is refused further down as an empty list.
  if (!doc->is_null() && !doc->is_array()) {
    return Fail(submissionParseError(std::string("json: cannot unmarshal ") + doc->type_name() +
                                     " into a list of submissions"));
  }
  static constexpr std::string_view kKeys[] = {"deliverable_id", "summary", "references"};
  std::vector<issueWorkflowSubmissionFileEntry> entries;
  if (doc->is_array()) {
    for (const Json& item : *doc) {
      issueWorkflowSubmissionFileEntry e;
      // A null item becomes a blank entry, which the second pass refuses by its number for lacking
      // an ID and summary.
      if (!item.is_null() && !item.is_object()) {
        return Fail(submissionParseError(std::string("json: cannot unmarshal ") + item.type_name() +
                                         " into a submission object"));
      }
      if (item.is_object()) {
        for (const auto& [key, value] : item.items()) {
          // Key names are matched without regard to case. An unknown key is an error, so a
          // misspelt `reference` is reported instead of being dropped silently.
          bool known = false;
          for (auto k : kKeys) known = known || EqualFold(key, k);
          if (!known) return Fail(submissionParseError("json: unknown field " + Quote(key)));
        }
        // Each read runs only if the one before succeeded, so the first error is the one reported.
        Error err = ReadField(item, "deliverable_id", e.DeliverableID);
        if (!err) err = ReadField(item, "summary", e.Summary);
        if (!err) err = ReadField(item, "references", e.References);
        if (err) return Fail(Wrap(err, "parse submissions file"));
      }
      entries.push_back(std::move(e));
    }
  }
  if (entries.empty()) return Fail(NewError("submissions file must contain a non-empty JSON array"));
  std::set<std::string> seen;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto& e = entries[i];
    // Trimming comes before the checks, so an ID of blanks counts as missing and IDs differing
    // only in outer spaces count as duplicates. The trimmed text is also what gets sent.
    e.DeliverableID = TrimSpace(e.DeliverableID);
    e.Summary = TrimSpace(e.Summary);
    if (e.DeliverableID.empty() || e.Summary.empty()) {
      // Numbers are counted from 1 for the reader: a blank summary in the first entry is reported
      // as submission 1.
      return Fail(Errorf("submission {} requires deliverable_id and summary", i + 1));
    }
    // insert reports false in `second` when the ID is already in the set. With IDs "a" and " a ",
    // both trimmed to "a", the error names submission 2.
    if (!seen.insert(e.DeliverableID).second) {
      return Fail(Errorf("submission {} duplicates deliverable_id {}", i + 1, e.DeliverableID));
    }
  }
  return entries;
}

// Needs only an available context and prints it unchanged; the workflow ID and version aren't
// checked here.
Error runIssueWorkflowGet(const CommandEnv& env, const std::string& issueRef) {
  auto s = loadIssueWorkflowContext(env, issueRef);
  if (!s) return s.error();
  return PrintJSON(env.Out(), s->context);
}

Error runIssueWorkflowRetry(const CommandEnv& env, const std::string& issueRef) {
  auto start = startWorkflowCommand(env, issueRef);
  if (!start) return start.error();
  // Refers into the context held by `start`, which stays alive until the function returns. A
  // missing node reads as null and leaves the three strings below empty.
  const Json& node = member(start->session.context, "node");
  std::string nodeID = textMember(node, "id");
  std::string dispatchID = textMember(node, "dispatch_id");
  std::string status = textMember(node, "execution_status");
  // Both IDs are needed to build the path. The three listed states are refused; any other status,
  // including an absent one, goes on to the server.
  if (nodeID.empty() || dispatchID.empty() || oneOf(status, {"idle", "succeeded", "processing"})) {
    return NewError("workflow node has no retryable execution dispatch");
  }
  std::string path = "/api/workflows/" + seg(start->workflow.ID) + "/nodes/" + seg(nodeID) +
                     "/dispatches/" + seg(dispatchID) + "/retry";
  // The route gets an empty object; a default-constructed value would be serialised as null.
  return postAndPrint(env, start->session, path, OrderedJson::object(), "retry workflow dispatch");
}

// The deliverable is addressed in the path under the workflow's ID. Outer spaces are trimmed from
// the summary and the deliverable ID, while the references go out as given.
Error runIssueWorkflowHandoff(const CommandEnv& env, const IssueWorkflowHandoffOptions& opts) {
  auto start = startWorkflowCommand(env, opts.IssueRef);
  if (!start) return start.error();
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
  // The decision becomes the last path segment, so it must be one of the known words: ` accept `
  // is trimmed and posts to `.../accept`.
  if (!oneOf(decision, {"accept", "reject"})) return NewError("--decision must be accept or reject");
  std::string reason = TrimSpace(opts.Reason);
  // Accepting may go without a reason; the body then carries an empty string.
  if (decision == "reject" && reason.empty()) return NewError("--reason is required when rejecting");
  std::string path = "/api/workflows/" + seg(start->workflow.ID) + "/deliverable-acceptances/" +
                     seg(opts.AcceptanceID) + "/" + seg(decision);
  return postAndPrint(env, start->session, path, {{"reason", reason}}, "review workflow deliverable");
}

// Resolves both ends of the dependency to issue IDs, then builds a body whose fields depend on the
// gate. The issue in opts.IssueRef supplies the workflow and the request path; source and target
// are separate references.
Error runIssueWorkflowDependencyRequest(const CommandEnv& env,
                                        const IssueWorkflowRequestOptions& opts) {
  auto start = startWorkflowCommand(env, opts.IssueRef);
  if (!start) return start.error();
  const WorkflowSession& s = start->session;
  auto source = resolveIssueRef(s.ctx(), s.client(), opts.Source);
  if (!source) return Wrap(source.error(), "resolve source issue");
  auto target = resolveIssueRef(s.ctx(), s.client(), opts.Target);
  if (!target) return Wrap(target.error(), "resolve target issue");
  if (!oneOf(opts.Gate, {"completion", "handoff"})) {
    return NewError("--gate must be completion or handoff");
  }
  // `base_version` is the version read from the context at the start of this command, so the
  // proposal states which version it was made against.
  OrderedJson body = {{"base_version", start->workflow.Version},
                      {"source_issue_id", source->ID},
                      {"target_issue_id", target->ID},
                      {"gate_type", opts.Gate}};
  // These checks and fields belong to the handoff gate alone. For `completion` the body keeps its
  // four fields, and any deliverable or reviewer options are ignored.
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
    // The trimmed type is sent; `member` comes from the flag's default when the user gives none.
    body["reviewer_type"] = reviewerType;
    body["reviewer_id"] = reviewerID;
  }
  return postAndPrint(env, s, "/api/issues/" + seg(s.scope.issue.ID) + "/workflow/dependencies",
                      body, "request workflow dependency");
}

// The decision picks the route, and for `resolve` the body adds the outcome. `--decision resolve
// --resolution accept` posts `"decision": "accept"` to a path ending in `/resolve`.
Error runIssueWorkflowDependencyDecide(const CommandEnv& env,
                                       const IssueWorkflowDecideOptions& opts) {
  auto start = startWorkflowCommand(env, opts.IssueRef);
  if (!start) return start.error();
  std::string decision = TrimSpace(opts.Decision);
  if (!oneOf(decision, {"accept", "reject", "dispute", "resolve"})) {
    return NewError("--decision must be accept, reject, dispute, or resolve");
  }
  std::string reason = TrimSpace(opts.Reason);
  // Only reject and dispute demand a reason; for accept and resolve it may be empty and is still
  // sent.
  if (oneOf(decision, {"reject", "dispute"}) && reason.empty()) {
    return NewError("--reason is required");
  }
  OrderedJson body = {{"reason", reason}};
  // Elsewhere `--resolution` is neither checked nor sent, since the path already states the
  // decision.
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

// Sends the submissions and the target status `done` in one request, so there is no separate
// status write that could fail after the deliverables went in.
Error runIssueWorkflowComplete(const CommandEnv& env, const IssueWorkflowCompleteOptions& opts) {
  auto start = startWorkflowCommand(env, opts.IssueRef);
  if (!start) return start.error();
  // Must come before the read below: a file refused by the working-directory rule is then never
  // opened. AllowExternalFile is passed on as the user's explicit exception.
  if (Error err = ensureFileFlagWithinWorkdir(env, "submissions-file", "submissions",
                                              opts.SubmissionsFile, opts.AllowExternalFile)) {
    return err;
  }
  auto data = readLocalFile(env, opts.SubmissionsFile);
  if (!data) return Wrap(data.error(), "read submissions file");
  auto submissions = parseIssueWorkflowSubmissions(*data);
  // Returned without another wrap, since the parser words its own errors.
  if (!submissions) return submissions.error();
  OrderedJson body = {{"target_status", "done"},
                      {"workflow_version", start->workflow.Version},
                      {"submissions", *submissions}};
  const WorkflowSession& s = start->session;
  return postAndPrint(env, s, "/api/issues/" + seg(s.scope.issue.ID) + "/workflow/complete", body,
                      "complete issue workflow");
}

namespace {
using Args = std::vector<std::string>;
using cmdkit::Command;
}  // namespace

// The callback shares ownership of the options whose fields the flags point at. Without `--gate`
// the default `completion` applies, and the deliverable and reviewer flags then have no effect.
std::unique_ptr<Command> newIssueWorkflowRequestCmd(cmdkit::RunFunc<IssueWorkflowRequestOptions> runF) {
  auto o = std::make_shared<IssueWorkflowRequestOptions>();
  auto request = requiredLeaf(
      "request <issue-id>", "Propose a new explicit dependency", 1, {"source", "target"},
      [o, runF](Command& c, const Args& args) {
        o->IssueRef = args[0];
        return runF ? runF(*o) : runIssueWorkflowDependencyRequest(commandEnv(c), *o);
      });
  auto& rf = request->Flags();
  rf.String(&o->Source, "source", "", "Upstream issue UUID or identifier (required)");
  rf.String(&o->Target, "target", "", "Downstream issue UUID or identifier (required)");
  rf.String(&o->Gate, "gate", "completion", "Gate type: completion or handoff");
  rf.String(&o->Deliverable, "deliverable", "", "Required deliverable name for a handoff gate");
  rf.String(&o->Description, "description", "", "Deliverable description");
  rf.String(&o->ReviewerType, "reviewer-type", "member", "Reviewer type: member, agent, or squad");
  rf.String(&o->ReviewerID, "reviewer-id", "", "Reviewer UUID for a handoff gate");
  return request;
}

// Only `--decision` is required at the command line. Whether a resolution or reason is also needed
// depends on its value, so runIssueWorkflowDependencyDecide checks those.
std::unique_ptr<Command> newIssueWorkflowDecideCmd(cmdkit::RunFunc<IssueWorkflowDecideOptions> runF) {
  auto o = std::make_shared<IssueWorkflowDecideOptions>();
  auto decide = requiredLeaf(
      "decide <issue-id> <proposal-id>", "Accept, reject, dispute, or resolve a dependency proposal",
      2, {"decision"}, [o, runF](Command& c, const Args& args) {
        o->IssueRef = args[0];
        o->ProposalID = args[1];
        return runF ? runF(*o) : runIssueWorkflowDependencyDecide(commandEnv(c), *o);
      });
  auto& df = decide->Flags();
  df.String(&o->Decision, "decision", "", "Decision: accept, reject, dispute, or resolve (required)");
  df.String(&o->Resolution, "resolution", "",
            "Manager resolution for a disputed proposal: accept or reject");
  df.String(&o->Reason, "reason", "", "Reason for rejection, dispute, or resolution");
  return decide;
}

// Takes one argument and no flags of its own, so `runF` receives the bare issue reference instead
// of an options struct.
std::unique_ptr<Command> newIssueWorkflowGetCmd(cmdkit::RunFunc<std::string> runF) {
  return leaf("get <issue-id>", "Show workflow execution context for an issue", 1,
              [runF](Command& c, const Args& args) {
                std::string issueRef = args[0];
                return runF ? runF(issueRef) : runIssueWorkflowGet(commandEnv(c), issueRef);
              });
}

// Like `get`, passes on just the issue reference; node and dispatch are taken from the fetched
// context, not from the user.
std::unique_ptr<Command> newIssueWorkflowRetryCmd(cmdkit::RunFunc<std::string> runF) {
  return leaf("retry <issue-id>", "Retry the current workflow node dispatch", 1,
              [runF](Command& c, const Args& args) {
                std::string issueRef = args[0];
                return runF ? runF(issueRef) : runIssueWorkflowRetry(commandEnv(c), issueRef);
              });
}

// `--reference` may be repeated, and each use adds to one list; without it the request carries an
// empty list.
std::unique_ptr<Command> newIssueWorkflowHandoffCmd(cmdkit::RunFunc<IssueWorkflowHandoffOptions> runF) {
  auto o = std::make_shared<IssueWorkflowHandoffOptions>();
  auto handoff = requiredLeaf(
      "handoff <issue-id>", "Submit a versioned workflow deliverable", 1,
      {"deliverable-id", "summary"}, [o, runF](Command& c, const Args& args) {
        o->IssueRef = args[0];
        return runF ? runF(*o) : runIssueWorkflowHandoff(commandEnv(c), *o);
      });
  handoff->Flags().String(&o->DeliverableID, "deliverable-id", "", "Deliverable UUID (required)");
  handoff->Flags().String(&o->Summary, "summary", "", "Delivery summary (required)");
  handoff->Flags().StringSlice(&o->References, "reference", {},
                               "URL or issue reference (repeatable)");
  return handoff;
}

// The acceptance ID is the second positional argument and goes into the request path. `--reason`
// isn't marked required because only a rejection needs it.
std::unique_ptr<Command> newIssueWorkflowReviewCmd(cmdkit::RunFunc<IssueWorkflowReviewOptions> runF) {
  auto o = std::make_shared<IssueWorkflowReviewOptions>();
  auto review = requiredLeaf(
      "review <issue-id> <acceptance-id>", "Accept or reject a submitted deliverable", 2,
      {"decision"}, [o, runF](Command& c, const Args& args) {
        o->IssueRef = args[0];
        o->AcceptanceID = args[1];
        return runF ? runF(*o) : runIssueWorkflowReview(commandEnv(c), *o);
      });
  review->Flags().String(&o->Decision, "decision", "", "Review decision: accept or reject (required)");
  review->Flags().String(&o->Reason, "reason", "", "Review reason (required when rejecting)");
  return review;
}

// `--allow-external-file` is off by default, so the submissions file has to lie inside the working
// directory unless the user says otherwise.
std::unique_ptr<Command> newIssueWorkflowCompleteCmd(
    cmdkit::RunFunc<IssueWorkflowCompleteOptions> runF) {
  auto o = std::make_shared<IssueWorkflowCompleteOptions>();
  auto complete = requiredLeaf(
      "complete <issue-id>", "Atomically submit required deliverables and mark the issue done", 1,
      {"submissions-file"}, [o, runF](Command& c, const Args& args) {
        o->IssueRef = args[0];
        return runF ? runF(*o) : runIssueWorkflowComplete(commandEnv(c), *o);
      });
  complete->Flags().String(&o->SubmissionsFile, "submissions-file", "",
                           "JSON file containing the required deliverable submissions (required)");
  complete->Flags().Bool(&o->AllowExternalFile, "allow-external-file", false,
                         "Allow --submissions-file outside the current working directory");
  return complete;
}

// Builds the `workflow` command tree. The builders are called without `runF`, so these commands do
// the real work.
std::unique_ptr<Command> newIssueWorkflowCmd() {
  auto group = std::make_unique<Command>("workflow", "Execute the workflow attached to an issue");
  auto dependency = std::make_unique<Command>("dependency",
                                              "Request or decide cross-issue workflow dependencies");
  dependency->AddCommand(newIssueWorkflowRequestCmd());
  dependency->AddCommand(newIssueWorkflowDecideCmd());
  group->AddCommand(newIssueWorkflowGetCmd());
  group->AddCommand(newIssueWorkflowHandoffCmd());
  group->AddCommand(newIssueWorkflowReviewCmd());
  // Ownership passes to the group here and `dependency` is null afterwards, so its own subcommands
  // have to be added before this line.
  group->AddCommand(std::move(dependency));
  group->AddCommand(newIssueWorkflowCompleteCmd());
  group->AddCommand(newIssueWorkflowRetryCmd());
  return group;
}

}  // namespace tavix::cmd
