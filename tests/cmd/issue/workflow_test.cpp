/*
 * Checks the workflow commands of an issue: reading the context, retrying, handing off, reviewing,
 * requesting and deciding dependencies, and completing. The commands under test read the issue's
 * workflow context, whose ids and version go into the paths and bodies of later POSTs. `SetUp`
 * serves a usable context and accepts POSTs to any path, so the tests must check the recorded path
 * and body themselves. A test changes the context with `serveContext` before the call that should
 * see it.
 */
#include "cmd/issue/workflow.h"

#include <gmock/gmock.h>

#include "cli/issue_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::IssueKit;
using testing::kIssueUUID;
using testing::kOtherUUID;
using testsupport::Reply;

class WorkflowTest : public IssueKit {
 protected:
  void SetUp() override {
    // The slash in the workflow id makes wrong path escaping show up. The version 3.7 is sent on
    // as 3, so its fraction must be dropped, not rounded.
    serveContext({{"available", true},
                  {"workflow", {{"id", "wf/1"}, {"version", 3.7}}},
                  {"node", {{"id", "n1"}, {"dispatch_id", "d1"}, {"execution_status", "failed"}}}});
    server.On("GET", std::string("/api/issues/") + kOtherUUID,
              Reply::JSON(200, {{"id", kOtherUUID}, {"identifier", "PEL-2"}}));
    server.On("POST", "*", Reply::JSON(200, {{"ok", true}}));
  }
  void serveContext(const Json& context) { server.On("GET", contextPath, Reply::JSON(200, context)); }
  // The one request after the context, and its JSON body.
  Json lastPost(const std::string& path) {
    // Expects a single POST to the path over the whole test, so a test that sends twice to one
    // path must use `requests(...).back()` instead. With no POST it returns a null value, as
    // `back()` on an empty list is undefined.
    auto posts = requests("POST", path);
    EXPECT_EQ(posts.size(), 1u) << path;
    return posts.empty() ? Json() : posts.back().JSONBody();
  }
  // Looks at the method alone, because with the catch-all route a stray POST could go to any path.
  bool nothingPosted() {
    for (const auto& r : server.Requests()) {
      if (r.method == "POST") return false;
    }
    return true;
  }

  const std::string contextPath = std::string("/api/issues/") + kIssueUUID + "/workflow-context";
};

TEST_F(WorkflowTest, ContextGatesEveryCommand) {
  ASSERT_FALSE(runIssueWorkflowGet(env(), "PEL-1"));
  EXPECT_THAT(out.str(), HasSubstr("\"dispatch_id\": \"d1\""));

  // Just the boolean true counts as available: false, a missing field and the string "true" are
  // refused alike, for reading as well as for retrying.
  const Json unavailable[] = {{{"available", false}}, Json::object(), {{"available", "true"}}};
  for (const Json& ctx : unavailable) {
    serveContext(ctx);
    EXPECT_EQ(runIssueWorkflowGet(env(), "PEL-1").Message(),
              "issue is not a published node in an active workflow");
    EXPECT_EQ(runIssueWorkflowRetry(env(), "PEL-1").Message(),
              "issue is not a published node in an active workflow");
  }
  // Such a context can still be read, but a command that needs the id or version for its request
  // must refuse. A version of 0 counts as missing.
  const Json noVersion[] = {{{"available", true}, {"workflow", {{"id", "wf"}, {"version", 0}}}},
                            {{"available", true}, {"workflow", {{"id", "wf"}}}},
                            {{"available", true}, {"workflow", {{"id", ""}, {"version", 2}}}}};
  for (const Json& ctx : noVersion) {
    serveContext(ctx);
    EXPECT_FALSE(runIssueWorkflowGet(env(), "PEL-1"));
    EXPECT_EQ(runIssueWorkflowHandoff(env(), {"PEL-1", "d", "s", {}}).Message(),
              "workflow context is missing id or version");
  }
  server.On("GET", contextPath, Reply::Status(500, "boom"));
  EXPECT_THAT(runIssueWorkflowGet(env(), "PEL-1").Message(), StartsWith("get issue workflow context: "));
  // The issue is resolved first, so a bad reference fails before the context is asked for.
  EXPECT_THAT(runIssueWorkflowGet(env(), "nope").Message(), StartsWith("resolve issue: "));
  EXPECT_TRUE(nothingPosted());
}

