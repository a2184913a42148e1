// The finalizer against the fake server: loading the wizard's choices, pre-filling
// from flags and from the remembered project, the screens of a failed load and a
// failed creation, the finalize request and the project memory.
#include <gtest/gtest.h>

#include <deque>
#include <sstream>

#include "base/fs.h"
#include "base/strings.h"
#include "cli/config_file.h"
#include "discuss/session.h"
#include "discuss/wizard_input.h"
#include "discuss_fixture.h"
#include "localrun/message.h"
#include "localrun/reporter.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace tavix::discuss {
namespace {

using testsupport::Reply;

// Each test gets its own server, home, client and reporter, with a full set of successful replies
// registered up front. A test that needs something else registers the same route again before
// making its calls, and the later reply then takes the place of the one set here.
class FinalizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both ids start with "8f3" and part at the fourth character, which the project prefix cases
    // depend on. The order matters too: the first entry is the project a form falls back to when
    // nothing is remembered.
    server.On("GET", "/api/projects",
              Reply::JSON(200, {{"projects", Json::array({{{"id", "8f3a1c2e-0000-4000-8000-000000000001"}, {"title", "Website"}},
                                            {{"id", "8f3b9d00-0000-4000-8000-000000000002"}, {"title", "Mobile"}}})}}));
    server.On("GET", "/api/labels", Reply::JSON(200, {{"labels", Json::array({{{"id", "l-1"}, {"name", "bug"}},
                                                                  {{"id", "l-2"}, {"name", "feature"}}})}}));
    // There is no name in this reply, so the form has to show the email for the current user, even
    // though the member list below calls the same u-1 "Ada".
    server.On("GET", "/api/me", Reply::JSON(200, {{"id", "u-1"}, {"email", "ada@example.test"}}));
    // The members are deliberately out of order and uneven: bob precedes the current user, Al is
    // archived and must not be offered, and the last one has no name, so the first eight
    // characters of the id, "01234567", stand in for it.
    server.On("GET", "/api/workspaces/ws-1/members",
              Reply::JSON(200, Json::array({{{"user_id", "u-2"}, {"name", "bob"}},
                                            {{"user_id", "u-1"}, {"name", "Ada"}},
                                            {{"user_id", "u-3"}, {"name", "Al"}, {"archived_at", "2026-01-01"}},
                                            {{"user_id", "0123456789abcdef"}}})));
    // "zed" is listed before "Builder", so an assignee list that merely kept the server's order
    // would fail the load test.
    server.On("GET", "/api/agents", Reply::JSON(200, Json::array({{{"id", "a-2"}, {"name", "zed"}},
                                                                  {{"id", "a-1"}, {"name", "Builder"}}})));
    server.On("GET", "/api/squads", Reply::JSON(200, Json::array({{{"id", "s-1"}, {"name", "Crew"}}})));
    server.On("POST", "/api/local-run-discussions/disc-1/finalize",
              Reply::JSON(201, {{"issue", {{"id", "i-1"}, {"identifier", "PEL-7"}, {"title", "Add login"}}},
                                {"local_run", {{"id", "run-1"}}}}));
    server.On("POST", "/api/local-run-discussions/disc-1/messages", Reply::JSON(201, {{"id", "m"}}));
    // The plan as an earlier session left it on the server. finalize takes no plan argument, so
    // tests that call it with a fresh reporter get "m-plan" from this reply.
    server.On("GET", "/api/local-run-discussions/disc-1",
              Reply::JSON(200, {{"id", "disc-1"},
                                {"messages", Json::array({{{"id", "m-plan"}, {"seq", 3}, {"role", "assistant"},
                                                           {"kind", "plan"}, {"content", "# Add login\nsteps"}}})}}));
    client = cli::NewAPIClient(server.URL(), "ws-1", "tavix_pat_user", home.env);
    reporter = localrun::newLocalDiscussionReporter(std::make_shared<localrun::apiClientVerbs>(client), "disc-1", "");
  }
  // Closes the reporter while the client and the fake server are still alive, as members are
  // destroyed only after TearDown returns.
  void TearDown() override { reporter.Close(); }

  // Builds a new finalizer on each call, but they all share the fixture's client and reporter. A
  // plan that one finalize call restores into the reporter is therefore still there for the next
  // finalizer. The streams are passed by address, so a finalizer must not outlive the fixture.
  std::unique_ptr<localDiscussionFinalizer> finalizer(localDiscussionFormFlags flags = {}) {
    cli::CommandEnv e;
    e.io.in = &in;
    e.io.out = &out;
    e.io.err = &err;
    e.env = home.env;
    localDiscussionFinalizer::Deps d{e, client, reporter, "acme", "https://app.test/", "", "", std::move(flags), nullptr};
    localDiscussionResponse disc;
    disc.ID = "disc-1";
    return std::make_unique<localDiscussionFinalizer>(std::move(d), disc);
  }
  // The generic "# Proposed Plan" heading comes first on purpose: the form's title must be taken
  // from the next heading, giving "Add login".
  localrun::localRunPlanReference plan() { return {"m-plan", "# Proposed Plan\n## Add login\n", 3, 2}; }

  testsupport::TempHome home;
  testsupport::FakeServer server;
  std::shared_ptr<cli::APIClient> client;
  localrun::localRunReporter reporter;
  std::istringstream in;
  std::ostringstream out, err;
};

