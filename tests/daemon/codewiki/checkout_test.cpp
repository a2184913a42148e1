// The wiki checkout of a task environment, against real git repositories.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/fs.h"
#include "base/strings.h"
#include "daemon/codewiki/checkout.h"
#include "daemon/repocache/git_fixture.h"
#include "support/captured_log.h"
#include "support/processes.h"

namespace tavix::codewiki {
namespace {

// The checkout runs git with this process's environment: keep it away from the
// developer's configuration. Set once, before any test starts a thread.
class gitEnvironment : public ::testing::Environment {
 public:
  // With the system and global configuration switched off, git finds no user name or address
  // there, so a commit made with this environment takes its author and committer from these
  // variables. The last argument, 1, replaces a value the developer's shell has already exported.
  void SetUp() override {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_AUTHOR_NAME", "Test", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "t@example.test", 1);
    ::setenv("GIT_COMMITTER_NAME", "Test", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "t@example.test", 1);
  }
};
// The initializer of a namespace-scope variable registers the environment before main runs the
// tests. googletest takes ownership of the object and deletes it, so nothing here may delete it
// through the pointer.
const auto* const kGitEnv = ::testing::AddGlobalTestEnvironment(new gitEnvironment);

// Builds a runtime configuration by plain concatenation: neither argument is escaped. The extra
// text lands between dir_name and config, so it has to be empty or whole members with a trailing
// comma, such as "repo_ref":"x", for the result to stay valid JSON. The config object puts z
// before a and holds <, > and & so that a change of key order or of escaping shows in the written
// file.
std::string section(const std::string& repo, const std::string& extra = "") {
  return R"({"code_wiki":{"project_id":"wp-1","repo_url":")" + repo + R"(","dir_name":"wiki-repo",)" + extra +
         R"("config":{"z":1,"a":{"html":"<b>&"}}}})";
}

// Each row breaks one key and leaves the other required ones usable, so the exact message shows
// which check refused it. The dir_name rows cover a blank, a parent reference and a path of two
// parts; the last row leaves config out altogether.
TEST(ParseCodeWikiTest, RejectsEachInvalidKey) {
  struct Case {
    std::string json, err;
  } cases[] = {
      {R"({"code_wiki":{"repo_url":"a b","dir_name":"w","config":{}}})", "runtime_config.code_wiki.repo_url is invalid"},
      {R"({"code_wiki":{"repo_url":" ","dir_name":"w","config":{}}})", "runtime_config.code_wiki.repo_url is invalid"},
      {R"({"code_wiki":{"repo_url":"/r","repo_ref":"a\tb","dir_name":"w","config":{}}})",
       "runtime_config.code_wiki.repo_ref is invalid"},
      {R"({"code_wiki":{"repo_url":"/r","dir_name":"my wiki","config":{}}})",
       "runtime_config.code_wiki.dir_name is invalid"},
      {R"({"code_wiki":{"repo_url":"/r","dir_name":"..","config":{}}})", "runtime_config.code_wiki.dir_name is invalid"},
      {R"({"code_wiki":{"repo_url":"/r","dir_name":"a/b","config":{}}})", "runtime_config.code_wiki.dir_name is invalid"},
      {R"({"code_wiki":{"repo_url":"/r","dir_name":"w","local_dir":"rel/dir","config":{}}})",
       "runtime_config.code_wiki.local_dir must be absolute or start with ~"},
      {R"({"code_wiki":{"repo_url":"/r","dir_name":"w"}})", "runtime_config.code_wiki.config is invalid"},
  };
  for (const Case& c : cases) {
    Result<std::optional<codeWikiSpec>> got = parseCodeWiki(c.json);
    ASSERT_FALSE(got) << c.json;
    EXPECT_EQ(got.error().Message(), c.err);
  }
  // No section is a success with an empty optional, not an error. That holds for an empty string,
  // an object without the key, JSON that is cut off and an explicit null, so a caller has to test
  // both the Result and the optional inside it.
  for (const std::string& none : {std::string(), std::string("{}"), std::string("[1"), std::string(R"({"code_wiki":null})")}) {
    Result<std::optional<codeWikiSpec>> got = parseCodeWiki(none);
    ASSERT_TRUE(got) << none;
    EXPECT_FALSE(*got) << none;
  }
}

TEST(ExpandHomePathTest, OnlyTheUsersOwnHome) {
  // getenv gives null for an unset variable, and building a std::string from null is undefined,
  // hence the test before the conversion.
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  if (home.empty()) GTEST_SKIP() << "HOME is not set";
  EXPECT_EQ(expandHomePath("~"), home);
  EXPECT_EQ(expandHomePath("~/wiki"), JoinPath(home, "wiki"));
  // A tilde followed by a user name is left as it stands; just "~" and "~/" stand for the home
  // directory.
  EXPECT_EQ(expandHomePath("~other/wiki"), "~other/wiki");
  EXPECT_EQ(expandHomePath("/abs"), "/abs");
}

// Gives each test a source repository with one page, a bare clone of it that serves as the
// repo_url, and an empty work directory. Commits added to the source later reach the checkout only
// after a push to the bare clone.
class CodeWikiCheckoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    remote = world.NewRemote("wiki-src");
    world.Commit(remote, "wiki/index.md", "# Index\n", "pages");
    bare = world.Path("wiki.git");
    // The clone has to come after the commit, or the bare repository would have no page to hand
    // on.
    world.MustGit({"clone", "-q", "--bare", remote, bare});
    work = world.Path("env/workdir");
    // The file helpers return an error that tests true when set, so ASSERT_FALSE around them
    // demands success.
    ASSERT_FALSE(MkdirAll(work, 0755));
  }

