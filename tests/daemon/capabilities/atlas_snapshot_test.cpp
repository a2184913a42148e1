// Code-atlas source snapshots: the public-source address rules with an injected
// resolver, the pinned clone, the private clone's failure classes, local worktrees
// (hooks off, committed state only, unregistered afterwards, and pruned after a crash)
// and source verification.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "base/strings.h"
#include "daemon/capabilities/atlas_snapshot.h"
#include "daemon/repocache/git_fixture.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;

// The returned resolver ignores the host it is asked for and gives the same list on each call, so
// a test decides the outcome of the address checks without DNS. The list is captured by value and
// outlives the argument. An empty list stands for a lookup that succeeded but found nothing, which
// is a different path from a resolver that returns an error.
hostResolver answers(std::vector<std::string> addrs) {
  return [addrs](const Context&, const std::string&) -> Result<std::vector<std::string>> { return addrs; };
}

// The source text is spliced in as raw JSON, so callers must pass a complete object; the phase
// goes between quotes unescaped and must hold no quotes or backslashes. With "discovery" and
// {"kind":"none"} the context ends in "phase":"discovery","source":{"kind":"none"}}}, where the
// last two braces close the capability and the outer object.
Task atlasTask(const std::string& phase, const std::string& source) {
  Task t;
  t.ID = "t1";
  t.Context = R"({"prompt":"map","capability":{"key":"code-atlas","run_id":"run-1","phase":")" + phase +
              R"(","source":)" + source + "}}";
  return t;
}

TEST(AtlasSourceAddressTest, BlockedRanges) {
  struct Case {
    const char* addr;
    bool blocked;
  };
  const Case cases[] = {
      {"8.8.8.8", false},          {"93.184.216.34", false},   {"2606:4700::1111", false},
      {"127.0.0.1", true},         {"10.1.2.3", true},         {"172.16.0.1", true},
      {"172.31.255.255", true},    {"172.32.0.1", false},      {"192.168.1.1", true},
      {"169.254.169.254", true},   {"0.0.0.0", true},          {"0.1.2.3", true},
      {"100.64.0.1", true},        {"100.127.255.255", true},  {"100.128.0.1", false},
      {"224.0.0.1", true},         {"239.255.255.250", true},  {"255.255.255.255", true},
      {"::1", true},               {"::", true},               {"fc00::1", true},
      {"fd12:3456::1", true},      {"fe80::1", true},          {"ff02::1", true},
      {"::ffff:127.0.0.1", true},  {"::ffff:10.0.0.1", true},  {"::ffff:8.8.8.8", false},
      {"not-an-address", true},
  };
  for (const Case& c : cases) EXPECT_EQ(blockedSourceAddress(c.addr), c.blocked) << c.addr;
}

TEST(AtlasPublicURLTest, RulesAndThePinnedAddresses) {
  struct Case {
    const char* url;
    std::vector<std::string> addrs;
    const char* err;  // "" passes
  };
  const Case cases[] = {
      {"http://git.example/a.git", {"8.8.8.8"}, "public repository URL is invalid"},
      {"https://user@git.example/a.git", {"8.8.8.8"}, "public repository URL is invalid"},
      {"https://git.example/a.git?x=1", {"8.8.8.8"}, "public repository URL is invalid"},
      {"https://git.example/a.git#frag", {"8.8.8.8"}, "public repository URL is invalid"},
      {"https:///a.git", {"8.8.8.8"}, "public repository URL is invalid"},
      {"https://LOCALHOST/a.git", {"8.8.8.8"}, "private repository hosts are not allowed"},
      {"https://printer.local/a.git", {"8.8.8.8"}, "private repository hosts are not allowed"},
      {"https://git.example/a.git", {}, "public repository host cannot be resolved"},
      {"https://git.example/a.git", {"127.0.0.1"}, "private repository hosts are not allowed"},
      {"https://git.example/a.git", {"8.8.8.8", "10.1.2.3"}, "private repository hosts are not allowed"},
      {"https://git.example/a.git", {"100.64.1.1"}, "private repository hosts are not allowed"},
      {"https://git.example/a.git", {"224.0.0.5"}, "private repository hosts are not allowed"},
      {"https://git.example/a.git", {"8.8.8.8"}, ""},
  };
  for (const Case& c : cases) {
    // An unset Error converts to false, so success is compared as the empty string, which is what
    // the last row expects.
    Error err = validateDaemonPublicGitURL(Context::Background(), c.url, answers(c.addrs));
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.url;
  }
  std::string pin;
  // The pin has the form host:port:addresses, with the host in lower case, an explicit port kept,
  // addresses joined by commas and IPv6 in brackets. It is the value that the public clone hands
  // to git as http.curloptResolve, so git connects to the addresses that were checked instead of
  // resolving the name again.
  ASSERT_FALSE(validateDaemonPublicGitURL(Context::Background(), "https://Git.Example:8443/a.git",
                                          answers({"8.8.8.8", "2606:4700::1111"}), &pin));
  EXPECT_EQ(pin, "git.example:8443:8.8.8.8,[2606:4700::1111]");
  // The same string is passed again: the second call must replace the old pin, not add to it.
  // Without a port in the URL the pin names 443, the https default.
  ASSERT_FALSE(validateDaemonPublicGitURL(Context::Background(), "https://git.example/a.git", answers({"1.1.1.1"}),
                                          &pin));
  EXPECT_EQ(pin, "git.example:443:1.1.1.1");
  // A failed resolution is the same refusal as an empty answer.
  hostResolver failing = [](const Context&, const std::string&) -> Result<std::vector<std::string>> {
    return Fail(NewError("lookup failed"));
  };
  EXPECT_EQ(validateDaemonPublicGitURL(Context::Background(), "https://git.example/a.git", failing).Message(),
            "public repository host cannot be resolved");
}

