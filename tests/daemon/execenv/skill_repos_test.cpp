// Skill repositories with real git and a local bare repository as the source: the
// shallow clone, the throttled fetch, what is copied and what yields, the manifest,
// and the refusals (bad entries, bad workspace ids, manifest names that leave the
// target, a failing repository).
#include "daemon/execenv/skill_repos.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/file_lock.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "daemon/execenv/provider_steps.h"
#include "support/captured_log.h"
#include "support/temp_home.h"

namespace tavix::execenv {
namespace {

namespace fs = std::filesystem;

// Runs git in dir and returns its trimmed standard output, or an empty string if the process could
// not be run. Identity, default branch and signing are set with -c, which must come before the
// subcommand, so commits do not depend on the machine's git configuration. A failure is reported
// through EXPECT, so the calling test carries on.
std::string git(const std::string& dir, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = "git";
  spec.args = {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "-c", "init.defaultBranch=main",
               "-c", "commit.gpgsign=false"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.dir = dir;
  spec.timeout = std::chrono::seconds(60);
  auto r = RunProcess(Context::Background(), spec);
  EXPECT_TRUE(r && r->Success()) << JoinStrings(args, " ") << ": " << (r ? r->err : r.error().Message());
  return r ? TrimSpace(r->out) : "";
}

// Each test gets a fresh home with a source checkout, the bare repository it pushes to, and a work
// directory that receives the skills. Materialize runs the code under test for the claude
// provider; Skills, Manifest and LogHas then read back what it left.
class SkillReposTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = home.Join("ws");
    work = home.Join("work");
    fs::create_directories(work);
    // A skill is a directory with a SKILL.md, named after its last path component, so
    // deep/x/y/beta becomes beta. With mine reserved by default, a first run into an empty target
    // gives alpha, beta and user.
    url = MakeRepo("skills", {{"SKILL.md", "top is never a skill"},
                              {"alpha/SKILL.md", "a"},
                              {"alpha/inner/SKILL.md", "not searched"},
                              {"alpha/.hidden-file", "dot files are copied"},
                              {"deep/x/y/beta/SKILL.md", "b"},
                              {"deep/x/y/beta/ref.md", "r"},
                              {".github/ghost/SKILL.md", "never"},
                              {"mine/SKILL.md", "the task's own"},
                              {"user/SKILL.md", "yields to the user's"}});
    // MakeRepo writes only regular files, so the link is added in a commit of its own. It points
    // outside the repository and must not reach the copied skill.
    fs::create_directory_symlink("/etc", home.Join("src-skills/alpha/etc-link"));
    git(home.Join("src-skills"), {"add", "-A"});
    git(home.Join("src-skills"), {"commit", "-qm", "link"});
    git(home.Join("src-skills"), {"push", "-q", "origin", "HEAD:main"});
  }