  repocache::testing::GitWorld world;
  testsupport::CapturedLog log;
  std::string remote, bare, work;
};

TEST_F(CodeWikiCheckoutTest, ClonesWritesTheConfigAndKeepsItOutOfGit) {
  Result<std::string> dir = PrepareCodeWikiProject(work, section(bare), log.logger);
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, JoinPath(work, "wiki-repo"));
  EXPECT_TRUE(PathExists(JoinPath(*dir, "wiki/index.md")));
  // Re-indented with two blanks, the author's key order, Go's HTML escapes.
  EXPECT_EQ(*ReadFile(JoinPath(*dir, "wiki.config.json")),
            "{\n  \"z\": 1,\n  \"a\": {\n    \"html\": \"\\u003cb\\u003e\\u0026\"\n  }\n}\n");
  // Kept for the end of the test, where the second preparation must leave the same bytes in the
  // exclude file.
  const std::string exclude = *ReadFile(JoinPath(*dir, ".git/info/exclude"));
  EXPECT_TRUE(HasSuffix(exclude, "# Tavix Code Wiki: platform-managed, never committed\n/wiki.config.json\n"))
      << exclude;
  EXPECT_EQ(world.MustGit({"status", "--porcelain"}, *dir), "");

  // A second preparation keeps an equal configuration in its own layout and adds
  // the exclude lines only once.
  ASSERT_FALSE(WriteFileAtomic(JoinPath(*dir, "wiki.config.json"), R"({"a":{"html":"<b>&"},"z":1.0})", 0644));
  ASSERT_TRUE(PrepareCodeWikiProject(work, section(bare), log.logger));
  // The file written by hand has its keys swapped and 1.0 in place of 1. Both count as equal by
  // value, so the text stays as it was instead of being laid out again.
  EXPECT_EQ(*ReadFile(JoinPath(*dir, "wiki.config.json")), R"({"a":{"html":"<b>&"},"z":1.0})");
  EXPECT_EQ(*ReadFile(JoinPath(*dir, ".git/info/exclude")), exclude);
}

// The configuration file holds the platform's own numbers: a parse would write 1.5,
// 1000.0 and 1e+22 for them.
TEST_F(CodeWikiCheckoutTest, TheConfigFileKeepsTheNumbersAsTheServerWroteThem) {
  // A trailing zero, an exponent and an integer beyond 64 bits each lose their spelling when they
  // pass through a double. The empty object checks that indenting leaves {} on one line.
  const std::string cfg = R"({"code_wiki":{"project_id":"wp-1","repo_url":")" + bare +
                          R"(","dir_name":"wiki-repo","config":{"ratio":1.50,"exp":1e3,)" +
                          R"("big":10000000000000000000000,"none":{}}}})";
  Result<std::string> dir = PrepareCodeWikiProject(work, cfg, log.logger);
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*ReadFile(JoinPath(*dir, "wiki.config.json")),
            "{\n  \"ratio\": 1.50,\n  \"exp\": 1e3,\n  \"big\": 10000000000000000000000,\n  \"none\": {}\n}\n");
}

TEST_F(CodeWikiCheckoutTest, ATrackedConfigIsRewrittenButNotExcluded) {
  world.Commit(remote, "wiki.config.json", "{\"old\":true}\n", "tracked config");
  // The bare clone was taken in SetUp, before this commit, so the tracked file has to be pushed
  // there for the checkout to receive it.
  world.MustGit({"push", "-q", bare, "HEAD:main"}, remote);
  Result<std::string> dir = PrepareCodeWikiProject(work, section(bare), log.logger);
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_TRUE(Contains(*ReadFile(JoinPath(*dir, "wiki.config.json")), "\"z\": 1"));
  // Git's exclude rules have no effect on a tracked file, so no line is added for it. The fallback
  // to an empty string lets the check hold when there is no exclude file either.
  EXPECT_FALSE(Contains(ReadFile(JoinPath(*dir, ".git/info/exclude")).value_or(""), "/wiki.config.json"));
}