TEST_F(FinalizerTest, LoadsChoicesInOrder) {
  auto f = finalizer()->loadIssueForm(plan(), "");
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Title, "Add login");
  EXPECT_EQ(f->Execution, "current_context");
  EXPECT_EQ(f->ProjectID, "8f3a1c2e-0000-4000-8000-000000000001") << "the first project without memory";
  // Without label flags the list is absent, which the optional keeps distinct from a list that was
  // given but is empty.
  EXPECT_FALSE(f->LabelIDs.has_value());
  EXPECT_EQ(f->CurrentUserDisplayName, "ada@example.test");
  std::vector<std::string> exec, create;
  for (const auto& c : f->ExecutionAssignees) exec.push_back(c.Key + "=" + c.Name);
  for (const auto& c : f->CreateOnlyAssignees) create.push_back(c.Key + "=" + c.Name + "/" + c.Detail);
  // Keys have the form kind:id. Agents come before squads whatever their names, and within the
  // agents the order is by name.
  EXPECT_EQ(exec, (std::vector<std::string>{"agent:a-1=Builder", "agent:a-2=zed", "squad:s-1=Crew"}));
  // "No assignee" leads, then the current user, then the other members by name, where the
  // shortened id "01234567" sorts before "bob". Al is missing because of the archived_at value.
  EXPECT_EQ(create, (std::vector<std::string>{"none=Unassigned/No assignee", "member:u-1=ada@example.test/Current user",
                                               "member:0123456789abcdef=01234567/Member", "member:u-2=bob/Member"}));
  EXPECT_EQ(f->ExecutionAssigneeKey, "agent:a-1");
  // The preselected entry is the current user, not the "none" entry that heads the list.
  EXPECT_EQ(f->CreateOnlyAssigneeKey, "member:u-1");
  EXPECT_EQ(f->AdvancedMode, "defaults");
}