  // A bare repository at ~/<name>.git, filled from ~/src-<name>; its file:// URL.
  std::string MakeRepo(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string bare = home.Join(name + ".git");
    const std::string src = home.Join("src-" + name);
    fs::create_directories(bare);
    git(bare, {"init", "-q", "--bare"});
    fs::create_directories(src);
    git(src, {"init", "-q"});
    for (const auto& [rel, content] : files) Write(src + "/" + rel, content);
    git(src, {"add", "-A"});
    git(src, {"commit", "-qm", "skills"});
    git(src, {"remote", "add", "origin", bare});
    // Pushing HEAD to main names the remote branch explicitly, and main is the ref that Config
    // asks for.
    git(src, {"push", "-q", "origin", "HEAD:main"});
    return "file://" + bare;
  }
  void Write(const std::string& path, const std::string& content) {
    // A failed ASSERT here returns from Write only; the calling test keeps running.
    ASSERT_FALSE(MkdirAll(PathDir(path), 0755));
    ASSERT_FALSE(WriteFileAtomic(path, content, 0644));
  }
  std::string Config(const std::vector<std::string>& urls) {
    Json repos = Json::array();
    for (const std::string& u : urls) repos.push_back({{"url", u}, {"ref", "main"}});
    return Json{{"skill_repos", repos}}.dump();
  }
  // An empty Error means success. The default reserved list makes the repository's mine skill
  // yield in each test that does not pass its own list.
  Error Materialize(const std::string& config, std::vector<std::string> reserved = {"mine"},
                    const std::string& workspaceID = "w1") {
    return materializeSkillRepos(work, "claude", root, workspaceID, config, reserved, log.logger);
  }
  std::vector<std::string> Skills() {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code overload a target that does not exist gives an empty list instead of an
    // exception. Directory order is unspecified, hence the sort.
    for (const auto& e : fs::directory_iterator(work + "/.claude/skills", ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Manifest() {
    auto text = ReadFile(work + "/.tavix/skill-repos.json");
    return text ? *text : "";
  }
  bool LogHas(std::string_view text) {
    for (const auto& l : log.Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Makes the cache's last fetch look `age` old.
  void AgeFetch(const std::string& cache, std::chrono::seconds age) {
    // utimes takes the access time first and the modification time second; both are moved back. It
    // does not create files, so the cache must have been fetched once before this is called.
    struct timeval tv[2];
    gettimeofday(&tv[0], nullptr);
    tv[0].tv_sec -= age.count();
    tv[1] = tv[0];
    ASSERT_EQ(::utimes((cache + "/.last-fetch").c_str(), tv), 0);
  }

  testsupport::TempHome home;
  testsupport::CapturedLog log;
  std::string root, work, url;
};

TEST_F(SkillReposTest, ShallowCloneThenThrottledFetch) {
  fs::create_directories(work + "/.claude/skills/user");  // the user's own
  ASSERT_FALSE(Materialize(Config({url})));
  EXPECT_EQ(Skills(), (std::vector<std::string>{"alpha", "beta", "user"}));
  // The user's directory is empty, yet the repository's user skill must not be merged into it: the
  // name alone decides.
  EXPECT_FALSE(fs::exists(work + "/.claude/skills/user/SKILL.md"));
  EXPECT_TRUE(fs::exists(work + "/.claude/skills/alpha/inner/SKILL.md"));  // copied as part of alpha
  EXPECT_TRUE(fs::exists(work + "/.claude/skills/alpha/.hidden-file"));
  // symlink_status looks at the entry itself, whereas a plain exists would follow the link and
  // miss one that dangles.
  EXPECT_FALSE(fs::exists(fs::symlink_status(work + "/.claude/skills/alpha/etc-link")));
  // Only copied skills are recorded, each with its source as url@ref. mine and user yielded, so a
  // later run has no claim on them.
  EXPECT_EQ(Manifest(), R"({"skills":{"alpha":")" + url + R"(@main","beta":")" + url + R"(@main"}})");
  EXPECT_TRUE(LogHas("execenv: skill repo entry yields to platform skill"));
  EXPECT_TRUE(LogHas("execenv: skill repo entry yields to existing skill"));
  EXPECT_TRUE(LogHas("execenv: materialized skill repositories"));

  const std::string cache = skillRepoCacheDir(root, "w1", url, "main");
  EXPECT_EQ(PathDir(cache), root + "/w1/.skill-repos");
  EXPECT_EQ(PathBase(cache).size(), 32u);
  EXPECT_EQ(git(cache, {"rev-parse", "--is-shallow-repository"}), "true");
  EXPECT_TRUE(fs::exists(cache + "/.last-fetch"));
  EXPECT_TRUE(fs::exists(cache + ".lock"));  // the cache's lock file beside it
  // The ref is part of what the cache name is derived from, so two refs of one repository do not
  // share a checkout.
  EXPECT_NE(cache, skillRepoCacheDir(root, "w1", url, "other"));

  // A new skill upstream; the cache was fetched just now, so nothing changes.
  const std::string src = home.Join("src-skills");
  Write(src + "/gamma/SKILL.md", "g");
  // Dropping deep removes beta upstream, so one fetch has to show both an addition and a removal.
  fs::remove_all(src + "/deep");
  git(src, {"add", "-A"});
  git(src, {"commit", "-qm", "gamma"});
  git(src, {"push", "-q", "origin", "HEAD:main"});
  ASSERT_FALSE(Materialize(Config({url})));
  EXPECT_EQ(Skills(), (std::vector<std::string>{"alpha", "beta", "user"}));

  // Just under five minutes: still no fetch. Past them: fetched, and the copies of
  // the last run are replaced.
  AgeFetch(cache, std::chrono::seconds(290));
  ASSERT_FALSE(Materialize(Config({url})));
  EXPECT_EQ(Skills(), (std::vector<std::string>{"alpha", "beta", "user"}));
  // The ages 290 and 310 lie ten seconds either side of the 300 second limit. Moving the first
  // closer to 300 could let slow git commands push it over.
  AgeFetch(cache, std::chrono::seconds(310));
  ASSERT_FALSE(Materialize(Config({url})));
  // beta was recorded by the last run and is gone upstream, so its copy goes too. user was never
  // recorded and stays.
  EXPECT_EQ(Skills(), (std::vector<std::string>{"alpha", "gamma", "user"}));
  EXPECT_EQ(git(cache, {"rev-parse", "--is-shallow-repository"}), "true");
  EXPECT_EQ(Manifest(), R"({"skills":{"alpha":")" + url + R"(@main","gamma":")" + url + R"(@main"}})");

  // No repositories any more: earlier copies and the manifest stay.
  ASSERT_FALSE(Materialize("{}"));
  EXPECT_EQ(Skills(), (std::vector<std::string>{"alpha", "gamma", "user"}));
  EXPECT_NE(Manifest(), "");
}

// Names recorded in the manifest are deleted from .claude/skills before new copies are made, so
// each has to be a single plain path component. Joined to the target, ../keep would reach
// .claude/keep, ../../precious would reach work/precious, and a single dot would be the skills
// directory itself. Of the names listed, only old qualifies.
TEST_F(SkillReposTest, ManifestNamesThatLeaveTheTargetAreNeverRemoved) {
  Write(work + "/.claude/keep/file", "outside the target");
  Write(work + "/.claude/skills/old/SKILL.md", "recorded earlier");
  Write(work + "/precious/file", "x");
  Write(work + "/.tavix/skill-repos.json",
        R"({"skills":{"../keep":"x","../../precious":"x","..":"x",".":"x","a/b":"x","a\\b":"x","":"x","old":"x"}})");
  ASSERT_FALSE(Materialize(Config({url})));
  EXPECT_TRUE(fs::exists(work + "/.claude/keep/file"));
  EXPECT_TRUE(fs::exists(work + "/precious/file"));
  EXPECT_TRUE(fs::exists(work + "/.claude/skills"));
  EXPECT_FALSE(fs::exists(work + "/.claude/skills/old"));  // a recorded name is cleared
  EXPECT_TRUE(LogHas("execenv: skill repo manifest entry ignored"));
}

TEST_F(SkillReposTest, AFailingRepositoryKeepsWhatWasCopiedRecorded) {
  // Three components of 200 characters make the error text long enough to be cut, while each stays
  // below the usual 255 byte limit for a file name.
  const std::string missing =
      "file://" + home.Join(std::string(200, 'm') + "/" + std::string(200, 'n') + "/" + std::string(200, 'o') + ".git");
  // The order matters: the working repository comes first, so its skills are already copied when
  // the second one fails.
  Error err = Materialize(Config({url, missing}));
  ASSERT_TRUE(err);
  const std::string msg = err.Message();
  EXPECT_TRUE(HasPrefix(msg, "git clone --depth 1 --branch main -- " + missing + " ")) << msg;
  EXPECT_TRUE(HasSuffix(msg, "\u2026")) << msg;
  const std::string source = url + "@main";
  // user is listed here because this test made no directory of that name for it to yield to.
  EXPECT_EQ(Manifest(), R"({"skills":{"alpha":")" + source + R"(","beta":")" + source + R"(","user":")" + source +
                            R"("}})");
  EXPECT_EQ(Skills(), (std::vector<std::string>{"alpha", "beta", "user"}));
  // Nothing of the failed clone is left behind.
  for (const auto& e : fs::directory_iterator(root + "/w1/.skill-repos"))
    EXPECT_FALSE(HasPrefix(e.path().filename().string(), ".clone-")) << e.path();

  // The next run without the failing repository replaces exactly the recorded skills.
  ASSERT_FALSE(Materialize(Config({url})));
  EXPECT_EQ(Skills(), (std::vector<std::string>{"alpha", "beta", "user"}));
  // Had the failed run not saved its manifest, alpha, beta and user would now look like the user's
  // own directories, and the new copies would yield to them.
  EXPECT_FALSE(LogHas("yields to existing skill"));
}

TEST_F(SkillReposTest, TheCacheLockHoldsBackTheCloneUntilReleased) {
  const std::string cache = skillRepoCacheDir(root, "w1", url, "main");
  ASSERT_FALSE(MkdirAll(PathDir(cache), 0755));
  // The test takes the same lock file that guards the cache, so the task has to wait before it can
  // clone.
  Result<FileLock> held = FileLock::Acquire(cache + ".lock", Context::Background());
  ASSERT_TRUE(held) << held.error().Message();
  Error result;
  // result is declared before task so that it outlives the thread. Put no ASSERT directly in this
  // body before Release: an early return would join the task while held still keeps the lock it is
  // waiting for.
  std::jthread task([&] { result = Materialize(Config({url})); });
  // Whatever the task got to, it cannot have cloned yet: a skill pushed now must be
  // in its copy.
  const std::string src = home.Join("src-skills");
  Write(src + "/late/SKILL.md", "pushed while the cache was locked");
  git(src, {"add", "-A"});
  git(src, {"commit", "-qm", "late"});
  git(src, {"push", "-q", "origin", "HEAD:main"});
  EXPECT_FALSE(fs::exists(cache + "/.git"));
  held->Release();
  // Only the task writes result, so it may be read only after the join.
  task.join();
  ASSERT_FALSE(result) << result.Message();
  EXPECT_TRUE(fs::exists(work + "/.claude/skills/late/SKILL.md"));
}

TEST_F(SkillReposTest, RefusedConfigurationsAndWorkspaceIDs) {
  struct Case {
    std::string config, error;
  };
  // The index in each message counts from zero and names the offending entry: in the second case
  // the first url passes and entry 1 is refused. A url or ref with a leading dash could be read by
  // git as an option.
  for (const Case& c : std::vector<Case>{
           {R"({"skill_repos":[{"url":""}]})", "skill_repos[0].url is invalid"},
           {R"({"skill_repos":[{"url":"x"},{"url":"-upload-pack=evil"}]})", "skill_repos[1].url is invalid"},
           {R"({"skill_repos":[{"url":"a b"}]})", "skill_repos[0].url is invalid"},
           {R"({"skill_repos":[{"url":"x","ref":"main branch"}]})", "skill_repos[0].ref is invalid"},
           {R"({"skill_repos":[{"url":"x","ref":"--force"}]})", "skill_repos[0].ref is invalid"},
       }) {
    Error err = Materialize(c.config);
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.config;
  }
  // The id becomes a directory name under root, so an empty or blank one, a dot name, or one with
  // either kind of slash is refused, all with the same message.
  for (const std::string id : {"", "  ", ".", "..", "a/b", "a\\b", "../w1"}) {
    Error err = Materialize(Config({url}), {}, id);
    EXPECT_EQ(err ? err.Message() : "", "execenv: workspace id is required to materialize skill repos") << id;
    EXPECT_FALSE(validWorkspaceCacheKey(id)) << id;
  }
  // Surrounding spaces are no reason to refuse an id, though an id of spaces alone is refused
  // above.
  EXPECT_TRUE(validWorkspaceCacheKey(" w1 "));
  EXPECT_FALSE(fs::exists(home.Join("ws")));  // no git ran, nothing was made

  // Repeats are dropped in order of first occurrence; a config that is not JSON has none.
  auto specs = ParseSkillRepos(R"({"skill_repos":[{"url":" u ","ref":"a"},{"url":"u","ref":"a "},{"url":"u"}]})");
  ASSERT_TRUE(specs);
  // Trimming turns the first two entries into the same pair, u and a, so the second is dropped.
  // The third has no ref, which reads as an empty one and makes it a different entry.
  EXPECT_EQ(*specs, (std::vector<skillRepoSpec>{{"u", "a"}, {"u", ""}}));
  EXPECT_TRUE(ParseSkillRepos("not json")->empty());
  // An empty root is not an error, unlike a bad workspace id.
  EXPECT_FALSE(materializeSkillRepos(work, "claude", "", "w1", Config({url}), {}, log.logger));
}

TEST(SkillRepoTarget, ByProvider) {
  for (const std::string p : {"codex", "zcode", "antigravity", "opencode"})
    EXPECT_EQ(skillRepoTargetDir("/w", p), "/w/.agents/skills") << p;
  EXPECT_EQ(skillRepoTargetDir("/w", "claude"), "/w/.claude/skills");
}

// Here the repository, ref and permitted skill names come as arguments instead of from a config.
// The new record is merged into the existing manifest: earlier keeps its source x, and beta is
// added with the trimmed url.
TEST_F(SkillReposTest, NamedRepositoryAddsOnlyTheAllowedSkills) {
  Write(work + "/.tavix/skill-repos.json", R"({"skills":{"earlier":"x"}})");
  ASSERT_FALSE(MaterializeNamedSkillRepo(work, "codex", root, "w1", log.logger, " " + url + " ", "main", {"beta"},
                                         {}));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(work + "/.agents/skills")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"beta"});
  EXPECT_EQ(Manifest(), R"({"skills":{"beta":")" + url + R"(@main","earlier":"x"}})");
  // Nothing valid to do: no error, nothing run.
  EXPECT_FALSE(MaterializeNamedSkillRepo(work, "codex", root, "..", log.logger, url, "main", {"beta"}, {}));
  // An empty list of names permits nothing; it does not mean all skills. The bad workspace id
  // above also returns quietly, while materializeSkillRepos reports it as an error.
  EXPECT_FALSE(MaterializeNamedSkillRepo(work, "codex", root, "w1", log.logger, url, "main", {}, {}));
}

}  // namespace
}  // namespace tavix::execenv
