/*
 * Exercises the life of a goal root: its path is predicted from workspace, profile and goal,
 * prepared once under a lease with an identity file, and later entered again only by a run with
 * the same identity. Most tests first call Prepare and release its lease, then vary one thing and
 * look for the exact refusal. Three pieces of state on disk decide the outcome: the lease, the
 * executor record with its stage, and the identity file. Child processes are used where a lease
 * must belong to someone else or a process-wide limit must be changed.
 */
#include "daemon/execenv/goal_root.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>

#include "base/fs.h"
#include "base/log.h"
#include "daemon/execenv/tree.h"
#include "support/temp_home.h"

namespace tavix::execenv {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Exists;
using testing::Put;
using testing::Text;

constexpr const char* kWS = "0b5e7c2a-3d41-4f6e-9a8b-1c2d3e4f5a6b";
constexpr const char* kGoal = "7d9f1e3a-5b2c-4d8e-a1f0-9e8d7c6b5a41";
constexpr const char* kRuntime = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
constexpr const char* kOriginator = "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e";
constexpr const char* kAgent = "3c4d5e6f-7a8b-4c9d-8e1f-2a3b4c5d6e7f";
constexpr const char* kIssue = "4d5e6f7a-8b9c-4d0e-9f2a-3b4c5d6e7f80";

// Builds parameters that are valid as they stand, so a test changes one field and knows that this
// field caused the refusal. The member order matters: wsRoot is initialised from home, so home
// must be declared first.
class GoalRootTest : public ::testing::Test {
 public:
  // The task ID is not part of the identity file or of the root's name, so "task-1" and "task-2"
  // compete for the same root.
  PrepareParams Params(const std::string& taskID = "task-1") {
    PrepareParams p;
    p.Goal = GoalEnvironment{.ID = kGoal, .RuntimeID = kRuntime, .OriginatorID = kOriginator};
    p.WorkspacesRoot = wsRoot;
    p.WorkspaceID = kWS;
    p.TaskID = taskID;
    p.Profile = "work";
    p.Provider = "codex";
    p.Task.WorkspaceID = kWS;
    p.Task.TaskID = taskID;
    p.Task.IssueID = kIssue;
    p.Task.AgentID = kAgent;
    return p;
  }
  // Copies the identity fields from the prepare parameters, so an unmodified result matches what
  // Prepare stored. Goal->Resume is copied too and is false by default here; a test of resuming
  // must set it.
  ReuseParams ReuseOf(const PrepareParams& p, const std::string& workDir) {
    ReuseParams r;
    r.Goal = p.Goal;
    r.WorkspacesRoot = p.WorkspacesRoot;
    r.WorkDir = workDir;
    r.Provider = p.Provider;
    r.Profile = p.Profile;
    r.ResumeSessionID = "thread-1";
    r.Task = p.Task;
    return r;
  }
  // Dereferences the prediction unchecked, which holds as long as wsRoot is absolute and the
  // constants are canonical IDs.
  std::string Root() { return *PredictGoalRootDir(wsRoot, kWS, "work", kGoal); }
  // Puts the executor record in place by hand, with nothing but a stage, to stand for a run that
  // got that far.
  void Record(const std::string& stage) { Put(Root() + "/.goal_executor.json", R"({"stage":")" + stage + R"("})"); }