TEST_F(FinalizerTest, PreFillFromFlagsAndTheirErrors) {
  // A case has either a check or a wantErr, and the null one tells the loop which outcome to
  // expect. For the labels, "feature" resolves to l-2, "BUG" to l-1 regardless of case, and "l-2"
  // repeats the first, leaving {l-2, l-1} in the order given. "8f3b" finds the second project,
  // while "8f3" is reported as matching nothing although both ids begin with it.
  struct Case {
    const char* name;
    std::function<void(localDiscussionFormFlags&)> set;
    std::function<void(const localDiscussionIssueForm&)> check;
    const char* wantErr;
  } cases[] = {
      {"execution 2 with an assignee by name",
       [](auto& fl) { fl.Execution = "2"; fl.Assignee = "crew"; },
       [](const auto& f) { EXPECT_EQ(f.Execution, "assignee"); EXPECT_EQ(f.ExecutionAssigneeKey, "squad:s-1"); }, nullptr},
      {"squad word", [](auto& fl) { fl.Execution = " Squad "; }, [](const auto& f) { EXPECT_EQ(f.Execution, "assignee"); }, nullptr},
      {"create-only by id", [](auto& fl) { fl.Execution = "create-only"; fl.AssigneeID = "u-2"; },
       [](const auto& f) { EXPECT_EQ(f.CreateOnlyAssigneeKey, "member:u-2"); }, nullptr},
      {"current context ignores the assignee", [](auto& fl) { fl.Assignee = "nobody"; },
       [](const auto& f) { EXPECT_EQ(f.CreateOnlyAssigneeKey, "member:u-1"); }, nullptr},
      {"bad execution", [](auto& fl) { fl.Execution = "Later"; }, nullptr, "invalid execution choice \"Later\""},
      {"both assignee flags", [](auto& fl) { fl.Assignee = "a"; fl.AssigneeID = "b"; }, nullptr,
       "--assignee and --assignee-id are mutually exclusive"},
      {"project by prefix", [](auto& fl) { fl.Project = "8f3b"; },
       [](const auto& f) { EXPECT_EQ(f.ProjectID, "8f3b9d00-0000-4000-8000-000000000002"); }, nullptr},
      {"project 3-char prefix", [](auto& fl) { fl.Project = "8f3"; }, nullptr, "no project found matching \"8f3\""},
      {"labels deduplicated", [](auto& fl) { fl.LabelsGiven = true; fl.Labels = {"feature", "BUG", "l-2"}; },
       [](const auto& f) { EXPECT_EQ(f.LabelIDs, (std::vector<std::string>{"l-2", "l-1"})); }, nullptr},
      {"unknown label", [](auto& fl) { fl.LabelsGiven = true; fl.Labels = {"docs"}; }, nullptr,
       "no label found matching \"docs\""},
      {"status given empty configures", [](auto& fl) { fl.StatusGiven = true; fl.Title = " Mine "; },
       [](const auto& f) { EXPECT_EQ(f.AdvancedMode, "configure"); EXPECT_EQ(f.Status, "todo"); EXPECT_EQ(f.Title, "Mine"); },
       nullptr},
      {"bad status", [](auto& fl) { fl.Status = "Done"; }, nullptr, "invalid status \"Done\""},
      {"bad priority", [](auto& fl) { fl.Priority = "p1"; }, nullptr, "invalid priority \"p1\""},
  };
  for (const auto& c : cases) {
    localDiscussionFormFlags fl;
    c.set(fl);
    // The flags are copied into a fresh finalizer, so nothing set by one case carries over into
    // the next.
    auto f = finalizer(fl)->loadIssueForm(plan(), "");
    if (c.wantErr) {
      ASSERT_FALSE(f) << c.name;
      EXPECT_EQ(f.error().Message(), c.wantErr) << c.name;
    } else {
      ASSERT_TRUE(f) << c.name << ": " << f.error().Message();
      c.check(*f);
    }
  }
  // The second argument selects the execution mode with no flag set; the earlier calls pass it
  // empty and get "current_context" by default.
  auto native = finalizer()->loadIssueForm(plan(), "native_clear");
  ASSERT_TRUE(native);
  EXPECT_EQ(native->Execution, "native_clear");
}