TEST(AtlasPrivateCloneTest, StderrClasses) {
  struct Case {
    const char* text;
    const char* code;
  };
  // The second row contains both a host key failure and "Permission denied" and must get the host
  // key class, so that test has to come before the authentication one. Likewise the username
  // prompt text mentions an https URL but is an authentication failure, not a network one. Text
  // that matches no class falls back to repository_source_failed.
  const Case cases[] = {
      {"git@github.com: PERMISSION DENIED (publickey).", "repository_auth_failed"},
      {"Host key verification failed.\nPermission denied", "repository_host_key_mismatch"},
      {"WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!", "repository_host_key_mismatch"},
      {"remote: Repository not found.", "repository_auth_failed"},
      {"fatal: could not read Username for 'https://github.com': terminal prompts disabled",
       "repository_auth_failed"},
      {"The requested URL returned error: 403", "repository_auth_failed"},
      {"ssh: Could not resolve hostname github.com", "repository_network_error"},
      {"fatal: unable to access 'https://github.com/a/b.git/'", "repository_network_error"},
      {"Connection reset by peer", "repository_network_error"},
      {"fatal: something else", "repository_source_failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(privateGitError(c.text).Message(), c.code) << c.text;
}

// A stand-in for git that records its arguments and environment, one line each, and
// makes the clone's target so the snapshot can be returned.
class FakeGitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program = world.Path("fake-git");
    log = world.Path("git.log");
    // The script appends to one log, so the lines of several git runs pile up in order. The
    // optional sleep runs in the background under wait, which makes it a grandchild of the test
    // process. The empty loop leaves the final argument in $last, and the directory is made only
    // if "clone" is among the arguments; other commands just succeed. Mode 0755 is needed for the
    // file to be run as a program.
    ASSERT_FALSE(WriteFileAtomic(program,
                                 "#!/bin/sh\n"
                                 "for a in \"$@\"; do printf 'ARG %s\\n' \"$a\" >> \"" + log + "\"; done\n"
                                 "env | sed 's/^/ENV /' >> \"" + log + "\"\n"
                                 "if [ -n \"$FAKE_GIT_SLEEP\" ]; then sleep \"$FAKE_GIT_SLEEP\" & wait; fi\n"
                                 "for last in \"$@\"; do :; done\n"
                                 "case \"$*\" in *clone*) mkdir -p \"$last\";; esac\n",
                                 0755));
  }
  // A non-empty env replaces the default list as a whole, so it must bring its own PATH for the
  // script to find env, sed and mkdir. The default carries GIT_DIR so that a test can see it being
  // dropped. tempBase is the root of the test's world, which is where leftovers are looked for.
  atlasSnapshotDeps deps(std::vector<std::string> addrs, std::vector<std::string> env = {}) {
    atlasSnapshotDeps d;
    d.gitProgram = program;
    d.tempBase = world.Path("");
    d.resolve = answers(std::move(addrs));
    d.env = env.empty() ? std::vector<std::string>{"PATH=/usr/bin:/bin", "GIT_DIR=/elsewhere", "HOME=/h"} : env;
    return d;
  }
  // Returns the rest of each log line that starts with the prefix, in log order. A log that does
  // not exist reads as empty text and gives an empty list, so a test can show that git never ran
  // and can poll before the first run has written anything.
  std::vector<std::string> lines(std::string_view prefix) {
    std::vector<std::string> out;
    for (const std::string& l : Split(ReadFile(log).value_or(""), "\n")) {
      if (HasPrefix(l, prefix)) out.push_back(l.substr(prefix.size()));
    }
    return out;
  }

  repocache::testing::GitWorld world;
  std::string program, log;
};