  testsupport::TempHome home;
  std::string wsRoot = home.Join("workspaces");
  Logger logger;
};

TEST_F(GoalRootTest, GoalRootNameAndCanonicalIDs) {
  auto a = PredictGoalRootDir("/w", kWS, "work", kGoal);
  auto b = PredictGoalRootDir("/w", kWS, "", kGoal);
  ASSERT_TRUE(a && b);
  EXPECT_THAT(*a, StartsWith(std::string("/w/") + kWS + "/goal-" + kGoal + "-"));
  // An empty profile is a profile of its own: it must not share a root with "work".
  EXPECT_NE(*a, *b);
  for (const std::string& dir : {*a, *b}) {
    // The last 17 characters are a dash and 16 lower-case hex digits. The goal ID has dashes too,
    // so cutting by length is simpler than searching for one.
    std::string digest = dir.substr(dir.size() - 17);
    EXPECT_EQ(digest[0], '-');
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef", 1), std::string::npos) << dir;
  }
  // Only the lower-case, dashed form of an ID is accepted. Upper case, missing dashes, braces and
  // the all-zero ID are refused, so one goal cannot end up under two spellings of its path. "../x"
  // fails the same check and never becomes a path component.
  struct Case {
    std::string root, ws, goal, err;
  } cases[] = {
      {"", kWS, kGoal, "goal workspaces root must be absolute"},
      {"rel/w", kWS, kGoal, "goal workspaces root must be absolute"},
      {"/w", "0B5E7C2A-3D41-4F6E-9A8B-1C2D3E4F5A6B", kGoal, "invalid canonical goal identity"},
      {"/w", kWS, "7d9f1e3a5b2c4d8ea1f09e8d7c6b5a41", "invalid canonical goal identity"},
      {"/w", kWS, "00000000-0000-0000-0000-000000000000", "invalid canonical goal identity"},
      {"/w", kWS, "{7d9f1e3a-5b2c-4d8e-a1f0-9e8d7c6b5a41}", "invalid canonical goal identity"},
      {"/w", "../x", kGoal, "invalid canonical goal identity"},
  };
  for (const Case& c : cases) {
    auto r = PredictGoalRootDir(c.root, c.ws, "p", c.goal);
    ASSERT_FALSE(r) << c.root << " " << c.ws << " " << c.goal;
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

TEST_F(GoalRootTest, GoalIdentityNeedsADedicatedCodexIssueRun) {
  // The rows fall into four groups: a wrong kind of run, a malformed ID, a workspace that differs
  // between task and parameters, and a resume. The workspace row uses kGoal, a well-formed ID, so
  // it passes the format check and reaches the mismatch.
  struct Case {
    std::string name;
    std::function<void(PrepareParams&)> change;
    std::string err;
  } cases[] = {
      {"claude", [](PrepareParams& p) { p.Provider = "claude"; }, "goal requires a dedicated codex issue execution"},
      {"chat", [](PrepareParams& p) { p.Task.ChatSessionID = "c"; }, "goal requires a dedicated codex issue execution"},
      {"channel", [](PrepareParams& p) { p.Task.ChannelID = "c"; }, "goal requires a dedicated codex issue execution"},
      {"autopilot", [](PrepareParams& p) { p.Task.AutopilotRunID = "a"; },
       "goal requires a dedicated codex issue execution"},
      {"quick create", [](PrepareParams& p) { p.Task.QuickCreatePrompt = "q"; },
       "goal requires a dedicated codex issue execution"},
      {"capability", [](PrepareParams& p) { p.Task.Capability = CapabilityContext{}; },
       "goal requires a dedicated codex issue execution"},
      {"squad leader", [](PrepareParams& p) { p.Task.IsSquadLeader = true; },
       "goal requires a dedicated codex issue execution"},
      {"runtime id", [](PrepareParams& p) { p.Goal->RuntimeID = "rt-1"; }, "invalid goal execution identity"},
      {"originator id", [](PrepareParams& p) { p.Goal->OriginatorID = ""; }, "invalid goal execution identity"},
      {"agent id", [](PrepareParams& p) { p.Task.AgentID = std::string(kAgent).substr(1); },
       "invalid goal execution identity"},
      {"issue id", [](PrepareParams& p) { p.Task.IssueID = "ISSUE"; }, "invalid goal execution identity"},
      {"workspace mismatch", [](PrepareParams& p) { p.Task.WorkspaceID = kGoal; }, "goal workspace mismatch"},
      {"resume", [](PrepareParams& p) { p.Goal->Resume = true; }, "goal resume cannot create an environment"},
  };
  for (Case& c : cases) {
    PrepareParams p = Params();
    c.change(p);
    auto r = prepareGoalRoot(p);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.err) << c.name;
    // Every refusal has to come before any directory is made, or a rejected run would leave a root
    // behind.
    EXPECT_FALSE(Exists(Root())) << c.name;
  }
  // All IDs here are valid, so the relative work directory is the sole reason for the error.
  auto rel = goalIdentity("p", "codex", Params().Task, Params().Goal, "rel/dir", false);
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().Message(), "goal workdir must be absolute");
}

TEST_F(GoalRootTest, GoalPrepareWritesIdentityAndHoldsTheLease) {
  auto env = Prepare(Params(), logger);
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(env->RootDir, Root());
  EXPECT_EQ(env->WorkDir, Root() + "/workdir");
  EXPECT_EQ(Text(Root() + "/.goal_identity.json"),
            std::string(R"({"goal_id":")") + kGoal + R"(","runtime_id":")" + kRuntime + R"(","originator_id":")" +
                kOriginator + R"(","workspace_id":")" + kWS + R"(","agent_id":")" + kAgent + R"(","issue_id":")" +
                kIssue + R"(","profile":"work","work_dir":")" + Root() + R"(/workdir","local_directory":false})");
  struct stat st {};
  ASSERT_EQ(::stat((Root() + "/.goal_identity.json").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: owner only, for
  // both the file and the root.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(IsGoalProtectedRoot(Root()));

  // While the first execution holds the lease, a second one is refused: by the lease,
  // or by the record once that reads "launching".
  auto second = prepareGoalRoot(Params("task-2"));
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Message(), StartsWith("goal executor lease held: "));
  // The lease is still held at this point, yet the message changes, so the record's verdict takes
  // precedence over the lease's.
  Record("launching");
  second = prepareGoalRoot(Params("task-2"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "goal executor exit unconfirmed");

  // Dropping the lease does not clear the record, which is why the next attempt is still refused.
  EXPECT_FALSE(env->ReleaseGoalLease());
  EXPECT_FALSE(env->ReleaseGoalLease());  // only the first call does anything
  second = prepareGoalRoot(Params("task-2"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "goal executor exit unconfirmed");  // no lease, but still launching

  // Both stages let a new run in. Each pass must release what it acquired, or the next one would
  // meet a held lease.
  for (const char* stage : {"stopped", "prepared"}) {
    Record(stage);
    auto again = prepareGoalRoot(Params("task-2"));
    ASSERT_TRUE(again) << stage << ": " << again.error().Message();
    EXPECT_EQ(again->root, Root());
    EXPECT_FALSE(again->release());
  }
  // With the record gone and the lease free, the identity comparison is the one thing left that
  // can refuse.
  std::filesystem::remove(Root() + "/.goal_executor.json");
  PrepareParams other = Params("task-3");
  other.Profile = "work";
  // The originator is stored in the identity file but does not enter the path. A different profile
  // would lead to another root and never reach this comparison.
  other.Goal->OriginatorID = kAgent;
  auto changed = prepareGoalRoot(other);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Message(), "goal environment already exists with a different identity");
}

TEST_F(GoalRootTest, GoalReuseChecksDirectoriesIdentityAndSession) {
  PrepareParams p = Params();
  auto env = Prepare(p, logger);
  ASSERT_TRUE(env) << env.error().Message();
  ASSERT_FALSE(env->ReleaseGoalLease());
  std::string workDir = env->WorkDir;

  ReuseParams r = ReuseOf(p, workDir);
  // Set before the cases below copy r, because the blank-session row depends on it: the original
  // session is demanded of a resume.
  r.Goal->Resume = true;
  auto reused = reuseGoalRoot(r);
  ASSERT_TRUE(reused) << reused.error().Message();
  // The lease conflicts even inside one process, so a second reuse fails until the first is
  // released.
  EXPECT_THAT(reuseGoalRoot(r).error().Message(), StartsWith("goal executor lease held: "));
  EXPECT_FALSE(reused->release());

  // "other profile" fails with an lstat error instead of an identity error, because the profile is
  // part of the predicted path and no such root exists. A session of a single space counts as
  // blank.
  struct Case {
    std::string name;
    std::function<void(ReuseParams&)> change;
    std::string err;
  } cases[] = {
      {"blank session", [](ReuseParams& q) { q.ResumeSessionID = " "; }, "goal resume requires original session"},
      {"other profile", [](ReuseParams& q) { q.Profile = "home"; }, "goal directory unavailable: lstat "},
      {"missing work dir", [&](ReuseParams& q) { q.WorkDir = workDir + "-gone"; }, "goal directory unavailable: "},
      {"other issue", [](ReuseParams& q) { q.Task.IssueID = kGoal; }, "goal environment identity unavailable or changed"},
      {"local flag", [](ReuseParams& q) { q.LocalDirectory = true; },
       "goal environment identity unavailable or changed"},
  };
  for (Case& c : cases) {
    ReuseParams q = r;
    c.change(q);
    auto res = reuseGoalRoot(q);
    ASSERT_FALSE(res) << c.name;
    EXPECT_THAT(res.error().Message(), StartsWith(c.err)) << c.name;
  }
  // The lease is free here, so the stage alone refuses the reuse, as it does for a prepare.
  Record("launching");
  EXPECT_EQ(reuseGoalRoot(r).error().Message(), "goal executor exit unconfirmed");
  // Puts the record back to a stage that allows entry, so that the empty session is what makes
  // Reuse give nothing.
  Record("stopped");
  // Reuse through the environment: a refused goal resume gives no environment.
  r.ResumeSessionID = "";
  EXPECT_FALSE(Reuse(r, logger));
}

TEST_F(GoalRootTest, GoalSymbolicLinksAndBadIdentityFilesAreRefused) {
  // Links in place of the workspaces root, the workspace dir or the root itself.
  struct Case {
    std::string name;
    std::function<std::string(GoalRootTest&)> link;  // the path that becomes a link
  } cases[] = {
      {"workspaces root", [](GoalRootTest& t) { return t.wsRoot; }},
      {"workspace dir", [](GoalRootTest& t) { return t.wsRoot + "/" + kWS; }},
      {"goal root", [](GoalRootTest& t) { return t.Root(); }},
  };
  for (Case& c : cases) {
    // remove_all does not follow links. When the previous case left wsRoot itself as a link, only
    // the link goes and its target stays.
    std::filesystem::remove_all(wsRoot);
    // The pointer difference is the row's index, giving elsewhere-0, elsewhere-1 and elsewhere-2,
    // a new target for each case. The first is used again further down.
    std::string target = home.Join("elsewhere-" + std::to_string(&c - cases));
    MkdirAll(target, 0700);
    std::string path = c.link(*this);
    // Makes only the parent, since creating the link would fail if something already stood at the
    // path.
    MkdirAll(PathDir(path), 0700);
    std::filesystem::create_directory_symlink(target, path);
    auto r = prepareGoalRoot(Params());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), "goal directory must be a real directory: " + path) << c.name;
  }