TEST_F(FinalizerTest, NoProjectFailsLoadingAndTheLoadErrorScreenOffersRetry) {
  // Replaces the fixture's two projects with an empty list for the rest of the test, so the retry
  // below fails in the same way as the first load.
  server.On("GET", "/api/projects", Reply::JSON(200, {{"projects", Json::array()}}));
  auto f = finalizer()->loadIssueForm(plan(), "");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(), "the workspace has no project; create a project before promoting this discussion");

  // Through finalize: the plan comes from the server (an earlier session), the
  // wizard sees the load error, and going back to the discussion sends nothing.
  std::vector<std::string> screens;
  auto fin = finalizer();
  // The first pass answers "retry_load", which loads again and, with still no project, brings the
  // same screen back; the second answers "continue" and ends the loop. Recording the plan id shows
  // that the form carries the plan even when its choices could not be loaded.
  auto r = fin->finalize("", [&](localDiscussionIssueForm& form) -> Result<std::string> {
    screens.push_back(form.Screen + ":" + form.ErrorMessage + ":" + form.PlanMessageID);
    return std::string(screens.size() == 1 ? "retry_load" : "continue");
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Continue);
  EXPECT_FALSE(r->Created);
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[0], "load_error:the workspace has no project; create a project before promoting this discussion:m-plan");
  EXPECT_TRUE(server.RequestsTo("POST", "/api/local-run-discussions/disc-1/finalize").empty());
}

TEST_F(FinalizerTest, FailedCreationShowsTheErrorThenEditThenCreates) {
  // The replies are handed out in order: the first create is refused with 422, the second
  // succeeds. The refusal text contains a terminal escape sequence.
  server.OnSequence("POST", "/api/local-run-discussions/disc-1/finalize",
                    {Reply::JSON(422, {{"error", "title taken\x1b[2J"}}),
                     Reply::JSON(201, {{"issue", {{"id", "i-1"}, {"identifier", "PEL-7"}, {"title", "Add login"}}},
                                       {"local_run", {{"id", "run-1"}}}})});
  std::vector<std::string> seen;
  std::deque<std::string> actions{"create", "edit", "create"};
  auto r = finalizer()->finalize("", [&](localDiscussionIssueForm& form) -> Result<std::string> {
    // The same form passes through all the screens, so this records what the finalizer changed
    // between passes: the screen, whether the plan is skipped and whether an error is set.
    seen.push_back(form.Screen + (form.SkipPlan ? "/noplan" : "/plan") + (form.ErrorMessage.empty() ? "" : "/err"));
    if (form.Screen == "submit_error") form.Screen = "edit";  // the wizard's edit screen resets it
    // Ends the loop if the finalizer asks for more passes than were scripted; calling front() on
    // the empty deque would be undefined behaviour.
    if (actions.empty()) return std::string("continue");
    auto a = actions.front();
    actions.pop_front();
    return a;
  });
  ASSERT_TRUE(r) << r.error().Message();
  // Pass one shows the plan and its "create" gets the 422. Pass two is the error screen, with the
  // plan now skipped, and answers "edit". Pass three is back on the edit screen with the error
  // cleared, and its "create" gets the 201.
  EXPECT_EQ(seen, (std::vector<std::string>{"edit/plan", "submit_error/noplan/err", "edit/noplan"}));
  EXPECT_TRUE(r->Created);
  EXPECT_FALSE(r->StopChild);
  EXPECT_EQ(r->RunID, "run-1");
  EXPECT_EQ(r->IssueKey, "PEL-7");
  EXPECT_EQ(r->IssueURL, "https://app.test/acme/issues/PEL-7");
  EXPECT_EQ(r->ExecutionMode, "current_context");
}

