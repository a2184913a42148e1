// The capability gate over phases and source kinds, the failure vocabulary, and the
// removal of a code-atlas environment.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

#include <unistd.h>

#include "base/fs.h"
#include "daemon/capabilities/gate.h"
#include "daemon/execenv/execenv.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

// Checks the capability gate's free functions by feeding them small JSON contexts and comparing
// the exact text that comes back. atlas() splices a context together and withContext() puts it
// into a Task, which then goes to validateCapabilityTask or codeAtlasLocalAssignment; the failure
// mappers and the activity sanitizer take plain strings instead. Error converts to true when it
// carries a failure, so EXPECT_FALSE on a call means that it succeeded. The directory tests work
// on real directories and symbolic links under a temporary home, because what they check depends
// on how paths resolve.
const std::string kSHA1 = std::string(40, 'a');
const std::string kSHA256 = std::string(64, 'b');

// A code-atlas context with the given phase and source members; extra capability
// members may be added as raw JSON text.
std::string atlas(const std::string& phase, const std::string& source, const std::string& extra = "",
                  const std::string& prompt = "map the code") {
  // The arguments are pasted in without escaping, so phase and prompt must not hold quotes or
  // backslashes, and source must be a complete JSON object. extra lands right after the source,
  // still inside the capability object, so it has to begin with a comma: an extra of
  // ,"baseline":{} ends up beside run_id and phase, not beside prompt.
  return R"({"prompt":")" + prompt + R"(","capability":{"key":"code-atlas","run_id":"run-1","phase":")" + phase +
         R"(","source":)" + source + extra + "}}";
}

Task withContext(std::string ctx) {
  Task t;
  t.ID = "t1";
  // The context stays raw text, which lets a case hand over broken JSON or an empty string just as
  // it is.
  t.Context = std::move(ctx);
  return t;
}

TEST(ValidateCapabilityTaskTest, PhasesAndSourceKinds) {
  // A complete local grant: kind, path and session. The failing verification rows for local
  // sources each drop the session or add a ref, so this form is the yardstick for them.
  const std::string local = R"({"kind":"local","local_path":"/src/app","source_session_id":"sess"})";
  const std::string git = R"({"kind":"public_git","repository_url":"https://git.example/a.git"})";
  // Begins with a comma because it is passed as extra to atlas(). Rows append a baseline to it,
  // and both members then sit in the same capability object.
  const std::string refinementContract = R"(,"output_contract":"code-atlas-refinement-v1")";
  // One context and whether the gate lets it through. The name is what identifies a row when it
  // fails, since all rows share one loop.
  struct Case {
    std::string name, context;
    bool valid;
  } cases[] = {
      // Not capability tasks.
      {"empty context", "", true},
      {"ordinary context", R"({"run_mode":"normal","workflow_plan":{}})", true},
      {"context that is no JSON", "{not json", false},
      {"context that is an array", "[]", false},
      {"run_mode capability without a capability", R"({"run_mode":"capability"})", false},
      {"meeting minutes go to their own validator", R"({"capability":{"key":"meeting-minutes"}})", true},
      {"unknown capability key", R"({"capability":{"key":"other","run_id":"r"},"prompt":"p"})", false},
      {"atlas without run id", R"({"prompt":"p","capability":{"key":"code-atlas","phase":"discovery"}})", false},
      {"blank prompt", atlas("discovery", git, "", "  "), false},
      {"unknown phase", atlas("summarise", git), false},
      // Source verification.
      {"verification of a local grant", atlas("source_verification", local), true},
      {"verification of a public repository", atlas("source_verification", git), true},
      {"verification with a revision",
       atlas("source_verification", R"({"kind":"public_git","revision":")" + kSHA1 + R"("})"), false},
      {"verification of a local grant with a ref",
       atlas("source_verification", R"({"kind":"local","local_path":"/a","source_session_id":"s","ref":"main"})"),
       false},
      {"verification of a local grant without a session",
       atlas("source_verification", R"({"kind":"local","local_path":"/a"})"), false},
      {"verification of a repository with a local path",
       atlas("source_verification", R"({"kind":"private_git","local_path":"/a"})"), false},
      {"verification of kind none", atlas("source_verification", R"({"kind":"none"})"), false},
      // Agent phases.
      {"discovery at HEAD", atlas("discovery", git), true},
      {"dynamic validation of a local source", atlas("dynamic_validation", R"({"kind":"local"})"), true},
      {"discovery of kind none", atlas("discovery", R"({"kind":"none"})"), false},
      {"sha-256 revision", atlas("discovery", R"({"kind":"local","revision":")" + kSHA256 + R"("})"), true},
      {"upper-case revision",
       atlas("discovery", R"({"kind":"local","revision":")" + std::string(40, 'A') + R"("})"), false},
      {"41-digit revision",
       atlas("discovery", R"({"kind":"local","revision":")" + std::string(41, 'a') + R"("})"), false},
      {"refinement without a revision", atlas("refinement", git), false},
      {"refinement with an object baseline",
       atlas("refinement", R"({"kind":"local","revision":")" + kSHA1 + R"("})",
             refinementContract + R"(,"baseline":{})"),
       true},
      {"refinement with an array baseline",
       atlas("refinement", R"({"kind":"local","revision":")" + kSHA1 + R"("})",
             refinementContract + R"(,"baseline":[])"),
       false},
      {"refinement contract on discovery", atlas("discovery", git, refinementContract + R"(,"baseline":{})"), false},
      {"unknown contract", atlas("refinement", R"({"kind":"local","revision":")" + kSHA1 + R"("})",
                                 R"(,"output_contract":"v9","baseline":{})"),
       false},
      {"code question needs a revision", atlas("code_question", git), false},
      {"code question at a revision",
       atlas("code_question", R"({"kind":"private_git","revision":")" + kSHA1 + R"("})"), true},
      // Conversations look only at the kind.
      {"conversation without a source", atlas("conversation", R"({"kind":"none","revision":"anything"})"), true},
      {"conversation over a local source", atlas("conversation", R"({"kind":"local"})"), false},
      {"capability of the wrong type", R"({"prompt":"p","capability":"code-atlas"})", false},
  };
  for (const Case& c : cases) {
    // No meeting validator is passed here, and the meeting-minutes row still expects no error. The
    // test after this one covers the call with a validator.
    Error err = validateCapabilityTask(withContext(c.context));
    if (c.valid) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      // A fatal check, so Message() is not read from an empty error. It also leaves the test at
      // once, and the rows after the failing one do not run.
      ASSERT_TRUE(err) << c.name;
      // Each refusal carries the same code, so the table cannot tell which rule refused a context.
      // A new invalid row should therefore break a single rule and be correct in everything else.
      EXPECT_EQ(err.Message(), "invalid_capability_context") << c.name;
    }
  }
}

