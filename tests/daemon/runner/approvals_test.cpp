/*
 * Drives the approval code from request to decision, with a scripted fake daemon API in place of
 * the server and a manual clock in place of real waiting. Some tests call the prompting function
 * directly; others go through the callbacks built for a policy, which add a memory of accepted
 * requests, plan handling and trace lines. A prompt posts an interaction and then sleeps and polls
 * until an answer arrives, so it has to run on its own thread while the test thread moves the
 * clock. The last tests cover the pure helpers for keys and policies, and the hooks that a task's
 * setup installs.
 */
#include "daemon/runner/approvals.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_daemon_api.h"
#include "support/manual_clock.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;
using testsupport::Reply;

// These route patterns serve as keys for both scripting replies and looking up recorded calls, so
// they must match the fake API's spelling; the {interaction} placeholder is what
// Param("interaction") reads back.
constexpr const char* kCreate = "POST /api/daemon/tasks/{task}/interactions";
constexpr const char* kPoll = "GET /api/daemon/tasks/{task}/interactions/{interaction}";
constexpr const char* kMessages = "POST /api/daemon/tasks/{task}/messages";

// Status is fixed at 200, so a denial or timeout in these tests comes from the JSON body and not
// from HTTP.
Reply interaction(std::string_view json) { return Reply::JSON(200, Json::parse(json)); }

agent::ApprovalRequest request(std::string type, std::string title = "", std::string detail = "") {
  agent::ApprovalRequest r;
  r.Type = std::move(type);
  r.Title = std::move(title);
  r.Detail = std::move(detail);
  return r;
}

// Keeps the lines a tracer appends; nothing else of a store is used.
class RecordingTraceStore final : public trace::TraceStore {
 public:
  // Returns the number of lines held after the append, so the first line gets 1.
  Result<std::int64_t> Append(const Context&, trace::TraceLine line) override {
    std::lock_guard lk(mu);
    lines.push_back(std::move(line));
    return static_cast<std::int64_t>(lines.size());
  }
  Error Close() override { return {}; }
  Result<std::vector<std::string>> ListRuns(const Context&, std::string_view) override { return {}; }
  Result<std::vector<trace::TraceLine>> ListSince(const Context&, std::string_view, std::string_view,
                                                  std::int64_t) override {
    return {};
  }
  Result<std::vector<trace::TraceLine>> Tail(const Context&, std::string_view, std::string_view, int) override {
    return {};
  }
  // Joins channel and content with one space and drops the other fields; a test that needs the run
  // ID or raw payload reads the lines directly.
  std::vector<std::string> Contents() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.Channel + " " + l.Content);
    return out;
  }

  std::mutex mu;  // guards lines
  std::vector<trace::TraceLine> lines;
};

// The interaction endpoints of the fake daemon API, polled on a manual clock that a
// test moves on one poll interval at a time.
class ApprovalTest : public ::testing::Test {
 protected:
  // The clock has to be in place before the first request, because Polled only moves this one and
  // a prompt sleeping on another clock would not be woken by it.
  void SetUp() override {
    client = NewClient(api.URL());
    client->SetClock(clock);
  }

  // Runs `ask` on a thread and lets poll intervals pass until it answers.
  template <class F>
  auto Polled(F ask) {
    // The explicit async policy forces a real thread; a deferred call would not start until get()
    // and would never become ready in the loop.
    auto f = std::async(std::launch::async, ask);
    // The bound ends the loop when the call hangs: with no sleeper showing up, 500 rounds of 10ms
    // are about five seconds.
    for (int i = 0; i < 500 && f.wait_for(0s) != std::future_status::ready; ++i) {
      // Time moves only when the call is seen sleeping, so an interval is not spent before the
      // poll loop has begun to wait for it.
      if (clock->WaitForSleepers(1, 10ms)) clock->Advance(kApprovalPollInterval);
    }
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  }

  // Goes straight to the server prompt, without the callback layer, so neither remembered answers
  // nor tracing play a part. Capturing by reference works because Polled returns only after the
  // thread's result is in.
  approvalOutcome Prompt(const agent::ApprovalRequest& req, Context ctx = Context::Background()) {
    return Polled([&] { return promptViaServer(ctx, "task-1", "claude", *client, req); });
  }