TEST_F(CodeWikiCheckoutTest, RefusesWhatIsNotItsCheckout) {
  // A directory with files but no repository.
  ASSERT_FALSE(MkdirAll(JoinPath(work, "wiki-repo"), 0755));
  ASSERT_FALSE(WriteFileAtomic(JoinPath(work, "wiki-repo/notes.txt"), "mine", 0644));
  Result<std::string> dir = PrepareCodeWikiProject(work, section(bare), log.logger);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "code wiki workspace " + JoinPath(work, "wiki-repo") +
                                       " exists but is not a git repository");
  // The refusal must leave the directory's contents alone: the file that was there first still has
  // its own text.
  EXPECT_EQ(*ReadFile(JoinPath(work, "wiki-repo/notes.txt")), "mine");

  // A checkout of the same repository named with a trailing slash is another remote.
  ASSERT_TRUE(PrepareCodeWikiProject(work, section(bare, R"("local_dir":")" + world.Path("fixed") + R"(",)"),
                                     log.logger));
  // Both calls name the same local_dir, so the second finds the checkout of the first. The remote
  // is compared as text: "/x/wiki.git" and "/x/wiki.git/" differ although git would open the same
  // repository for both.
  Result<std::string> other =
      PrepareCodeWikiProject(work, section(bare + "/", R"("local_dir":")" + world.Path("fixed") + R"(",)"), log.logger);
  ASSERT_FALSE(other);
  EXPECT_TRUE(Contains(other.error().Message(), "points at " + bare + ", expected " + bare + "/"))
      << other.error().Message();
}

TEST_F(CodeWikiCheckoutTest, AFailedCloneLeavesNoDirectory) {
  Result<std::string> dir = PrepareCodeWikiProject(work, section(bare, R"("repo_ref":"no-such-branch",)"), log.logger);
  ASSERT_FALSE(dir);
  EXPECT_TRUE(HasPrefix(dir.error().Message(), "clone code wiki repository: ")) << dir.error().Message();
  EXPECT_TRUE(Contains(dir.error().Message(), "no-such-branch")) << dir.error().Message();
  // A directory left half filled would stand in the way of the next attempt, which refuses an
  // existing directory with files but no repository.
  EXPECT_FALSE(PathExists(JoinPath(work, "wiki-repo")));
}

// A git that never ends and leaves a child of its own in its process group.
std::string hangingGit(const std::string& dir) {
  const std::string path = JoinPath(dir, "hanging-git");
  // The shell writes the process id of its background sleep to child.pid and then waits for it.
  // Ending the shell alone would leave the sleep running, so the test can tell whether the whole
  // process group was ended.
  const std::string script = "#!/bin/sh\nsleep 300 &\necho $! > " + JoinPath(dir, "child.pid") + "\nwait\n";
  EXPECT_FALSE(WriteFileAtomic(path, script, 0755));
  return path;
}

TEST_F(CodeWikiCheckoutTest, EveryGitCallIsBoundedAndEndedWithItsGroup) {
  gitOptions opts;
  opts.program = hangingGit(world.Path(""));
  opts.cloneTimeout = std::chrono::milliseconds(300);
  opts.callTimeout = std::chrono::milliseconds(300);
  // A missing or empty pid file counts as not ended, which also keeps stol from throwing on an
  // empty string. A pass therefore needs a child that did start and is gone.
  auto childEnded = [&] {
    Result<std::string> pid = ReadFile(world.Path("child.pid"));
    EXPECT_TRUE(pid) << "the fake git started no child";
    return pid && !TrimSpace(*pid).empty() && testsupport::ProcessEnded(static_cast<pid_t>(std::stol(*pid)));
  };

  // There is no wiki-repo directory yet, so this preparation goes through the clone, and the fake
  // program runs until its bound of 300 ms ends it.
  Result<std::string> cloned = PrepareCodeWikiProject(work, section(bare), log.logger, opts);
  ASSERT_FALSE(cloned);
  EXPECT_TRUE(Contains(cloned.error().Message(), "timed out after 300ms")) << cloned.error().Message();
  EXPECT_TRUE(childEnded());
  EXPECT_FALSE(PathExists(JoinPath(work, "wiki-repo")));

  // An existing checkout: its remote is asked with the shorter bound.
  ASSERT_FALSE(MkdirAll(JoinPath(work, "wiki-repo/.git"), 0755));
  // Empties the pid of the first round; otherwise the second childEnded could pass on the child
  // that ended with the clone.
  ASSERT_FALSE(WriteFileAtomic(world.Path("child.pid"), "", 0644));
  // An empty .git directory is enough to be taken for a checkout, which leads to the question for
  // its origin. Both bounds are 300 ms here, so the prefix of the message, not the time in it,
  // tells which call ran out.
  Result<std::string> asked = PrepareCodeWikiProject(work, section(bare), log.logger, opts);
  ASSERT_FALSE(asked);
  EXPECT_TRUE(HasPrefix(asked.error().Message(), "code wiki workspace " + JoinPath(work, "wiki-repo") +
                                                     " has no origin remote: "))
      << asked.error().Message();
  EXPECT_TRUE(Contains(asked.error().Message(), "timed out after 300ms")) << asked.error().Message();
  EXPECT_TRUE(childEnded());
}

// A configuration without the section is a success with an empty path, so callers have to test the
// path before they use it.
TEST_F(CodeWikiCheckoutTest, NoSectionPreparesNothing) {
  Result<std::string> dir = PrepareCodeWikiProject(work, R"({"skill_repos":[]})", log.logger);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, "");
}

}  // namespace
}  // namespace tavix::codewiki