  std::filesystem::remove_all(wsRoot);
  PrepareParams p = Params();
  auto env = Prepare(p, logger);
  ASSERT_TRUE(env) << env.error().Message();
  ASSERT_FALSE(env->ReleaseGoalLease());
  std::string identity = Root() + "/.goal_identity.json";
  std::string saved = Text(identity);
  // The first pass puts a link in place of the identity file, the second a directory. The link
  // leads to the correct content, so it is refused for being a link and not for what it says.
  for (bool asDir : {false, true}) {
    std::filesystem::remove_all(identity);
    if (asDir) {
      MkdirAll(identity, 0700);
    } else {
      Put(home.Join("id.json"), saved);
      std::filesystem::create_symlink(home.Join("id.json"), identity);
    }
    auto read = readGoalIdentity(Root());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Message(), "invalid goal identity file");
    // Both callers replace the reader's message with their own, so a file that cannot be accepted
    // looks the same as a different identity.
    EXPECT_EQ(prepareGoalRoot(p).error().Message(), "goal environment already exists with a different identity");
    EXPECT_EQ(reuseGoalRoot(ReuseOf(p, env->WorkDir)).error().Message(),
              "goal environment identity unavailable or changed");
  }
  // The codex home's sessions directory as a link is refused on reuse.
  std::filesystem::remove_all(identity);
  // Restores a regular file with the original text, so the reuse gets past the identity check and
  // reaches the sessions directory.
  Put(identity, saved);
  std::string sessions = Root() + "/codex-home/sessions";
  std::filesystem::remove_all(sessions);
  std::filesystem::create_directory_symlink(home.Join("elsewhere-0"), sessions);
  EXPECT_EQ(reuseGoalRoot(ReuseOf(p, env->WorkDir)).error().Message(),
            "goal directory must be a real directory: " + sessions);
}