TEST(ValidateCapabilityTaskTest, MeetingMinutesAnswerWithTheirValidator) {
  // A text that differs from the gate's own code, so the check below can tell whose error came
  // back.
  Error refused = NewError("meeting_contract_invalid");
  // The callback's error has to come through unchanged and not be folded into
  // invalid_capability_context. The context has no prompt and no run id, which shows that the
  // atlas rules are not applied to this key.
  Error got = validateCapabilityTask(withContext(R"({"capability":{"key":"meeting-minutes"}})"),
                                     [&](const Task&) { return refused; });
  ASSERT_TRUE(got);
  EXPECT_EQ(got.Message(), "meeting_contract_invalid");
}

TEST(SafeCodeAtlasFailureTest, OnlyTheVocabularyLeavesTheMachine) {
  // A failure message, the reason that came with it, and the text that may be reported. The rows
  // show the precedence: a known code in the message wins even when a reason is set, then the
  // reason decides, and anything else becomes the fixed sentence. The match is on the whole
  // message, so " unsafe_artifact" with its leading space falls through to that sentence.
  struct Case {
    std::string message, reason, want;
  } cases[] = {
      {"unsafe_artifact", "", "unsafe_artifact"},
      {"repository_host_key_mismatch", "agent_error", "repository_host_key_mismatch"},
      {"repository_secret_store_unavailable", "", "repository_secret_store_unavailable"},
      {"runtime_unsupported", "", "runtime_unsupported"},
      {"read /Users/me/secret.txt: permission denied", "agent_error.provider_network", "provider_connection_failed"},
      {"stream closed", "connection_reset", "provider_connection_failed"},
      {"the agent stopped talking", "timeout", "agent_inactive"},
      {"silent", "idle_watchdog", "agent_inactive"},
      {"agent said: my key is sk-123", "agent_error", "code atlas analysis failed"},
      {" unsafe_artifact", "", "code atlas analysis failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(safeCodeAtlasFailure(c.message, c.reason), c.want) << c.message;
}

TEST(CodeAtlasRunnerFailureTest, CodesAndSourceRefusalsOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"invalid_capability_context", "invalid_capability_context"},
      {"repository_auth_failed", "repository_auth_failed"},
      {"repository_revision_unavailable", "repository_revision_unavailable"},
      {"private repository hosts are not allowed", "repository_source_failed"},
      {"local source is not a Git repository", "repository_source_failed"},
      {"prepare execution environment: mkdir /Users/me/x: denied", "code atlas analysis failed"},
      {"private repository hosts are not allowed: 10.0.0.1", "code atlas analysis failed"},
  };
  for (const auto& [message, want] : cases) EXPECT_EQ(codeAtlasRunnerFailure(message), want) << message;
}