TEST_F(WorkflowTest, Retry) {
  ASSERT_FALSE(runIssueWorkflowRetry(env(), "PEL-1"));
  // The slash of wf/1 appears plain in the decoded path used for the lookup, and as %2F in the raw
  // target; unescaped, it would split the id into two segments.
  EXPECT_EQ(lastPost("/api/workflows/wf/1/nodes/n1/dispatches/d1/retry"), Json::object());
  EXPECT_EQ(requests("POST", "/api/workflows/wf/1/nodes/n1/dispatches/d1/retry")[0].target,
            "/api/workflows/wf%2F1/nodes/n1/dispatches/d1/retry");
  EXPECT_EQ(out.str(), "{\n  \"ok\": true\n}\n");
  // Unlike the failed state from `SetUp`, these states are refused even though a dispatch id is
  // present.
  for (const char* status : {"succeeded", "idle", "processing"}) {
    serveContext({{"available", true},
                  {"workflow", {{"id", "wf"}, {"version", 1}}},
                  {"node", {{"id", "n1"}, {"dispatch_id", "d1"}, {"execution_status", status}}}});
    EXPECT_EQ(runIssueWorkflowRetry(env(), "PEL-1").Message(),
              "workflow node has no retryable execution dispatch");
  }
  // A node without a dispatch id or status gets the same refusal, since there is nothing to name
  // in the retry path.
  serveContext({{"available", true}, {"workflow", {{"id", "wf"}, {"version", 1}}}, {"node", {{"id", "n1"}}}});
  EXPECT_EQ(runIssueWorkflowRetry(env(), "PEL-1").Message(),
            "workflow node has no retryable execution dispatch");
}

TEST_F(WorkflowTest, HandoffAndReview) {
  // The deliverable id and the summary are trimmed, but the references go out exactly as given,
  // spaces included.
  ASSERT_FALSE(runIssueWorkflowHandoff(env(), {"PEL-1", " del-1 ", "  done it ", {" https://x ", "PEL-2"}}));
  EXPECT_EQ(lastPost("/api/workflows/wf/1/deliverables/del-1/submissions"),
            Json({{"summary", "done it"}, {"references", {" https://x ", "PEL-2"}}}));
  // Uses another deliverable, as `lastPost` accepts one POST per path. Without references the body
  // holds an empty array, not null.
  ASSERT_FALSE(runIssueWorkflowHandoff(env(), {"PEL-1", "del-2", "s", {}}));
  EXPECT_EQ(lastPost("/api/workflows/wf/1/deliverables/del-2/submissions"),
            Json({{"summary", "s"}, {"references", Json::array()}}));

  struct Case {
    const char* decision;
    const char* reason;
    const char* want;  // empty: sent
  };
  // Decisions are trimmed but not lowercased, so " accept " passes and "Accept" fails. A reason of
  // spaces counts as none, which matters just for a rejection.
  const Case cases[] = {
      {"Accept", "", "--decision must be accept or reject"},
      {"reject", "   ", "--reason is required when rejecting"},
      {" accept ", "", ""},
  };
  for (const Case& c : cases) {
    Error e = runIssueWorkflowReview(env(), {"PEL-1", "acc 1", c.decision, c.reason});
    EXPECT_EQ(e ? e.Message() : "", c.want) << c.decision;
  }
  // The single POST also proves that the two refused cases sent nothing to this path.
  EXPECT_EQ(lastPost("/api/workflows/wf/1/deliverable-acceptances/acc 1/accept"), Json({{"reason", ""}}));
}

