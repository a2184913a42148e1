/*
 * Exercises the life of a task's environment directory on a real file system. Prepare builds a
 * root at workspaces root, workspace ID and task ID, marks it, then fills it with context files,
 * skills and provider homes. Reuse hands the same directory to a follow-up task, but only when the
 * stored provenance matches the workspace, issue and agent. A manifest in the root lists what was
 * added, and CleanupSidecars uses it to put a user's own directory back as it was. Many tests
 * therefore compare a Tree snapshot taken before with one taken after, and read the captured log
 * for outcomes that are not returned.
 */
#include "daemon/execenv/execenv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <tuple>

#include "base/fs.h"
#include "base/log.h"
#include "daemon/codewiki/cache.h"
#include "daemon/execenv/gc_meta.h"
#include "daemon/execenv/markers.h"
#include "daemon/execenv/sidecar.h"
#include "daemon/execenv/tree.h"
#include "support/temp_home.h"

namespace tavix::execenv {
namespace {

using ::testing::HasSubstr;
using testing::Exists;
using testing::Put;
using testing::Text;
using testing::Tree;

constexpr const char* kWS = "ws-1";
constexpr const char* kTask = "3f2a9c1e-77aa-4b0e-9d3c-0a1b2c3d4e5f";

class EnvTest : public ::testing::Test {
 protected:
  // The handler and the fixture share the sink, so a test can read the log after a call. The level
  // is Debug so that low-level messages are captured as well.
  EnvTest() : sink(std::make_shared<StringLogSink>()) {
    TerminalHandlerOptions opts;
    opts.level = LogLevel::Debug;
    logger = Logger(std::make_shared<TerminalHandler>(sink, opts));
  }

  // Gives a complete, valid request; tests then change single fields, so a failure can be traced
  // to that field. The workspace and task IDs stand both in the request and in its Task, and a new
  // task ID must reach both.
  PrepareParams Params(const std::string& taskID = kTask) {
    PrepareParams p;
    p.WorkspacesRoot = wsRoot;
    p.WorkspaceID = kWS;
    p.TaskID = taskID;
    p.Provider = "claude";
    p.Task.WorkspaceID = kWS;
    p.Task.TaskID = taskID;
    p.Task.IssueID = "issue-1";
    p.Task.AgentID = "agent-1";
    p.Task.AgentSkills = {testing::Skill("Code Review", "Review.")};
    return p;
  }

  // Keeps the work directory of the earlier environment but takes the Task of the new ID. Issue
  // and agent are the same constants as in Params, which is what lets the provenance match. The
  // provider is set to claude, so tests for another provider must overwrite it.
  ReuseParams ReuseOf(const Environment& env, const std::string& taskID) {
    ReuseParams r;
    r.WorkspacesRoot = wsRoot;
    r.WorkDir = env.WorkDir;
    r.Provider = "claude";
    r.Task = Params(taskID).Task;
    return r;
  }

  // Spells out the directory layout by itself instead of calling PredictRootDir, so a change of
  // layout shows up as a failing test.
  std::string RootOf(const std::string& taskID = kTask) { return wsRoot + "/" + kWS + "/" + taskID; }