  // Declared before the client so that it is destroyed after the fixture's own reference to the
  // client is dropped.
  testsupport::FakeDaemonAPI api;
  std::shared_ptr<Client> client;
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
};

TEST_F(ApprovalTest, InteractionIsCreatedWithDefaultsAndPolledEveryTwoSeconds) {
  // The first poll sees "pending" and keeps the loop going; the second sees "approved" without a
  // chosen option, which yields the plain choice "allow".
  api.Script(kPoll, {interaction(R"({"id":"interaction-1","status":"pending"})"),
                     interaction(R"({"id":"interaction-1","status":"approved"})")});
  approvalOutcome out = Prompt(request("command_approval", "Run", "ls -la"));
  EXPECT_EQ(out.choice, "allow");
  EXPECT_TRUE(out.approved);
  EXPECT_FALSE(out.err);

  auto created = api.Calls(kCreate);
  ASSERT_EQ(created.size(), 1u);
  // The body is compared as text, so the order of the fields matters as well as their values. The
  // request supplies type, title and detail; the options, the "deny" default and the expiry of -1
  // are filled in by the prompt.
  EXPECT_EQ(created[0].request.body,
            R"({"type":"command_approval","title":"Run","detail":"ls -la","provider":"claude",)"
            R"("options":[{"id":"allow","label":"Allow"},{"id":"deny","label":"Deny"}],)"
            R"("default_option":"deny","expires_in":-1})");
  auto polls = api.Calls(kPoll);
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0].Param("interaction"), "interaction-1");
  // Two sleeps for two polls show that the wait comes before each poll, the first included.
  EXPECT_EQ(clock->Sleeps(), (std::vector<Duration>{2s, 2s}));
}

// Maps a server status to the outcome handed to the agent. An empty err in the table stands for an
// outcome without an error.
TEST_F(ApprovalTest, DecisionsOfTheServer) {
  struct Case {
    const char* type;
    std::string answer;
    std::string choice;
    bool approved;
    std::string err;
  };
  // A reply text is trimmed and joined to the choice with \x1f, so " ok " becomes
  // "allow_always\x1fok". A chosen option that is not a string, here 7, falls back to "allow". The
  // same status can end differently by type: "cancelled" is a quiet "deny" for a permission
  // request but an error for a plan, and "timed_out" carries an error for plans and none for
  // commands.
  for (const Case& c : std::vector<Case>{
           {"permission_request", R"({"status":"approved","chosen_option":"allow_always","response_message":" ok "})",
            "allow_always\x1fok", true, ""},
           {"permission_request", R"({"status":"approved","chosen_option":7})", "allow", true, ""},
           {"permission_request", R"({"status":"denied","response_message":"  not now  "})", "deny\x1fnot now", false,
            ""},
           {"command_approval", R"({"status":"timed_out"})", "timed_out", false, ""},
           {"plan_approval", R"({"status":"timed_out"})", "timed_out", false, "plan approval timed_out"},
           {"plan_approval", R"({"status":"cancelled"})", "cancelled", false, "plan approval cancelled"},
           {"permission_request", R"({"status":"cancelled"})", "deny", false, ""},
       }) {
    // Scripted anew in each round so that the poll sees the answer of the current case.
    api.Script(kPoll, interaction(c.answer));
    approvalOutcome out = Prompt(request(c.type, "t", "d"));
    EXPECT_EQ(out.choice, c.choice) << c.answer;
    EXPECT_EQ(out.approved, c.approved) << c.answer;
    EXPECT_EQ(out.err ? out.err.Message() : "", c.err) << c.answer;
  }
}

TEST_F(ApprovalTest, ServerFailuresDenyWithAnError) {
  // Creating the interaction still succeeds here, so the failure can only come from the poll.
  api.Script(kPoll, Reply::Status(500));
  approvalOutcome polled = Prompt(request("command_approval", "Run", "ls"));
  EXPECT_EQ(polled.choice, "deny");
  ASSERT_TRUE(polled.err);
  // rfind with position 0 is a prefix test; the rest of the message depends on the underlying
  // error and is left open.
  EXPECT_EQ(polled.err.Message().rfind("poll interaction: ", 0), 0u) << polled.err.Message();
  EXPECT_EQ(api.Calls(kPoll).size(), 1u) << "a failed poll is not repeated";

  // The poll route is still scripted to fail, so the "report interaction: " prefix is what shows
  // that the prompt stopped at creation and did not get as far as polling.
  api.Script(kCreate, Reply::Status(503));
  approvalOutcome created = Prompt(request("command_approval", "Run", "ls"));
  EXPECT_EQ(created.choice, "deny");
  ASSERT_TRUE(created.err);
  EXPECT_EQ(created.err.Message().rfind("report interaction: ", 0), 0u) << created.err.Message();
}