TEST_F(FinalizerTest, ActionsOutsideTheTableAndNativeCancel) {
  auto a = finalizer()->finalize("", [](localDiscussionIssueForm&) -> Result<std::string> { return std::string("cancel_native"); });
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "native cancellation requires a provider-native handoff");
  auto b = finalizer()->finalize("", [](localDiscussionIssueForm&) -> Result<std::string> { return std::string("later"); });
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "unsupported Issue form action \"later\"");
  // The same action that failed above is accepted here because a hand-off mode is passed, and the
  // cancellation comes back as a successful result, not as an error.
  auto c = finalizer()->finalize("current_context",
                                 [](localDiscussionIssueForm&) -> Result<std::string> { return std::string("cancel_native"); });
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->NativeCancelled);

  // The plan can come from the reporter or from the server, so both have to be emptied: this reply
  // has no messages, and the new reporter below has restored nothing.
  server.On("GET", "/api/local-run-discussions/disc-1", Reply::JSON(200, {{"id", "disc-1"}, {"messages", Json::array()}}));
  reporter.Close();  // the earlier calls restored the plan into it
  reporter = localrun::newLocalDiscussionReporter(std::make_shared<localrun::apiClientVerbs>(client), "disc-1", "");
  // ADD_FAILURE records the failure without leaving the lambda, so a value still has to be
  // returned.
  localDiscussionFinalizer::WizardRunner never = [](localDiscussionIssueForm&) -> Result<std::string> {
    ADD_FAILURE() << "no wizard without a plan";
    return std::string("continue");
  };
  auto none = finalizer()->finalize("", never);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no visible assistant plan is available yet");
}