  testsupport::TempHome home;
  // Must stay below home: members are initialised in the order of declaration, and this one calls
  // home.Join.
  std::string wsRoot = home.Join("workspaces");
  std::shared_ptr<StringLogSink> sink;
  Logger logger;
};

TEST_F(EnvTest, PredictRootDirUsesTheWholeTaskID) {
  // The slash at the end of "/w/" does not double in the result.
  EXPECT_EQ(PredictRootDir("/w/", "ws", kTask), std::string("/w/ws/") + kTask);
  // An empty part, a dot name or an ID with a slash gives an empty string, so no path outside the
  // workspace's own directory is ever predicted from these.
  for (auto [root, ws, task] : {std::tuple{"", "ws", "t"}, {"/w", "", "t"}, {"/w", "ws", ""}, {"/w", "..", "t"},
                                {"/w", "ws", "a/b"}, {"/w", "ws", "."}}) {
    EXPECT_EQ(PredictRootDir(root, ws, task), "") << root << " " << ws << " " << task;
  }
}

TEST_F(EnvTest, PrepareOnAFreshRoot) {
  auto env = Prepare(Params(), logger);
  ASSERT_TRUE(env) << env.error().Message();
  std::string root = RootOf();
  EXPECT_EQ(env->RootDir, root);
  EXPECT_EQ(env->WorkDir, root + "/workdir");
  EXPECT_FALSE(env->LocalDirectory);
  // Tree keys are relative to the root, so the leading slash is cut off: "/logs" is looked up as
  // "logs". The value holds the kind and the mode.
  for (const char* d : {"/workdir", "/output", "/logs"}) EXPECT_EQ(Tree(root)[std::string(d).substr(1)], "d 755") << d;
  EXPECT_TRUE(Exists(root + "/workdir/.agent_context/issue_context.md"));
  EXPECT_TRUE(Exists(root + "/workdir/.claude/skills/code-review/SKILL.md"));
  EXPECT_EQ(ReadAgentTaskMarker(env->WorkDir).first.TaskID, kTask);
  // Compared as exact text. These three IDs are what a later Reuse is checked against.
  EXPECT_EQ(Text(root + "/.managed_env.json"),
            R"({"managed_by":"tavix-daemon-managed-env","workspace_id":"ws-1","issue_id":"issue-1","agent_id":"agent-1"})");
  auto manifest = parseSidecarManifest(Text(root + "/.tavix_sidecar_manifest.json"));
  ASSERT_TRUE(manifest);
  EXPECT_THAT(manifest->Files, ::testing::Contains(root + "/workdir/.tavix/agent-task.json"));
  // This file belongs to the workspaces root, one level above the workspace, and not to the task's
  // root.
  EXPECT_TRUE(Exists(wsRoot + "/.tavix/daemon_task_context.json"));
  EXPECT_THAT(sink->Contents(), HasSubstr("execenv: prepared env"));
  EXPECT_THAT(sink->Contents(), HasSubstr("repos_available=0"));
}

// The root is told as soon as it carries its marker, before the slow part of the
// preparation: a daemon killed during that part leaves a root its owner could record.
TEST_F(EnvTest, TheRootIsToldBeforeItIsFilled) {
  PrepareParams p = Params();
  std::vector<std::string> told;
  // Both flags start with the opposite of the expected value, so a callback that is never called
  // fails the test.
  bool markedAlready = false, filledAlready = true;
  p.RootCreated = [&](const std::string& root) {
    told.push_back(root);
    markedAlready = Exists(root + "/.tavix_task_root.json");
    filledAlready = Exists(root + "/workdir/.agent_context/issue_context.md");
  };
  auto env = Prepare(p, logger);
  ASSERT_TRUE(env) << env.error().Message();
  // Comparing the whole vector also shows that the callback ran exactly once.
  EXPECT_EQ(told, std::vector<std::string>{RootOf()});
  EXPECT_TRUE(markedAlready);
  EXPECT_FALSE(filledAlready);
}

TEST_F(EnvTest, PrepareOnAnExistingRoot) {
  struct Case {
    std::string name;
    std::function<void(const std::string& root)> setup;
    std::string err;  // "" when the root is replaced
  } cases[] = {
      {"left by an earlier run of this task", [](const std::string& root) { Put(root + "/workdir/stale.txt", "x"); },
       ""},
      {"marked for another task",
       [](const std::string& root) {
         Put(root + "/workdir/.tavix/agent-task.json", R"({"managed_by":"tavix-daemon","task_id":"other"})");
       },
       "execenv: refusing to replace environment of another task (\"other\")"},
      {"a goal root",
       [](const std::string& root) { Put(root + "/.goal_identity.json", "{}"); },
       "execenv: refusing to replace goal environment"},
  };
  // The first case has only a stray file and no marker, so its root is replaced. The other two
  // carry a sign of a different owner, and the refusal must come before anything is deleted.
  for (const auto& c : cases) {
    std::error_code ec;
    // Each case needs an empty start, or the marker of the previous case would decide the next
    // one.
    std::filesystem::remove_all(wsRoot, ec);
    std::string root = RootOf();
    c.setup(root);
    auto before = Tree(root);
    auto env = Prepare(Params(), logger);
    if (c.err.empty()) {
      ASSERT_TRUE(env) << c.name << ": " << env.error().Message();
      // The stale file is gone, so the old root was emptied and not merely written over.
      EXPECT_FALSE(Exists(root + "/workdir/stale.txt")) << c.name;
    } else {
      ASSERT_FALSE(env) << c.name;
      EXPECT_EQ(env.error().Message(), c.err) << c.name;
      EXPECT_EQ(Tree(root), before) << c.name << ": nothing may be removed";
    }
  }
}

TEST_F(EnvTest, PrepareRefusesBadInputBeforeTouchingTheDisk) {
  struct Case {
    std::function<void(PrepareParams&)> change;
    std::string err;
  } cases[] = {
      {[](PrepareParams& p) { p.WorkspacesRoot.clear(); }, "execenv: workspaces root is required"},
      {[](PrepareParams& p) { p.WorkspaceID.clear(); }, "execenv: workspace ID is required"},
      {[](PrepareParams& p) { p.TaskID.clear(); }, "execenv: task ID is required"},
      {[](PrepareParams& p) { p.WorkspaceID = ".."; },
       "execenv: invalid workspace ID \"..\": must be a single path segment"},
      {[](PrepareParams& p) { p.TaskID = "../../etc"; },
       "execenv: invalid task ID \"../../etc\": must be a single path segment"},
      {[](PrepareParams& p) { p.LocalWorkDir = "relative"; }, "execenv: local work dir must be absolute: \"relative\""},
  };
  // One field of a valid request is spoiled per case. The IDs become path segments, so ".." or
  // "../../etc" would lead out of the workspaces root.
  for (const auto& c : cases) {
    PrepareParams p = Params();
    c.change(p);
    auto env = Prepare(p, logger);
    ASSERT_FALSE(env) << c.err;
    EXPECT_EQ(env.error().Message(), c.err);
  }
  // The fixture never creates the workspaces root, so its absence shows that none of the refused
  // calls wrote there.
  EXPECT_FALSE(Exists(wsRoot));
}

TEST_F(EnvTest, ALocalDirectoryGetsOnlyNewPathsAndIsLeftAsItWas) {
  std::string local = home.Join("project");
  // The user's directory already holds files at paths the preparation wants for itself: the issue
  // context and the code-review skill.
  Put(local + "/src/main.c", "int main(){}\n");
  Put(local + "/.agent_context/issue_context.md", "my notes", 0600);
  Put(local + "/.claude/skills/code-review/SKILL.md", "the user's own skill");
  Put(local + "/.tavix/channel/keep.json", "{}");
  auto before = Tree(local);

  PrepareParams p = Params();
  p.LocalWorkDir = local;
  auto env = Prepare(p, logger);
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(env->WorkDir, local);
  EXPECT_TRUE(env->LocalDirectory);
  EXPECT_FALSE(Exists(RootOf() + "/workdir"));
  EXPECT_FALSE(Exists(RootOf() + "/.managed_env.json"));
  // The user's notes are replaced for the length of the run. Their old text has to survive until
  // cleanup, since the last comparison expects it back.
  EXPECT_THAT(Text(local + "/.agent_context/issue_context.md"), HasSubstr("issue-1"));
  EXPECT_EQ(Text(local + "/.claude/skills/code-review/SKILL.md"), "the user's own skill");
  // For a skill the rule is different from the context file: the user's version stays in place and
  // the daemon's copy goes to a name with a suffix.
  EXPECT_TRUE(Exists(local + "/.claude/skills/code-review-tavix/SKILL.md"));

  auto manifest = parseSidecarManifest(Text(RootOf() + "/.tavix_sidecar_manifest.json"));
  ASSERT_TRUE(manifest);
  // Cutting off the directory and one slash turns a recorded path into a Tree key. With count 0
  // the path did not exist before, so cleanup may delete it without touching the user's files.
  // This relies on recorded paths lying below local.
  for (const std::string& f : manifest->Files) EXPECT_EQ(before.count(f.substr(local.size() + 1)), 0u) << f;
  for (const std::string& d : manifest->Dirs) EXPECT_EQ(before.count(d.substr(local.size() + 1)), 0u) << d;

  // The agent works: a file of its own in a directory the daemon made stays.
  Put(local + "/.tavix/agent-notes.txt", "agent");
  ASSERT_FALSE(CleanupSidecars(env->RootDir));
  auto after = Tree(local);
  // erase returns 1 only if the agent's file survived the cleanup. It also takes the file out of
  // the snapshot, so the rest can be compared with the state before the run.
  EXPECT_EQ(after.erase(".tavix/agent-notes.txt"), 1u);
  EXPECT_EQ(after, before);
}

TEST_F(EnvTest, AFailedPrepareLeavesALocalDirectoryAsItWas) {
  std::string local = home.Join("project");
  Put(local + "/.agent_context/issue_context.md", "my notes", 0600);
  Put(local + "/README", "readme");
  auto before = Tree(local);

  PrepareParams p = Params();
  p.LocalWorkDir = local;
  p.Task.ChannelID = "chan";
  // The text is cut off JSON, so the preparation fails in the middle of writing context files,
  // after it has been given the local directory.
  p.Task.ChannelContextSnapshot = "{not json";
  auto env = Prepare(p, logger);
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().Message(),
            "execenv: write context files: write channel context snapshot: server channel context snapshot is not "
            "valid JSON");
  // No cleanup is called here, so Prepare itself must undo its work before it returns the error.
  EXPECT_EQ(Tree(local), before);
}

TEST_F(EnvTest, ReuseGivesNothingForADirectoryItMayNotUse) {
  auto env = Prepare(Params(), logger);
  ASSERT_TRUE(env) << env.error().Message();
  std::string other = home.Join("elsewhere/workdir");
  ASSERT_FALSE(MkdirAll(other, 0755));

  struct Case {
    std::string name;
    std::function<void(ReuseParams&)> change;
  } cases[] = {
      {"missing", [&](ReuseParams& r) { r.WorkDir = RootOf("gone") + "/workdir"; }},
      {"outside the workspaces root", [&](ReuseParams& r) { r.WorkDir = other; }},
      {"another workspace", [&](ReuseParams& r) { r.Task.WorkspaceID = "ws-2"; }},
      {"another issue", [&](ReuseParams& r) { r.Task.IssueID = "issue-2"; }},
      {"another agent", [&](ReuseParams& r) { r.Task.AgentID = "agent-2"; }},
      {"no issue", [&](ReuseParams& r) { r.Task.IssueID.clear(); }},
      {"the root itself", [&](ReuseParams& r) { r.WorkDir = env->RootDir; }},
  };
  // Every case starts from parameters that would be accepted and changes one thing. An empty issue
  // ID is refused as well, because it cannot match the recorded one.
  for (const auto& c : cases) {
    ReuseParams r = ReuseOf(*env, "task-2");
    c.change(r);
    EXPECT_FALSE(Reuse(r, logger)) << c.name;
  }

  // A directory whose provenance record was changed is not proven either.
  Put(env->RootDir + "/.managed_env.json", R"({"managed_by":"x","workspace_id":"ws-1","issue_id":"issue-1","agent_id":"agent-1"})");
  // The three IDs still match and only managed_by differs, which is enough for a refusal.
  EXPECT_FALSE(Reuse(ReuseOf(*env, "task-2"), logger));
  EXPECT_TRUE(Exists(env->WorkDir + "/.agent_context/issue_context.md")) << "nothing was rolled back";

  // This root has a work directory but no provenance record, since it was not made by Prepare.
  Put(RootOf("goal-x") + "/workdir/f", "x");
  ReuseParams goalChild = ReuseOf(*env, "task-2");
  goalChild.WorkDir = RootOf("goal-x") + "/workdir";
  EXPECT_FALSE(Reuse(goalChild, logger));
}

TEST_F(EnvTest, ReuseRefreshesTheDirectoryForTheFollowUp) {
  PrepareParams p = Params();
  // Given to the first run only, so the follow-up must remove its directory.
  p.Task.AgentSkills.push_back(testing::Skill("Old Skill", "old"));
  auto env = Prepare(p, logger);
  ASSERT_TRUE(env) << env.error().Message();
  // Not written by the daemon and so not in its manifest; the refresh has to leave it alone.
  Put(env->WorkDir + "/src/agent-work.c", "kept");

  ReuseParams r = ReuseOf(*env, "task-2");
  auto again = Reuse(r, logger);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->RootDir, env->RootDir);
  EXPECT_EQ(again->WorkDir, env->WorkDir);
  // The task marker moves on to the follow-up, whereas the provenance record stays with the
  // creator.
  EXPECT_EQ(ReadAgentTaskMarker(env->WorkDir).first.TaskID, "task-2");
  EXPECT_TRUE(Exists(env->WorkDir + "/.claude/skills/code-review/SKILL.md")) << "plain name again, no suffix";
  // The skills of the first run are cleared before the new ones are placed. If they were still
  // there, code-review would look like a collision and the fresh copy would get the suffix.
  EXPECT_FALSE(Exists(env->WorkDir + "/.claude/skills/code-review-tavix"));
  EXPECT_FALSE(Exists(env->WorkDir + "/.claude/skills/old-skill"));
  EXPECT_EQ(Text(env->WorkDir + "/src/agent-work.c"), "kept");
  EXPECT_THAT(sink->Contents(), HasSubstr("execenv: reusing env"));
  // The provenance keeps describing the task that created the directory.
  EXPECT_TRUE(ReadManagedEnvProvenance(env->RootDir));
}

