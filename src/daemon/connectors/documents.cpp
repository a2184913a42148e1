// The document requests: each is validated, dispatched by kind, served by runs of the
// vendor's program (or handed to the setup job) and answered with one result object.
#include "base/fs.h"
#include "base/quote.h"
#include "base/strings.h"
#include "daemon/connectors/connectors.h"
#include "platform/sysinfo.h"

namespace tavix::daemon::connectors {

namespace {

// Copies both texts, so callers may pass views of temporaries such as the clipped message built in
// reportFailure. The reason is a short code and the error is the readable text.
OrderedJson failed(std::string_view reason, std::string_view error) {
  OrderedJson j = OrderedJson::object();
  j["status"] = "failed";
  j["reason"] = std::string(reason);
  j["error"] = std::string(error);
  return j;
}

// The caller adds its own payload key next to the status: "nodes", "doc" or "environment".
OrderedJson completed() {
  OrderedJson j = OrderedJson::object();
  j["status"] = "completed";
  return j;
}

// The kind sent with a report: a label "abc" gives "abc_docs".
std::string kindLabel(const vendorSpec& v) { return std::string(v.label) + "_docs"; }

}  // namespace

void DocumentConnectors::handleDingtalkDocs(const Context& ctx, const DaemonHeartbeatPendingDocs& req,
                                            const Runtime& rt) {
  handleDocs(ctx, dwsSpec(), req, rt);
}

void DocumentConnectors::handleFeishuDocs(const Context& ctx, const DaemonHeartbeatPendingDocs& req,
                                          const Runtime& rt) {
  handleDocs(ctx, larkSpec(), req, rt);
}

std::string DocumentConnectors::cachedDwsPath() { return locator_.cached(dwsSpec()); }

void DocumentConnectors::primeDwsPath() { locator_.prime(dwsSpec()); }

commandRun DocumentConnectors::run(const Context& ctx, const vendorSpec& v, const std::string& path,
                                   const std::vector<commandPlan>& plans) const {
  return runVendorCommand(ctx, v, deps_.env, path, plans, logger_, deps_.limits);
}

// The order of the branches matters. The identifier is checked first for all kinds, then the setup
// kinds are handled, and only then is the program looked for, because setup is what installs it
// and must work without it. The kinds after that point need a resolved path.
void DocumentConnectors::handleDocs(const Context& ctx, const vendorSpec& v, DaemonHeartbeatPendingDocs req,
                                    const Runtime& rt) {
  const std::string label(v.label);
  const bool feishu = v.vendor == Vendor::Feishu;
  logger_.Info(label + " docs requested", {{"runtime_id", rt.ID}, {"request_id", req.ID}, {"kind", req.Kind}});
  // An empty identifier passes this check, since "connect" below requires one and "read" tests for
  // it separately. Checking before the dispatch keeps a malformed value out of the command lines
  // built further down.
  if (!validNodeID(req.NodeID)) {
    reportResult(ctx, v, rt, req.ID, failed("command_failed", "rejected malformed document identifier"));
    return;
  }
  if (req.Kind == "connect") {
    if (!req.NodeID.empty()) {
      // Both forms reach the requester with the reason "command_failed". The Feishu one carries it
      // inside a vendor failure, while the plain error gets it as the fallback in reportFailure.
      reportFailure(ctx, v, rt, req.ID,
                    feishu ? vendorFailure(v, "command_failed", "Invalid setup request") : NewError("invalid setup request"));
      return;
    }
    startSetup(ctx, v, req, rt);
    return;
  }
  if (req.Kind == "cancel") {
    cancelSetup(ctx, v, req, rt);
    return;
  }
  // While a setup job has an answer to give, a check ends here and does not start the program that
  // the job may still be installing or configuring.
  if (req.Kind == "check" && reportActiveSetup(ctx, v, req, rt)) return;

  Result<std::string> path = locator_.resolve(v);
  if (!path) {
    const connectorFailure* f = findVendorFailure(v, path.error());
    // For a check, a program that is not installed is a valid finding and not an error, so the
    // answer is "completed" with installed set to false. Other kinds cannot go on without the
    // program and report the same error as a failure, as does a check whose path lookup failed for
    // another reason.
    if (req.Kind == "check" && f && f->Reason == v.notInstalledReason) {
      OrderedJson env = OrderedJson::object();
      env["setup_supported"] = true;
      env["installed"] = false;
      if (feishu) env["configured"] = false;
      env["authenticated"] = false;
      env["platform"] = platform::OSName();
      reportEnvironment(ctx, v, rt, req.ID, std::move(env));
      return;
    }
    reportFailure(ctx, v, rt, req.ID, path.error());
    return;
  }
  if (req.Kind == "list") {
    // An identifier that parses as a wiki one lists below that node of its workspace, and the
    // workspace is handed on so that parseNodeList can use it. Anything else, including an empty
    // identifier, goes to the personal listing unchanged.
    if (auto wiki = parseWikiNodeID(req.NodeID)) {
      runList(ctx, v, req.ID, rt, *path,
              feishu ? larkWikiNodeListPlans(wiki->workspace, wiki->node)
                     : dwsWikiNodeListPlans(wiki->workspace, wiki->node),
              listMode::WikiNodes, wiki->workspace, "wiki node list");
    } else {
      runList(ctx, v, req.ID, rt, *path, feishu ? larkDriveListPlans(req.NodeID) : dwsListPlans(req.NodeID),
              listMode::Personal, "", "docs list");
    }
  } else if (req.Kind == "read") {
    if (req.NodeID.empty()) {
      reportResult(ctx, v, rt, req.ID, failed("command_failed", "a document identifier is required to read a document"));
    } else {
      runRead(ctx, v, req, rt, *path);
    }
  } else if (req.Kind == "check") {
    runEnvironmentCheck(ctx, v, req.ID, rt, *path);
  } else if (req.Kind == "spaces") {
    runList(ctx, v, req.ID, rt, *path, feishu ? larkWikiSpaceListPlans() : dwsWikiSpaceListPlans(),
            listMode::WikiSpaces, "", "wiki spaces");
  } else {
    // Reached only once the program has been located, so an unknown kind on a machine without the
    // program is answered with the lookup failure instead. The kind comes from the request and is
    // therefore quoted in the text.
    reportResult(ctx, v, rt, req.ID,
                 failed("command_failed", "unsupported " + label + " docs request kind " + Quote(req.Kind)));
  }
}

// Asks the program twice, first for its version and then for its sign-in status. Failures that
// merely describe a state, not configured or not signed in, become a completed environment with
// the matching flags; other failures are reported as such. Each path sends one answer and returns.
void DocumentConnectors::runEnvironmentCheck(const Context& ctx, const vendorSpec& v, const std::string& requestID,
                                             const Runtime& rt, const std::string& path) {
  const bool feishu = v.vendor == Vendor::Feishu;
  // The skill marker is looked up at each call and not captured beforehand, so an answer built
  // after the skill sync below shows the state the sync left behind. The configured argument is
  // ignored unless the vendor is Feishu.
  auto environment = [&](const std::string& version, bool configured, bool authenticated) {
    OrderedJson env = OrderedJson::object();
    if (feishu) env["skills_installed"] = PathExists(connectorSkillMarker(deps_.env.Get("HOME")));
    env["setup_supported"] = true;
    env["installed"] = true;
    if (feishu) env["configured"] = configured;
    env["authenticated"] = authenticated;
    env["version"] = version;
    env["platform"] = platform::OSName();
    return env;
  };
  commandRun ver = run(ctx, v, path, feishu ? larkVersionPlans() : dwsVersionPlans());
  if (ver.err) {
    const connectorFailure* f = findVendorFailure(v, ver.err);
    // The version command itself can fail because no app is configured. No version was read in
    // that case, so it is reported empty, and the sign-in status is not asked for.
    if (feishu && f && f->Reason == "not_configured") {
      reportEnvironment(ctx, v, rt, requestID, environment("", false, false));
    } else {
      reportFailure(ctx, v, rt, requestID, ver.err);
    }
    return;
  }
  Result<std::string> version = feishu ? parseLarkVersion(ver.output) : parseDwsVersion(ver.output);
  if (!version) {
    reportFailure(ctx, v, rt, requestID, version.error());
    return;
  }
  // A check refreshes skills that are already there but does not install them for the first time;
  // that belongs to the setup job. A failed refresh is only logged, because the installed copy
  // stays in use and the check can still answer.
  if (feishu && PathExists(connectorSkillMarker(deps_.env.Get("HOME")))) {
    if (Error err = syncFeishuSkills(ctx, *version, rt)) {
      logger_.Warn("Feishu skill update deferred; retaining installed skills");
    }
  }
  commandRun auth = run(ctx, v, path, feishu ? larkAuthStatusPlans() : dwsAuthStatusPlans());
  if (auth.err) {
    const connectorFailure* f = findVendorFailure(v, auth.err);
    // Being refused for lack of a sign-in implies that configuration got past its own test, hence
    // configured is true and authenticated false. With "not_configured" both are false.
    if (f && f->Reason == "not_authenticated") {
      reportEnvironment(ctx, v, rt, requestID, environment(*version, true, false));
    } else if (feishu && f && f->Reason == "not_configured") {
      reportEnvironment(ctx, v, rt, requestID, environment(*version, false, false));
    } else {
      reportFailure(ctx, v, rt, requestID, auth.err);
    }
    return;
  }
  if (feishu) {
    Result<larkAuthState> st = parseLarkAuthStatus(auth.output);
    if (!st) return reportFailure(ctx, v, rt, requestID, st.error());
    reportEnvironment(ctx, v, rt, requestID, environment(*version, st->configured, st->signedIn));
    return;
  }
  Result<bool> signedIn = parseDwsAuthStatus(auth.output);
  if (!signedIn) return reportFailure(ctx, v, rt, requestID, signedIn.error());
  // The true passed for configured has no effect here, since the key is written for Feishu alone.
  reportEnvironment(ctx, v, rt, requestID, environment(*version, true, *signedIn));
}

// Shared by the drive, wiki node and wiki space listings. They differ in the plans, in the mode
// that tells the parser how to read the output, and in the text used for the log line.
void DocumentConnectors::runList(const Context& ctx, const vendorSpec& v, const std::string& requestID,
                                 const Runtime& rt, const std::string& path, const std::vector<commandPlan>& plans,
                                 listMode mode, const std::string& workspace, std::string_view what) {
  commandRun out = run(ctx, v, path, plans);
  if (out.err) return reportFailure(ctx, v, rt, requestID, out.err);
  Result<nodeList> list = parseNodeList(v, out.output, mode, workspace);
  if (!list) {
    // A run that succeeded but printed something unreadable is logged with its command family,
    // which shows which form of the command produced the output. The requester still gets a
    // failure.
    logger_.Warn(std::string(v.label) + " " + std::string(what) + " parse failed",
                 {{"runtime_id", rt.ID}, {"request_id", requestID}, {"family", out.family}, {"error", list.error()}});
    return reportFailure(ctx, v, rt, requestID, list.error());
  }
  OrderedJson result = completed();
  // Created as an array before the loop, so a listing without entries is sent as [] and not as a
  // missing key or null.
  result["nodes"] = OrderedJson::array();
  for (const docNode& n : list->nodes) result["nodes"].push_back(OrderedJson(n));
  result["has_more"] = list->hasMore;
  reportResult(ctx, v, rt, requestID, result);
}

void DocumentConnectors::runRead(const Context& ctx, const vendorSpec& v, const DaemonHeartbeatPendingDocs& req,
                                 const Runtime& rt, const std::string& path) {
  std::string node = req.NodeID;
  if (auto wiki = parseWikiNodeID(req.NodeID)) {
    // A wiki identifier with an empty node part names the space as a whole, which has no text to
    // read. It is refused before any command runs.
    if (wiki->node.empty()) {
      return reportResult(ctx, v, rt, req.ID,
                          failed("command_failed", "cannot read a knowledge base space as a document"));
    }
    logger_.Debug(std::string(v.label) + " docs read resolved wiki-scoped node",
                  {{"runtime_id", rt.ID}, {"request_id", req.ID}, {"workspace_id", wiki->workspace}});
    // The program is given the bare node, while the answer below keeps the full identifier from
    // the request so that the requester can match the two.
    node = wiki->node;
  }
  commandRun out = run(ctx, v, path, v.vendor == Vendor::Feishu ? larkReadPlans(node) : dwsReadPlans(node));
  if (out.err) return reportFailure(ctx, v, rt, req.ID, out.err);
  Result<markdownDoc> doc = parseMarkdown(v, out.output);
  if (!doc) {
    logger_.Warn(std::string(v.label) + " docs read parse failed",
                 {{"runtime_id", rt.ID}, {"request_id", req.ID}, {"family", out.family}, {"error", doc.error()}});
    return reportFailure(ctx, v, rt, req.ID, doc.error());
  }
  OrderedJson d = OrderedJson::object();
  d["id"] = req.NodeID;
  d["markdown"] = doc->markdown;
  // Name, url and truncated are left out when they have nothing to say, so a reader of the result
  // must treat an absent "truncated" as false.
  if (!doc->title.empty()) d["name"] = doc->title;
  if (!doc->url.empty()) d["url"] = doc->url;
  if (doc->truncated) d["truncated"] = true;
  OrderedJson result = completed();
  result["doc"] = std::move(d);
  reportResult(ctx, v, rt, req.ID, result);
}

void DocumentConnectors::reportEnvironment(const Context& ctx, const vendorSpec& v, const Runtime& rt,
                                           const std::string& requestID, OrderedJson environment) {
  OrderedJson result = completed();
  result["environment"] = std::move(environment);
  reportResult(ctx, v, rt, requestID, result);
}

// Turns an error into the failed answer. A vendor failure found in it supplies the reason; other
// errors fall back to "command_failed". The message is clipped before it is sent.
void DocumentConnectors::reportFailure(const Context& ctx, const vendorSpec& v, const Runtime& rt,
                                       const std::string& requestID, const Error& err) {
  // Once the context has ended, a failure is probably just the interrupted command, so it is
  // logged and no answer is sent. Callers must not rely on this method having reported.
  if (ctx.Err()) {
    logger_.Warn(std::string(v.label) + " docs request abandoned on shutdown",
                 {{"runtime_id", rt.ID}, {"request_id", requestID}});
    return;
  }
  const connectorFailure* f = findVendorFailure(v, err);
  reportResult(ctx, v, rt, requestID, failed(f ? f->Reason : "command_failed", clipErrorText(err.Message())));
}

// The results built in these methods leave through this call, which adds the kind label, runtime
// and request identifiers that go with them.
void DocumentConnectors::reportResult(const Context& ctx, const vendorSpec& v, const Runtime& rt,
                                      const std::string& requestID, const OrderedJson& result) {
  deps_.report(ctx, kindLabel(v), rt.ID, requestID, result);
}

}  // namespace tavix::daemon::connectors