TEST_F(FakeGitTest, APublicCloneIsPinnedToTheCheckedAddressesAndSandboxed) {
  AtlasSnapshots snaps(deps({"93.184.216.34"}));
  // The ref is padded with spaces on purpose: the expected arguments below hold "dev", so it must
  // be trimmed before it reaches git.
  Result<atlasSnapshot> snap = snaps.prepareCodeAtlasSnapshot(
      Context::Background(),
      atlasTask("discovery", R"({"kind":"public_git","repository_url":"https://git.example/a.git","ref":" dev "})"));
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_TRUE(HasSuffix(snap->dir, "/source"));
  EXPECT_TRUE(HasPrefix(PathBase(PathDir(snap->dir)), "tavix-code-atlas-"));
  const std::vector<std::string> args = lines("ARG ");
  // The -c settings govern this git process, while --config writes the same limits into the new
  // repository. The second set matters because --filter=blob:none leaves file contents to be
  // fetched later, by commands that do not carry the -c options. Allowing no protocol but https
  // and following no redirects keeps git on the pinned host, and "--" stops the URL from being
  // read as an option.
  const std::vector<std::string> want = {"-c",
                                         "core.hooksPath=/dev/null",
                                         "-c",
                                         "protocol.allow=never",
                                         "-c",
                                         "protocol.https.allow=always",
                                         "-c",
                                         "http.followRedirects=false",
                                         "-c",
                                         "http.curloptResolve=git.example:443:93.184.216.34",
                                         "clone",
                                         "--no-tags",
                                         "--filter=blob:none",
                                         "--config",
                                         "protocol.allow=never",
                                         "--config",
                                         "protocol.https.allow=always",
                                         "--config",
                                         "http.followRedirects=false",
                                         "--config",
                                         "http.curloptResolve=git.example:443:93.184.216.34",
                                         "--branch",
                                         "dev",
                                         "--single-branch",
                                         "--",
                                         "https://git.example/a.git",
                                         snap->dir};
  // Comparing the entire list also shows that git ran once, because a second run would have
  // appended more ARG lines.
  EXPECT_EQ(args, want);
  const std::vector<std::string> env = lines("ENV ");
  EXPECT_EQ(std::count(env.begin(), env.end(), "GIT_DIR=/elsewhere"), 0);
  // A count of exactly one matters: a variable given twice would leave it to the reader of the
  // environment which value wins.
  for (const char* e : {"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_TERMINAL_PROMPT=0"}) {
    EXPECT_EQ(std::count(env.begin(), env.end(), e), 1) << e;
  }
  // The clone sits one level below the temporary directory, so the parent is noted first and must
  // be gone afterwards, not just the "source" directory in it.
  const std::string tmp = PathDir(snap->dir);
  snap->cleanup();
  EXPECT_FALSE(PathExists(tmp));
}

TEST_F(FakeGitTest, RefusalsRunNoGitAndLeaveNoDirectory) {
  struct Case {
    const char* phase;
    const char* source;
    const char* err;
  };
  const Case cases[] = {
      {"discovery", R"({"kind":"public_git","repository_url":"https://git.example/a.git"})",
       "private repository hosts are not allowed"},
      {"discovery", R"({"kind":"public_git","repository_url":"https://git.example/a.git","revision":"ABCDEF0123ABCDEF0123ABCDEF0123ABCDEF0123"})",
       "invalid source revision"},
      {"conversation", R"({"kind":"none","revision":"nope"})", "invalid source revision"},
      {"discovery", R"({"kind":"none"})", "invalid source kind"},
      {"discovery", R"({"kind":"svn"})", "unsupported code atlas source kind"},
      {"discovery", R"({"kind":"private_git","repository_url":"https://evil.example/a/b.git"})",
       "invalid_private_repository_url"},
      {"discovery", R"({"kind":"private_git","repository_url":"https://github.com/a/b.git"})",
       "repository_source_failed"},  // the code host resolves to a private address here
  };
  AtlasSnapshots snaps(deps({"10.0.0.7"}));
  for (const Case& c : cases) {
    Result<atlasSnapshot> snap = snaps.prepareCodeAtlasSnapshot(Context::Background(), atlasTask(c.phase, c.source));
    ASSERT_FALSE(snap) << c.source;
    EXPECT_EQ(snap.error().Message(), c.err) << c.source;
  }
  // No argument lines means that no git command was started for any of the rows, since they share
  // one log.
  EXPECT_TRUE(lines("ARG ").empty());
  std::error_code ec;
  // Snapshot directories are made directly under tempBase with this prefix, so a match here would
  // be one that a refusal created and did not remove.
  for (const auto& e : std::filesystem::directory_iterator(world.Path(""), ec)) {
    EXPECT_FALSE(HasPrefix(e.path().filename().string(), "tavix-code-atlas-")) << e.path();
  }
}

TEST_F(FakeGitTest, ConversationGetsAnEmptyScratchDirectoryAndOtherTasksNone) {
  AtlasSnapshots snaps(deps({"8.8.8.8"}));
  Result<atlasSnapshot> snap =
      snaps.prepareCodeAtlasSnapshot(Context::Background(), atlasTask("conversation", R"({"kind":"none"})"));
  ASSERT_TRUE(snap);
  // A conversation without a source still gets a real directory, so the task has somewhere to
  // work, but nothing is put into it.
  EXPECT_TRUE(std::filesystem::is_empty(snap->dir));
  snap->cleanup();
  EXPECT_FALSE(PathExists(snap->dir));

  // A task without a capability is a success with an empty dir, not an error. Its cleanup must
  // still be callable, so callers can run it without asking whether a snapshot was made.
  Task plain;
  plain.Context = R"({"prompt":"x"})";
  Result<atlasSnapshot> none = snaps.prepareCodeAtlasSnapshot(Context::Background(), plain);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dir, "");
  none->cleanup();
}

TEST_F(FakeGitTest, TheCredentialedCloneKeepsTheUsersSetupButRefusesPrompts) {
  AtlasSnapshots snaps(deps({"140.82.112.3"}, {"PATH=/usr/bin:/bin", "GIT_SSH_COMMAND=evil", "SSH_AUTH_SOCK=/agent",
                                               "GIT_CONFIG_GLOBAL=/home/u/.gitconfig"}));
  Result<atlasSnapshot> snap = snaps.prepareCodeAtlasSnapshot(
      Context::Background(),
      atlasTask("discovery", R"({"kind":"private_git","repository_url":"git@github.com:acme/app.git","ref":"main"})"));
  ASSERT_TRUE(snap) << snap.error().Message();
  // The log holds the arguments of all the git runs one after another, so the last entry is the
  // last word of the last command: "origin", from the removal of the remote.
  const std::vector<std::string> args = lines("ARG ");
  // clone, checkout, remote removal
  ASSERT_GE(args.size(), 3u);
  EXPECT_NE(std::find(args.begin(), args.end(), "git@github.com:acme/app.git"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "--no-checkout"), args.end());
  EXPECT_EQ(args.back(), "origin");
  const std::vector<std::string> env = lines("ENV ");
  // This looks across the environments of all the runs together. A true result says that at least
  // one run had the entry, while a false one says that none had it, which is why the inherited ssh
  // command can be ruled out for every run.
  auto has = [&env](const std::string& e) { return std::count(env.begin(), env.end(), e) > 0; };
  EXPECT_TRUE(has("SSH_AUTH_SOCK=/agent"));
  EXPECT_TRUE(has("GIT_CONFIG_GLOBAL=/home/u/.gitconfig")) << "the clone's own environment keeps it";
  EXPECT_FALSE(has("GIT_SSH_COMMAND=evil"));
  // The inherited command is replaced, not extended. BatchMode makes ssh fail where it would ask
  // for a password or passphrase, and strict checking refuses an unknown host key instead of
  // offering to accept it; either question would leave an unattended clone waiting.
  EXPECT_TRUE(has("GIT_SSH_COMMAND=ssh -o BatchMode=yes -o StrictHostKeyChecking=yes -o PermitLocalCommand=no"));
  EXPECT_TRUE(has("GCM_INTERACTIVE=never"));
  snap->cleanup();
}

TEST_F(FakeGitTest, AHangingCloneIsEndedWithItsProcessGroupByTheTimeLimitAndByCancel) {
  atlasSnapshotDeps d = deps({"8.8.8.8"}, {"PATH=/usr/bin:/bin", "FAKE_GIT_SLEEP=120"});
  // The limit is 300 ms against a sleep of 120 s, and the test allows 60 s. Only a limit that is
  // really enforced can finish in that window, and the wide margin keeps a slow machine from
  // failing it.
  d.gitTimeout = 300ms;
  AtlasSnapshots snaps(d);
  const Task task = atlasTask("discovery", R"({"kind":"public_git","repository_url":"https://git.example/a.git"})");
  const auto began = std::chrono::steady_clock::now();
  Result<atlasSnapshot> snap = snaps.prepareCodeAtlasSnapshot(Context::Background(), task);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().Message(), "failed to clone public repository");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 60s) << "the sleeping grandchild did not hold the run";

  // With an hour allowed, the time limit can no longer end the clone, so finishing within 60 s
  // must come from the cancel.
  d.gitTimeout = std::chrono::hours(1);
  AtlasSnapshots patient(d);
  auto [ctx, cancel] = WithCancel(Context::Background());
  (void)::unlink(log.c_str());
  // The old log has to be gone before this thread starts: the first clone's ENV lines would end
  // the wait at once, and the cancel could come before the new child exists. The cancel function
  // is captured by an initializer because lambdas could not capture structured bindings directly
  // before C++20.
  std::thread canceller([&, c = cancel] {
    // Cancel once the child has started (it logged its environment).
    while (lines("ENV ").empty()) std::this_thread::sleep_for(20ms);
    c();
  });
  const auto began2 = std::chrono::steady_clock::now();
  Result<atlasSnapshot> cancelled = patient.prepareCodeAtlasSnapshot(ctx, task);
  // The join comes before the assertion, since a failed ASSERT returns from the test and
  // destroying a thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - began2, 60s);
}