TEST_F(EnvTest, ProviderSteps) {
  PrepareParams codex = Params();
  codex.Provider = "codex";
  auto env = Prepare(codex, logger);
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(env->CodexHome, env->RootDir + "/codex-home");
  EXPECT_TRUE(Exists(env->CodexHome + "/skills/code-review/SKILL.md"));
  // For codex the skills live in its own home. The directory in the work tree exists but does not
  // receive the skill.
  EXPECT_TRUE(Exists(env->WorkDir + "/.agent_context/skills"));
  EXPECT_FALSE(Exists(env->WorkDir + "/.agent_context/skills/code-review"));

  // A separate task ID gives hermes its own root, so it does not replace the codex environment
  // above.
  PrepareParams hermes = Params("hermes-task");
  hermes.Provider = "hermes";
  auto h = Prepare(hermes, logger);
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(h->HermesHome, h->RootDir + "/hermes-home");
  Put(h->HermesHome + "/skills/x", "stale");
  ReuseParams r = ReuseOf(*h, "hermes-task-2");
  r.Provider = "hermes";
  // With no skills left the hermes home is not needed: the follow-up deletes it, stale file
  // included, and reports an empty path.
  r.Task.AgentSkills.clear();
  auto reused = Reuse(r, logger);
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->HermesHome, "");
  EXPECT_FALSE(Exists(h->RootDir + "/hermes-home"));

  PrepareParams goal = Params("goal-task");
  // Only the ID is filled in, which is not a complete identity, so the preparation fails.
  goal.Goal = GoalEnvironment{.ID = "g"};
  auto g = Prepare(goal, logger);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Message(), "invalid canonical goal identity");
}