// Cancelling the task ends the wait with a refusal whose wording depends on the type. A plan gives
// "timeout" here, unlike the "timed_out" it gets from the server's own status; the error is the
// cancellation in all three cases.
TEST_F(ApprovalTest, EndOfTheTaskWhileWaiting) {
  for (const auto& [type, want] : std::vector<std::pair<std::string, std::string>>{
           {"plan_approval", "timeout"}, {"command_approval", "timed_out"}, {"permission_request", "deny"}}) {
    std::pair<Context, CancelFunc> task = WithCancel(Context::Background());
    // The init captures copy the context and build the request on the test thread, so the new
    // thread does not refer to the loop's variables.
    auto f = std::async(std::launch::async, [this, ctx = task.first, req = request(type)] {
      return promptViaServer(ctx, "task-1", "claude", *client, req);
    });
    // Cancelling before the prompt sleeps could end it during creation instead. The clock is not
    // advanced in this test, so the cancellation is what has to end the sleep.
    ASSERT_TRUE(clock->WaitForSleepers(1));
    task.second();
    approvalOutcome out = f.get();
    EXPECT_EQ(out.choice, want);
    EXPECT_FALSE(out.approved);
    EXPECT_TRUE(Is(out.err, ErrCanceled)) << type;
  }
}

// Whitespace between the words does not make a command another one; after the person
// accepted similar requests the next one is answered from memory, without a new
// interaction and without trace lines.
TEST_F(ApprovalTest, AcceptSimilarIsRememberedForTheRun) {
  api.Script(kPoll, interaction(R"({"status":"approved","chosen_option":"accept_similar"})"));
  auto store = std::make_shared<RecordingTraceStore>();
  // Tracing wraps the remembering callback from outside, so it sees remembered answers too and has
  // to leave them out itself.
  agent::ApprovalCallback hook =
      WithApprovalTrace(BuildApprovalCallback("prompt", "task-1", "codex", client), store, "task-1", "run-1", "codex");
  auto first = Polled([&] { return hook(Context::Background(), request("command_approval", "Run", "git  push\torigin")); });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->choice, "accept_similar");
  // Called without Polled on purpose: nothing moves the clock here, so a request that reached the
  // server would hang and not pass unnoticed. Both details reduce to "git push origin".
  auto second = hook(Context::Background(), request("command_approval", "Run", " git push origin "));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->approved);
  // The mark takes the place of a reply text in the encoded choice, which tells a remembered
  // answer from one the person has just given.
  EXPECT_EQ(second->choice, agent::EncodeApprovalChoice("accept_similar", kCachedApprovalMark));
  EXPECT_EQ(api.Calls(kCreate).size(), 1u);
  EXPECT_EQ(store->Contents(), (std::vector<std::string>{"approval_request Run",
                                                         "approval_response accept_similar (approved=true)"}));
  ASSERT_EQ(store->lines.size(), 2u);
  // Only the key for similar requests folds whitespace; the trace keeps the detail as the agent
  // sent it.
  EXPECT_EQ(store->lines[0].RawPayload, "git  push\torigin");
  EXPECT_EQ(store->lines[0].RunID, "run-1");
}

// A reply text ties the approval to this one request. Both rounds therefore ask the server, giving
// two created interactions for the same command.
TEST_F(ApprovalTest, AcceptSimilarWithAReplyIsNotRemembered) {
  api.Script(kPoll, interaction(R"({"status":"approved","chosen_option":"accept_similar","response_message":"once"})"));
  agent::ApprovalCallback hook = BuildApprovalCallback("prompt", "task-1", "codex", client);
  for (int i = 0; i < 2; ++i) {
    auto answer = Polled([&] { return hook(Context::Background(), request("command_approval", "Run", "make")); });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->choice, "accept_similar\x1f" "once");
  }
  EXPECT_EQ(api.Calls(kCreate).size(), 2u);
}