// Real git over a local repository.
class LocalSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = world.NewRemote("user-repo");
    // HEAD is noted before the working tree is changed, so it names the state a snapshot has to
    // show.
    committed = world.MustGit({"rev-parse", "HEAD"}, repo);
    // A hook that would prove code of the repository ran.
    ASSERT_FALSE(WriteFileAtomic(JoinPath(repo, ".git/hooks/post-checkout"),
                                 "#!/bin/sh\ntouch \"" + world.Path("hook-ran") + "\"\n", 0755));
    // One tracked file is changed and one new file is added, neither committed. A snapshot made by
    // copying the directory would contain both; one made from the commit contains neither.
    ASSERT_FALSE(WriteFileAtomic(JoinPath(repo, "README.md"), "uncommitted\n", 0644));
    ASSERT_FALSE(WriteFileAtomic(JoinPath(repo, "scratch.txt"), "untracked\n", 0644));
  }
  // Each call names the same temporary and records directories, so a second AtlasSnapshots can
  // find what an earlier one left behind.
  atlasSnapshotDeps deps() {
    atlasSnapshotDeps d;
    d.tempBase = world.Path("");
    d.recordsDir = world.Path("records");
    d.env = world.Env();
    return d;
  }
  // The repository path is placed in the JSON unescaped, so it must not contain quotes or
  // backslashes.
  Task localTask(const std::string& phase = "discovery") {
    return atlasTask(phase, R"({"kind":"local","local_path":")" + repo + R"(","source_session_id":"s"})");
  }
  // The porcelain listing separates worktrees by a blank line, so the pieces are the worktrees.
  // The user's own tree is one of them: 1 means that no snapshot is registered and 2 means that
  // one is. The count relies on the text not ending in a blank line, which would add an empty
  // piece.
  std::size_t worktrees() {
    return Split(world.MustGit({"worktree", "list", "--porcelain"}, repo), "\n\n").size();
  }

  repocache::testing::GitWorld world;
  std::string repo, committed;
};