TEST_F(EnvTest, CodeWikiStepsOfPreparation) {
  // A wiki that cannot be checked out fails a new environment, but only costs a
  // reused one its checkout.
  const std::string brokenWiki =
      R"({"code_wiki":{"project_id":"wp","repo_url":"/nonexistent/wiki.git","dir_name":"wiki","config":{}}})";
  PrepareParams p = Params();
  p.Task.RuntimeConfig = brokenWiki;
  auto failed = Prepare(p, logger);
  ASSERT_FALSE(failed);
  // Only the fixed part is checked, as the rest depends on the clone error.
  EXPECT_THAT(failed.error().Message(), HasSubstr("execenv: prepare code wiki project: clone code wiki repository: "));

  // The issue's wiki copy: linked when its stamp is the binding's (or the binding has
  // none), not when it differs.
  const std::string cache = codewiki::CodeWikiCacheDir(wsRoot, kWS, "wp-1");
  // Fills the shared cache for project wp-1 with the stamp s1, which the binding below is compared
  // with.
  ASSERT_FALSE(codewiki::ReplaceCodeWikiCache(Context::Background(), cache, "wp-1", "s1", {{"a.md", "A", "# A"}}));
  // Starts again from clean parameters, which drops the broken wiki configuration.
  p = Params();
  p.Task.CodeWiki = CodeWikiContextForEnv{"wp-1", "", "", {}, "", "", false};
  auto env = Prepare(p, logger);
  ASSERT_TRUE(env) << env.error().Message();
  std::error_code ec;
  // With the error code a missing link gives an empty path and a failed expectation instead of an
  // exception.
  EXPECT_EQ(std::filesystem::read_symlink(env->WorkDir + "/.tavix/code-wiki", ec).string(), cache);

  ReuseParams r = ReuseOf(*env, "task-2");
  r.Task.RuntimeConfig = brokenWiki;
  // The binding now asks for s2 while the cache still holds s1, so no link may be made.
  r.Task.CodeWiki = CodeWikiContextForEnv{"wp-1", "", "", {}, "s2", "", false};
  // Takes away the link of the first run, so one found later could only have been made by Reuse.
  ASSERT_TRUE(std::filesystem::remove(env->WorkDir + "/.tavix/code-wiki"));
  auto reused = Reuse(r, logger);
  // The broken wiki is configured here too, but on reuse that ends up in the log and the
  // environment is still returned.
  ASSERT_TRUE(reused);
  EXPECT_FALSE(std::filesystem::is_symlink(env->WorkDir + "/.tavix/code-wiki"));
  EXPECT_THAT(sink->Contents(), HasSubstr("execenv: prepare code wiki project failed on reuse"));
}