TEST_F(WorkflowTest, DependencyRequest) {
  const std::string path = std::string("/api/issues/") + kIssueUUID + "/workflow/dependencies";
  // `Gate` and `ReviewerType` are left at their defaults, which the bodies below show to be
  // "completion" and "member".
  IssueWorkflowRequestOptions o;
  o.IssueRef = "PEL-1";
  o.Source = "PEL-1";
  o.Target = kOtherUUID;
  o.Deliverable = "spec";  // ignored for a completion gate
  ASSERT_FALSE(runIssueWorkflowDependencyRequest(env(), o));
  EXPECT_EQ(lastPost(path), Json({{"base_version", 3}, {"source_issue_id", kIssueUUID},
                                  {"target_issue_id", kOtherUUID}, {"gate_type", "completion"}}));

  struct Case {
    std::string gate, deliverable, reviewerType, reviewerID, want;
  };
  const Case cases[] = {
      {"Handoff", "d", "member", "r", "--gate must be completion or handoff"},
      {"handoff", " ", "member", "r", "handoff dependencies require --deliverable and --reviewer-id"},
      {"handoff", "d", "member", "", "handoff dependencies require --deliverable and --reviewer-id"},
      {"handoff", "d", "team", "r", "--reviewer-type must be member, agent, or squad"},
  };
  // Starts from the options that were accepted above, so the error comes from the four fields
  // changed here.
  for (const Case& c : cases) {
    IssueWorkflowRequestOptions bad = o;
    bad.Gate = c.gate;
    bad.Deliverable = c.deliverable;
    bad.ReviewerType = c.reviewerType;
    bad.ReviewerID = c.reviewerID;
    EXPECT_EQ(runIssueWorkflowDependencyRequest(env(), bad).Message(), c.want);
  }
  o.Gate = "handoff";
  o.Deliverable = " API doc ";
  o.Description = " the doc ";
  o.ReviewerID = " someone ";
  server.On("POST", path, Reply::JSON(200, {{"id", "p2"}}));
  ASSERT_FALSE(runIssueWorkflowDependencyRequest(env(), o));
  // The second request to this path, hence `back()` and not `lastPost`. Name, description and
  // reviewer id arrive trimmed.
  Json body = requests("POST", path).back().JSONBody();
  EXPECT_EQ(body["deliverable_name"], "API doc");
  EXPECT_EQ(body["deliverable_description"], "the doc");
  EXPECT_EQ(body["reviewer_type"], "member");
  EXPECT_EQ(body["reviewer_id"], "someone");
  // The prefix tells which of the two references failed; the target is still valid at this point.
  o.Source = "bad ref";
  EXPECT_THAT(runIssueWorkflowDependencyRequest(env(), o).Message(), StartsWith("resolve source issue: "));
  o.Source = "PEL-1";
  o.Target = "PEL-404";
  EXPECT_THAT(runIssueWorkflowDependencyRequest(env(), o).Message(), StartsWith("resolve target issue: "));
}

TEST_F(WorkflowTest, DependencyDecide) {
  struct Case {
    const char* decision;
    const char* resolution;
    const char* reason;
    const char* want;  // empty: sent
    Json body;
  };
  // The decision becomes the last part of the path. A resolution goes into the body just when
  // resolving: accepting with "reject" sends the reason alone. A reason is required for a dispute,
  // and resolution and reason are trimmed.
  const Case cases[] = {
      {"resolve", "", "", "--resolution must be accept or reject when resolving", {}},
      {"dispute", "", " ", "--reason is required", {}},
      {"maybe", "", "", "--decision must be accept, reject, dispute, or resolve", {}},
      {"accept", "reject", "", "", {{"reason", ""}}},
      {"resolve", " reject ", " late ", "", {{"reason", "late"}, {"decision", "reject"}}},
  };
  for (const Case& c : cases) {
    Error e = runIssueWorkflowDependencyDecide(env(), {"PEL-1", "prop-1", c.decision, c.resolution, c.reason});
    EXPECT_EQ(e ? e.Message() : "", c.want) << c.decision;
    if (!e) {
      std::string path = std::string("/api/workflows/wf/1/dependency-proposals/prop-1/") + c.decision;
      EXPECT_EQ(requests("POST", path).back().JSONBody(), c.body);
    }
  }
}