TEST(CodeAtlasLocalAssignmentTest, OnlyALocalSourceGetsADirectory) {
  testsupport::TempHome home;
  ASSERT_FALSE(MkdirAll(home.Join("repo"), 0755));
  // The grant will name the link and not the directory, so that the absolute path and the resolved
  // path differ and can be checked apart.
  ASSERT_EQ(::symlink(home.Join("repo").c_str(), home.Join("link").c_str()), 0);

  // The answer has three parts: whether this is an atlas task, an assignment, and an error. An
  // ordinary task leaves atlas false.
  codeAtlasLocalAnswer plain = codeAtlasLocalAssignment(withContext(R"({"run_mode":"normal"})"));
  EXPECT_FALSE(plain.atlas);
  codeAtlasLocalAnswer remote =
      codeAtlasLocalAssignment(withContext(atlas("discovery", R"({"kind":"public_git","local_path":"/x"})")));
  EXPECT_TRUE(remote.atlas);
  // A remote source gives neither an assignment nor an error, even though the context carries a
  // local_path. A caller must not take the missing assignment for a failure.
  EXPECT_FALSE(remote.assignment);
  EXPECT_FALSE(remote.err);
  // A relative path is still recognised as an atlas task but refused, so atlas and err are both
  // set.
  codeAtlasLocalAnswer relative = codeAtlasLocalAssignment(withContext(atlas("discovery", R"({"kind":"local","local_path":"src/app"})")));
  EXPECT_TRUE(relative.atlas);
  ASSERT_TRUE(relative.err);
  EXPECT_EQ(relative.err.Message(), "code atlas local source grant is invalid");

  // The path is sent as a space, the link, a slash and another space. The expected values below
  // have none of these, so the surrounding blanks and the trailing slash must both be removed.
  codeAtlasLocalAnswer linked = codeAtlasLocalAssignment(
      withContext(atlas("discovery", R"({"kind":"local","local_path":" )" + home.Join("link") + R"(/ "})")));
  // Fatal, because the lines below read through the assignment.
  ASSERT_TRUE(linked.assignment);
  EXPECT_EQ(linked.assignment->AbsPath, home.Join("link"));
  EXPECT_EQ(linked.assignment->Ref.LocalPath, home.Join("link"));
  char buf[PATH_MAX];
  // The expected value is resolved with realpath as well, because the temporary home may itself
  // lie below a link, as /tmp does on macOS. Comparing with home.Join("repo") directly would fail
  // there.
  ASSERT_NE(::realpath(home.Join("repo").c_str(), buf), nullptr);
  // Only RealPath follows the link; AbsPath and Ref.LocalPath keep the path as it was granted.
  EXPECT_EQ(linked.assignment->RealPath, buf);
  EXPECT_EQ(linked.assignment->Ref.DaemonID, "");
}

TEST(SanitizeCodeAtlasActivityTextTest, HidesTheSourceBeforeTheWorkDirectory) {
  codeAtlasContextRecord rec;
  // The blanks around the path must be trimmed before the search, or it would match nothing in the
  // text.
  rec.capability.source.localPath = " /Users/me/app ";
  const std::string text = "read /Users/me/app/.snap/src/x.go and /Users/me/app/README";
  // The work directory lies inside the source here, so the order of the two replacements shows.
  // With the source first, /Users/me/app/.snap/src/x.go becomes <repository-source>/.snap/src/x.go
  // and the work directory no longer matches. The other way round it would read
  // <repository>/src/x.go.
  EXPECT_EQ(sanitizeCodeAtlasActivityText(&rec, "/Users/me/app/.snap", text),
            "read <repository-source>/.snap/src/x.go and <repository-source>/README");
  // Without a source path only the work directory is replaced, and its own surrounding blanks are
  // trimmed too.
  rec.capability.source.localPath.clear();
  EXPECT_EQ(sanitizeCodeAtlasActivityText(&rec, " /tmp/snap ", "in /tmp/snap/a"), "in <repository>/a");
  // With no record the text comes back untouched, even though a work directory is given.
  EXPECT_EQ(sanitizeCodeAtlasActivityText(nullptr, "/tmp/snap", "in /tmp/snap/a"), "in /tmp/snap/a");
}