TEST_F(EnvTest, LocalPreviewSkillGivesWayToACollision) {
  // preview and other have the same name and would land in the same skill directory; they differ
  // in ID and source.
  SkillContextForEnv preview = testing::Skill("Tavix Local Preview", "", "", {}, "builtin:tavix-local-preview", "builtin");
  SkillContextForEnv other = testing::Skill("Tavix Local Preview", "", "", {}, "u1", "workspace");
  SkillContextForEnv plain = testing::Skill("Deploy", "", "", {}, "u2", "workspace");
  std::string work = home.Join("w");

  // The work directory does not exist yet, so only the list itself could cause a collision.
  auto [kept, noCollision] = effectiveAgentSkills(work, "claude", {preview, plain});
  EXPECT_FALSE(noCollision);
  EXPECT_EQ(kept.size(), 2u);

  auto [dropped, collision] = effectiveAgentSkills(work, "claude", {preview, other, plain});
  EXPECT_TRUE(collision);
  ASSERT_EQ(dropped.size(), 2u);
  // The workspace skill wins and the builtin one is left out; the order of the others is kept.
  EXPECT_EQ(dropped[0].ID, "u1");

  // A skill already on disk counts as a collision as well, even though the list has no second
  // skill of that name. Only plain remains.
  Put(work + "/.claude/skills/tavix-local-preview/SKILL.md", "native");
  auto [native, nativeCollision] = effectiveAgentSkills(work, "claude", {preview, plain});
  EXPECT_TRUE(nativeCollision);
  EXPECT_EQ(native.size(), 1u);
}

}  // namespace
}  // namespace tavix::execenv