// A native hand-off through the real wizard over the discussion's keys: no screen
// asks how the Issue continues or offers the way back to the discussion; going back
// to edit shows the edit screen without the plan; an abort there, or the end of the
// keys, cancels the hand-off without a request.
TEST_F(FinalizerTest, NativeHandoffWizardOffersNoWayBackAndItsAbortCancels) {
  // A bare Return accepts the choice a screen already offers. In the first case five of them pass
  // the screens up to settings, "2" and Return choose "Back to edit", and Ctrl-C (\x03) lands on
  // the second pass. In the second case two Returns accept the plan and the title, and the input
  // ends at the project.
  struct Case {
    const char* name;
    std::string keys;
    bool closeInput;
  } cases[] = {
      // plan · title · project · labels · settings · back to edit, then Ctrl-C
      {"Ctrl-C on the second pass", "\r\r\r\r\r2\r\x03", false},
      {"the keys end at the project", "\r\r", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ControllerRig rig;
    rig.type(c.keys);
    if (c.closeInput) rig.endKeys();
    testing::EventLog log;
    testing::LogWriter screens(log, "");
    std::vector<std::string> passes;
    auto r = finalizer()->finalize("current_context", [&](localDiscussionIssueForm& form) {
      passes.push_back(form.Screen + (form.SkipPlan ? "/noplan" : "/plan"));
      return runLocalDiscussionWizardScreen(rig.controller.get(), form, &screens, true);
    });
    ASSERT_TRUE(r) << r.error().Message();
    // Both endings count as a cancelled hand-off, so the result must be a success with this flag
    // set and not an error.
    EXPECT_TRUE(r->NativeCancelled);
    EXPECT_FALSE(r->Created);
    std::string text = screens.all();
    EXPECT_TRUE(Contains(text, "Review the final plan\n  1. > Continue to Issue details\nEnter a number")) << text;
    EXPECT_FALSE(Contains(text, "How should this Issue continue?")) << text;
    EXPECT_FALSE(Contains(text, "Continue discussion")) << text;
    // The other case runs out of keys at the project, so it never reaches the final screen or a
    // second pass.
    if (!c.closeInput) {
      EXPECT_EQ(passes, (std::vector<std::string>{"edit/plan", "edit/noplan"}));
      EXPECT_TRUE(Contains(text, "Ready to create?\n  1. > Create Issue\n  2.   Back to edit\nEnter a number")) << text;
      // Equal first and last positions mean that the heading was not printed twice.
      EXPECT_EQ(text.find("Final plan"), text.rfind("Final plan")) << "the second pass shows no plan\n" << text;
    }
    EXPECT_TRUE(server.RequestsTo("POST", "/api/local-run-discussions/disc-1/finalize").empty());
    // No key may be left over for the provider once the wizard has ended.
    EXPECT_EQ(rig.controller->takePendingInput(), "");
  }
}

// The project is remembered on the configuration as it is when the Issue is created:
// a token written by another process after the wizard opened is kept.
TEST_F(FinalizerTest, RememberedProjectKeepsAConcurrentTokenRefresh) {
  const std::string path = home.Join(".tavix/config.json");
  ASSERT_FALSE(MkdirAll(home.Join(".tavix"), 0700));
  // The remembered project is the second in the server's list, so it cannot be confused with the
  // fallback to the first. These helpers return an error that is true on failure, hence
  // ASSERT_FALSE for success.
  ASSERT_FALSE(WriteFileAtomic(path, R"({"token":"old","localrun_last_projects":{"ws-1":"8f3b9d00-0000-4000-8000-000000000002"}})", 0600));
  auto fin = finalizer();
  auto form = fin->loadIssueForm(plan(), "");
  ASSERT_TRUE(form) << form.error().Message();
  EXPECT_EQ(form->ProjectID, "8f3b9d00-0000-4000-8000-000000000002") << "the remembered project";
  ASSERT_FALSE(WriteFileAtomic(path, R"({"token":"refreshed","localrun_last_projects":{"ws-1":"8f3b9d00-0000-4000-8000-000000000002"}})", 0600));
  // Picking a different project makes the submit write to the configuration; the token and the
  // project checked below must then come from two different writers.
  form->ProjectID = "8f3a1c2e-0000-4000-8000-000000000001";
  localDiscussionFinalizeResult r;
  ASSERT_FALSE(fin->submitIssueForm(*form, r));
  auto cfg = cli::LoadCLIConfigForInstance(home.env, "", "");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Token, "refreshed");
  EXPECT_EQ(cfg->LocalRunLastProjects.at("ws-1"), "8f3a1c2e-0000-4000-8000-000000000001");

  // A remembered project that is gone gives the first project.
  ASSERT_FALSE(WriteFileAtomic(path, R"({"localrun_last_projects":{"ws-1":"gone"}})", 0600));
  auto again = finalizer()->loadIssueForm(plan(), "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ProjectID, "8f3a1c2e-0000-4000-8000-000000000001");

  // An unreadable configuration saves nothing and says nothing.
  ASSERT_FALSE(WriteFileAtomic(path, "{not json", 0600));
  // The broken file must stay byte for byte as it was, since overwriting it would lose whatever
  // the user had in it.
  fin->rememberProject("p-x");
  EXPECT_EQ(ReadFile(path).value_or(""), "{not json");
}

TEST_F(FinalizerTest, AssigneeWithoutAgentsCannotBeSubmitted) {
  auto fin = finalizer();
  auto form = fin->loadIssueForm(plan(), "");
  ASSERT_TRUE(form);
  // Set by hand, because the fixture's agents would otherwise have loading preselect "agent:a-1".
  // The refusal has to come before any request is sent.
  form->Execution = "assignee";
  form->ExecutionAssigneeKey = "";
  localDiscussionFinalizeResult r;
  Error e = fin->submitIssueForm(*form, r);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "Agent or Squad assignee is required");
  EXPECT_FALSE(r.Created);
  EXPECT_TRUE(server.RequestsTo("POST", "/api/local-run-discussions/disc-1/finalize").empty());
}

TEST(DiscussSession, ProviderSessionFromTheCommandLine) {
  // A value that starts with a dash is taken as another flag, not as an id, and the search moves
  // on: "--resume -x abc" gives nothing, while "--resume -x --session s2" gives "s2". Spaces
  // around a value are trimmed, and a missing or empty value gives an empty id.
  struct Case {
    std::vector<std::string> cmd;
    const char* want;
  } cases[] = {
      {{"claude", "--resume", "abc"}, "abc"},
      {{"codex", "resume", "abc"}, "abc"},
      {{"claude", "--session-id="}, ""},
      {{"claude", "--session-id= x1 "}, "x1"},
      {{"claude", "--resume", "-x", "abc"}, ""},
      {{"claude", "--resume", "-x", "--session", "s2"}, "s2"},
      {{"claude", "--resume"}, ""},
      {{"claude", "--resume", ""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(inferProviderSessionID(c.cmd), c.want) << JoinStrings(c.cmd, " ");
}

}  // namespace
}  // namespace tavix::discuss