TEST_F(LocalSnapshotTest, ADetachedWorktreeOfTheCommittedStateWithHooksOff) {
  AtlasSnapshots snaps(deps());
  Result<atlasSnapshot> snap = snaps.prepareCodeAtlasSnapshot(Context::Background(), localTask());
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_FALSE(PathExists(world.Path("hook-ran"))) << "the repository's post-checkout hook ran";
  EXPECT_EQ(ReadFile(JoinPath(snap->dir, "README.md")).value_or(""), "hello\n");
  EXPECT_FALSE(PathExists(JoinPath(snap->dir, "scratch.txt")));
  EXPECT_EQ(world.MustGit({"rev-parse", "HEAD"}, snap->dir), committed);
  // symbolic-ref exits with a failure when HEAD names a commit directly. Git normally refuses to
  // check out one branch in two worktrees, so a detached HEAD lets the snapshot stand beside the
  // user's tree at the same commit.
  EXPECT_NE(world.Git({"symbolic-ref", "-q", "HEAD"}, snap->dir).exitCode, 0) << "detached";
  EXPECT_EQ(worktrees(), 2u);
  const std::string tmp = PathDir(snap->dir);
  snap->cleanup();
  EXPECT_EQ(worktrees(), 1u);
  EXPECT_FALSE(PathExists(tmp));
  // The record has to go along with the worktree, or a later prune would find an entry for a
  // snapshot that was already cleaned up. is_empty throws for a missing path, so the records
  // directory itself must remain.
  EXPECT_TRUE(std::filesystem::is_empty(world.Path("records")));
  EXPECT_EQ(ReadFile(JoinPath(repo, "README.md")).value_or(""), "uncommitted\n") << "the user's tree untouched";
}