TEST_F(WorkflowTest, CompleteReadsTheSubmissionsFile) {
  const std::string path = std::string("/api/issues/") + kIssueUUID + "/workflow/complete";
  // Key names are matched regardless of case, and text after the first JSON value is ignored.
  writeWorkFile("subs.json",
                R"([{"deliverable_id":" d1 ","summary":" first ","references":[" r "]},)"
                R"({"Deliverable_ID":"d2","SUMMARY":"second"}] trailing words)");
  ASSERT_FALSE(runIssueWorkflowComplete(env(), {"PEL-1", "subs.json", false}));
  // Compared as text, so the key order counts. Ids and summaries are trimmed, references keep
  // their spaces, and an entry without references is sent without that key instead of with an
  // empty array.
  EXPECT_EQ(requests("POST", path).back().body,
            R"({"target_status":"done","workflow_version":3,"submissions":[)"
            R"({"deliverable_id":"d1","summary":"first","references":[" r "]},)"
            R"({"deliverable_id":"d2","summary":"second"}]})");

  struct Case {
    const char* file;
    const char* want;
  };
  // Submissions are numbered from 1, and duplicates are found after trimming: "d1" and " d1"
  // clash, which is reported for number 2. An unknown key is an error, not ignored. For the last
  // three cases just the prefix is pinned, leaving the parser's own wording open.
  const Case cases[] = {
      {R"([{"deliverable_id":"d1","summary":"a"},{"deliverable_id":" d1","summary":"b"}])",
       "submission 2 duplicates deliverable_id d1"},
      {R"([{"deliverable_id":"d1","summary":"a","extra":1}])",
       "parse submissions file: json: unknown field \"extra\""},
      {R"([{"deliverable_id":"d1","summary":"  "}])", "submission 1 requires deliverable_id and summary"},
      {"[]", "submissions file must contain a non-empty JSON array"},
      {"null", "submissions file must contain a non-empty JSON array"},
      {R"({"deliverable_id":"d1"})", "parse submissions file: "},
      {R"([{"deliverable_id":5,"summary":"a"}])", "parse submissions file: "},
      {"[{", "parse submissions file: "},
  };
  for (const Case& c : cases) {
    // Overwrites the same file in each round, so a case never sees the content of the one before.
    writeWorkFile("bad.json", c.file);
    Error e = runIssueWorkflowComplete(env(), {"PEL-1", "bad.json", false});
    ASSERT_TRUE(e) << c.file;
    EXPECT_THAT(e.Message(), StartsWith(c.want)) << c.file;
  }
  // A file that can't be read is told apart from one that can't be parsed.
  EXPECT_THAT(runIssueWorkflowComplete(env(), {"PEL-1", "missing.json", false}).Message(),
              StartsWith("read submissions file: "));

  // Outside the working directory only with the override.
  std::string outside = home.Join("subs.json");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(outside) << R"([{"deliverable_id":"x","summary":"y"}])";
  Error refused = runIssueWorkflowComplete(env(), {"PEL-1", outside, false});
  ASSERT_TRUE(refused);
  EXPECT_THAT(refused.Message(), StartsWith("--submissions-file path "));
  EXPECT_THAT(refused.Message(), HasSubstr("./submissions.md"));
  // Still the one POST from the start of the test: none of the bad files nor the refused path led
  // to a request.
  EXPECT_EQ(requests("POST", path).size(), 1u);
  // The last option lifts the directory limit, and the same file is then accepted.
  ASSERT_FALSE(runIssueWorkflowComplete(env(), {"PEL-1", outside, true}));
  EXPECT_EQ(requests("POST", path).size(), 2u);
}

}  // namespace
}  // namespace tavix::cli