TEST_F(ApprovalTest, DenyAndAutoPolicies) {
  auto store = std::make_shared<RecordingTraceStore>();
  // Under "deny" the answer is made locally and carries the same mark as a remembered one, so the
  // call returns at once without Polled.
  agent::ApprovalCallback deny =
      WithApprovalTrace(BuildApprovalCallback("deny", "task-1", "claude", client), store, "task-1", "r", "claude");
  auto answer = deny(Context::Background(), request("permission_request", "Bash"));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->approved);
  EXPECT_EQ(answer->choice, agent::EncodeApprovalChoice("deny", kCachedApprovalMark));
  // "auto" yields an empty callback, not one that approves; callers have to test it before
  // calling.
  EXPECT_FALSE(BuildApprovalCallback("auto", "task-1", "claude", client));

  // Plan mode under "auto": other requests are refused at once and leave no trace.
  agent::ApprovalCallback plan = WithApprovalTrace(BuildPlanAwareApprovalCallback("auto", "task-1", "claude", client),
                                                   store, "task-1", "r", "claude");
  auto refused = plan(Context::Background(), request("permission_request", "Bash"));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->approved);
  // The store is shared by both hooks, so this also shows that the earlier "deny" answer left no
  // trace.
  EXPECT_TRUE(store->Contents().empty());
  EXPECT_TRUE(api.Calls(kCreate).empty());
}

// Whether an approved plan is posted depends on the chosen option: "allow_clear_context" and
// "allow" post it, "allow_edits" does not. If the post fails, the callback returns an error in
// place of an approval.
TEST_F(ApprovalTest, ApprovedPlanIsPostedAsAMessage) {
  struct Case {
    std::string chosen;
    Reply post;
    bool wantApproved;
    bool wantPosted;
    bool wantErr;
  };
  for (const Case& c : std::vector<Case>{
           {"allow_clear_context", Reply::JSON(200, Json::object()), true, true, false},
           {"allow_edits", Reply::JSON(200, Json::object()), true, false, false},
           {"allow", Reply::Status(500), false, true, true},
       }) {
    // Recorded calls add up over the rounds, so each case counts only its own: the totals go from
    // 0 to 1, stay at 1, then go to 2.
    const std::size_t postsBefore = api.Calls(kMessages).size();
    api.Script(kPoll, interaction(R"({"status":"approved","chosen_option":")" + c.chosen + R"("})"));
    api.Script(kMessages, c.post);
    // A fresh callback per case keeps an earlier approval from answering a later one from memory.
    agent::ApprovalCallback hook = BuildPlanAwareApprovalCallback("prompt", "task-1", "claude", client);
    auto answer = Polled([&] { return hook(Context::Background(), request("plan_approval", "Plan", "1. do it")); });
    // In the failing case there is no answer to inspect, so its wantApproved value is not read.
    EXPECT_EQ(answer.has_value(), !c.wantErr) << c.chosen;
    if (answer) {
      EXPECT_EQ(answer->approved, c.wantApproved) << c.chosen;
    } else {
      EXPECT_EQ(answer.error().Message().rfind("report approved plan: ", 0), 0u);
    }
    auto posts = api.Calls(kMessages);
    // Must be an ASSERT, since posts.back() below needs at least one entry.
    ASSERT_EQ(posts.size() - postsBefore, c.wantPosted ? 1u : 0u) << c.chosen;
    if (c.wantPosted) {
      // Compared as parsed JSON, so the line break inside the literal does not matter.
      EXPECT_EQ(posts.back().Body(), Json::parse(R"({"messages":[{"seq":0,"type":"text",
        "content":"**Plan:**\n\n1. do it","input":{"kind":"approved_plan"}}]})"));
    }
  }
}