// Gives each test its own home with a workspaces root in it. The root is one level below the home,
// which leaves room for directories that lie outside it but can still be checked.
class CleanupCodeAtlasEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = home.Join("workspaces");
    ASSERT_FALSE(MkdirAll(JoinPath(root, "ws-1"), 0755));
  }
  // Creates the environment at the path PredictRootDir gives, so a test and the cleanup agree on
  // the location without the layout being written out here. The workdir inside makes the directory
  // non-empty, so removing it has to be recursive.
  std::string makeEnv(const std::string& workspace, const std::string& task) {
    const std::string env = execenv::PredictRootDir(root, workspace, task);
    // Not an ASSERT, because the fatal macros return without a value and cannot be used in a
    // function that returns a string.
    EXPECT_FALSE(MkdirAll(JoinPath(env, "workdir"), 0755));
    return env;
  }
  testsupport::TempHome home;
  std::string root;
};

TEST_F(CleanupCodeAtlasEnvironmentTest, RemovesOnlyThePredictedRoot) {
  const std::string env = makeEnv("ws-1", "1234abcd-0000");
  const std::string other = makeEnv("ws-1", "99990000-0000");
  // The trailing slash must not make the target differ from the predicted root.
  EXPECT_FALSE(cleanupCodeAtlasEnvironment(env + "/", root, "ws-1", "1234abcd-0000"));
  EXPECT_FALSE(PathExists(env));
  // The sibling environment in the same workspace has to survive the removal.
  EXPECT_TRUE(PathExists(other));

  // The target is a real environment under the root, but it belongs to another task than the id
  // passed in. Lying inside the root is thus not enough; the path must be the one predicted for
  // this workspace and task.
  Error outside = cleanupCodeAtlasEnvironment(other, root, "ws-1", "1234abcd-0000");
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside.Message(), "code atlas environment cleanup target is outside the task root");
  // An empty task id is refused with a message of its own, before a path could be matched against
  // a root predicted from nothing.
  Error incomplete = cleanupCodeAtlasEnvironment(other, root, "ws-1", "");
  ASSERT_TRUE(incomplete);
  EXPECT_EQ(incomplete.Message(), "code atlas environment cleanup target is incomplete");
  EXPECT_TRUE(PathExists(other));
}

TEST_F(CleanupCodeAtlasEnvironmentTest, NeverLeavesTheWorkspacesRoot) {
  // A workspace directory that is a link to somewhere else, and a workspace id that
  // climbs out: the predicted root matches, but it does not lie inside the root.
  const std::string elsewhere = home.Join("elsewhere");
  // The directory behind the link really exists, so the check at the end can show that nothing was
  // deleted through the link.
  ASSERT_FALSE(MkdirAll(JoinPath(elsewhere, "1234abcd"), 0755));
  ASSERT_EQ(::symlink(elsewhere.c_str(), JoinPath(root, "ws-link").c_str()), 0);
  const std::string linked = execenv::PredictRootDir(root, "ws-link", "1234abcd");
  Error err = cleanupCodeAtlasEnvironment(linked, root, "ws-link", "1234abcd");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "code atlas environment cleanup target is outside the task root");
  EXPECT_TRUE(PathExists(JoinPath(elsewhere, "1234abcd")));

  ASSERT_FALSE(MkdirAll(home.Join("5678abcd"), 0755));
  // With ".." as the workspace id the target lies beside the workspaces root, directly in the
  // home. Here it matters that an error comes back and that the directory is still there; the
  // message is left open.
  EXPECT_TRUE(cleanupCodeAtlasEnvironment(JoinPath(root, "..", "5678abcd"), root, "..", "5678abcd"));
  EXPECT_TRUE(PathExists(home.Join("5678abcd")));
}

}  // namespace
}  // namespace tavix::daemon