TEST_F(LocalSnapshotTest, ASnapshotLeftByACrashIsPrunedAtTheNextStart) {
  std::string tmp;
  {
    // Leaving this block destroys the snapshot and its maker without a cleanup call. The count of
    // 2 that follows shows that destruction alone removes nothing, which is what lets the block
    // stand for a crash.
    AtlasSnapshots snaps(deps());
    Result<atlasSnapshot> snap = snaps.prepareCodeAtlasSnapshot(Context::Background(), localTask());
    ASSERT_TRUE(snap);
    tmp = PathDir(snap->dir);
    // The daemon dies here: no cleanup.
  }
  ASSERT_EQ(worktrees(), 2u);
  AtlasSnapshots next(deps());
  // The return value counts the snapshots removed. This object did not create the leftover, so it
  // can learn of it only from what is on disk; the second call returning 0 shows that the record
  // was used up.
  EXPECT_EQ(next.pruneStaleAtlasSnapshots(), 1);
  EXPECT_EQ(worktrees(), 1u);
  EXPECT_FALSE(PathExists(tmp));
  EXPECT_EQ(next.pruneStaleAtlasSnapshots(), 0);

  // The same when the temporary directory went first (a reboot cleared it).
  AtlasSnapshots again(deps());
  Result<atlasSnapshot> snap = again.prepareCodeAtlasSnapshot(Context::Background(), localTask());
  ASSERT_TRUE(snap);
  // Deleting the directory does not tell git, which keeps its entry for the worktree inside the
  // repository. Pruning must therefore still count this snapshot and unregister it instead of
  // skipping a path that is missing.
  std::filesystem::remove_all(PathDir(snap->dir));
  EXPECT_EQ(again.pruneStaleAtlasSnapshots(), 1);
  EXPECT_EQ(worktrees(), 1u);
}

TEST_F(LocalSnapshotTest, VerificationReportsTheHeadAndLeavesNothing) {
  AtlasSnapshots snaps(deps());
  // The result carries the commit as JSON text in its Comment, and the worktree count is back to 1
  // without a cleanup call by the test, so verification tidies up after itself.
  Result<TaskResult> r = snaps.verifyAtlasRepository(Context::Background(), localTask("source_verification"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, "completed");
  EXPECT_EQ(r->Comment, R"({"revision":")" + committed + R"("})");
  EXPECT_EQ(worktrees(), 1u);

  Task notRepo = atlasTask("source_verification",
                           R"({"kind":"local","local_path":")" + world.Path("records") + R"(","source_session_id":"s"})");
  // The directory must exist, so that the refusal is about its not being a repository and not
  // about a missing path.
  ASSERT_FALSE(MkdirAll(world.Path("records"), 0700));
  Result<TaskResult> bad = snaps.verifyAtlasRepository(Context::Background(), notRepo);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "local source is not a Git repository");

  // Forty times 'e' is a well-formed lower-case revision that names no commit here. It passes the
  // format check, so the error comes from making the snapshot and not from "invalid source
  // revision", and the half-made attempt must leave no worktree registered.
  Task missingRevision = atlasTask("discovery", R"({"kind":"local","local_path":")" + repo +
                                                    R"(","revision":")" + std::string(40, 'e') + R"("})");
  Result<atlasSnapshot> snap = snaps.prepareCodeAtlasSnapshot(Context::Background(), missingRevision);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().Message(), "failed to create committed local repository snapshot");
  EXPECT_EQ(worktrees(), 1u);
}

}  // namespace
}  // namespace tavix::daemon