TEST(ApprovalKeys, SimilarKeys) {
  struct Case {
    agent::ApprovalRequest req;
    std::string want;
  };
  // The key is the type, then the most telling part found. A command has its whitespace folded,
  // and a path is normalized by text alone, so "a//b/../c.txt" becomes "a/c.txt". A blank command
  // gives way to blocked_path, and a path that is not a string gives way to notebook_path. A file
  // change without a path in its detail takes it from the title after the colon. An empty type is
  // written as "approval", and with neither detail nor title the type stands alone.
  for (const Case& c : std::vector<Case>{
           {request("command_approval", "Run", "  npm   test "), "command_approval|command:npm test"},
           {request("file_change_approval", "Write: src/./a.go", "no path here"),
            "file_change_approval|path:src/a.go"},
           {request("file_change_approval", "Edit", R"({"file_path":"a//b/../c.txt"})"),
            "file_change_approval|path:a/c.txt"},
           {request("permission_request", "Bash", "not json  at all"), "permission_request|not json at all"},
           {request("permission_request", "Bash", R"({"command":"rm  -rf x"})"), "permission_request|command:rm -rf x"},
           {request("permission_request", "Read", R"({"command":" ","blocked_path":"/etc/./passwd"})"),
            "permission_request|path:/etc/passwd"},
           {request("permission_request", "Read", R"({"path":7,"notebook_path":"n.ipynb"})"),
            "permission_request|path:n.ipynb"},
           {request("", "  Some   title "), "approval|Some title"},
           {request("user_input_request"), "user_input_request"},
       }) {
    EXPECT_EQ(approvalSimilarKey(c.req), c.want) << c.req.Title << " " << c.req.Detail;
  }
}

// A missing or null policy means "auto", while a value that is present but not understood means
// "prompt", so a damaged setting leads to a question and not to silent approval.
TEST(ApprovalPolicy, UnreadableSettingsAsk) {
  // The field name matches in any case, as "Approval_Policy" shows, but the value does not: "Deny"
  // is unknown and gives "prompt". The object without its closing brace and the top-level array
  // count as unreadable, even though both mention "auto".
  for (const auto& [raw, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "auto"},
           {"null", "auto"},
           {"{}", "auto"},
           {R"({"approval_policy":null})", "auto"},
           {R"({"approval_policy":"auto"})", "auto"},
           {R"({"approval_policy":"deny"})", "deny"},
           {R"({"Approval_Policy":"prompt"})", "prompt"},
           {R"({"approval_policy":"never"})", "prompt"},
           {R"({"approval_policy":"Deny"})", "prompt"},
           {R"({"approval_policy":["deny"]})", "prompt"},
           {R"({"approval_policy":"auto")", "prompt"},
           {R"(["auto"])", "prompt"},
       }) {
    EXPECT_EQ(resolveTaskApprovalPolicy(raw), want) << raw;
  }
}

TEST_F(ApprovalTest, InstalledHooksFollowCapabilityRunModeAndTracing) {
  auto store = std::make_shared<RecordingTraceStore>();
  approvalSetup s;
  s.policy = "auto";
  s.taskID = "task-1";
  s.provider = "claude";
  s.runMode = "plan";
  s.runID = "r";
  s.capability.Approval = true;
  s.capability.PlanMode = true;
  s.capability.StreamDisplay = true;
  s.traceEnabled = true;
  s.client = client;
  s.traceStore = store;

  agent::ExecOptions none;
  // Differs from the full setup in one flag, so the missing hook can only be due to the approval
  // capability. The policy is still copied into the options.
  approvalSetup noApproval = s;
  noApproval.capability.Approval = false;
  installApprovalHooks(none, noApproval);
  EXPECT_FALSE(none.OnApproval);
  EXPECT_EQ(none.ApprovalPolicy, "auto");

  agent::ExecOptions opts;
  installApprovalHooks(opts, s);
  EXPECT_FALSE(opts.NormalApproval) << "auto has no normal hook";
  // Plan mode supplies a hook even under "auto", because a plan needs an answer from a person.
  ASSERT_TRUE(opts.OnApproval);
  api.Script(kPoll, interaction(R"({"status":"denied"})"));
  auto answer = Polled([&] { return opts.OnApproval(Context::Background(), request("plan_approval", "Plan", "p")); });
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->approved);
  // The two lines show that the installed hook is the traced one; a denial without a reply text is
  // recorded as plain "deny".
  EXPECT_EQ(store->Contents(),
            (std::vector<std::string>{"approval_request Plan", "approval_response deny (approved=false)"}));
}

}  // namespace
}  // namespace tavix::daemon