// A name starting with "goal-" is enough, even for a directory that was never created. Otherwise
// the identity file decides: only when it is plainly absent is the root unprotected, and a lookup
// that fails in another way counts as protected.
TEST_F(GoalRootTest, GoalProtectedRoots) {
  Put(home.Join("plain/file"), "x");
  Put(home.Join("with-id/.goal_identity.json"), "{}");
  Put(home.Join("not-a-dir"), "x");
  struct Case {
    std::string dir;
    bool protectedRoot;
  } cases[] = {
      {home.Join("goal-anything"), true},
      {home.Join("plain"), false},
      {home.Join("with-id"), true},
      {home.Join("not-a-dir"), true},  // its identity file cannot be examined (not a directory)
  };
  for (const Case& c : cases) EXPECT_EQ(IsGoalProtectedRoot(c.dir), c.protectedRoot) << c.dir;
}

// Runs `body` in a child process and gives its exit status.
int InChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  // _exit skips destructors and exit handlers, so the child cannot delete the parent's temporary
  // home or run the test framework's shutdown.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 100 marks a child that did not exit normally, distinct from the small codes a body returns.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(GoalRootTest, GoalLeaseHeldByAnotherProcess) {
  auto env = Prepare(Params(), logger);
  ASSERT_TRUE(env) << env.error().Message();
  ASSERT_FALSE(env->ReleaseGoalLease());

  // Two pipes order the processes: ready tells the parent that the child has tried for the lease,
  // and done tells the child that the parent has finished checking.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  std::string root = Root();
  pid_t pid = ::fork();
  if (pid == 0) {
    auto lease = acquireGoalLease(root);
    char c = lease ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);  // holds the lease until the parent is done
    ::_exit(0);
  }
  // This read blocks until the child reports, so the attempt below cannot run before the lease is
  // taken.
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto held = prepareGoalRoot(Params("task-2"));
  ASSERT_FALSE(held);
  EXPECT_THAT(held.error().Message(), StartsWith("goal executor lease held: "));
  // The child never releases the lease itself. Its exit gives it up, and waiting for that exit
  // makes the later prepare free of a race.
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  auto free = prepareGoalRoot(Params("task-2"));
  ASSERT_TRUE(free) << free.error().Message();
  EXPECT_FALSE(free->release());
}

TEST_F(GoalRootTest, GoalFailedIdentityWriteRemovesTheNewRoot) {
  std::string root = Root();
  PrepareParams p = Params();
  // In a child whose file-size limit is zero the identity write fails, while the empty
  // lock file can still be made.
  int code = InChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write beyond the limit fails with an error instead of killing the
    // child. The hard limit is lowered as well, which an unprivileged process cannot undo, so this
    // must not happen in the test process.
    rlimit lim{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = prepareGoalRoot(p);
    if (r) return 1;
    if (r.error().Message().find("write goal identity") == std::string::npos) return 2;
    // The codes tell the failures apart: 1 for an unexpected success, 2 for another error, 3 for a
    // root left behind.
    return Exists(root) ? 3 : 0;
  });
  EXPECT_EQ(code, 0);
  // The same parameters work in the parent, so the failed attempt left neither a half-made root
  // nor a lease in the way.
  auto again = prepareGoalRoot(p);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(again->release());
}

}  // namespace
}  // namespace tavix::execenv
