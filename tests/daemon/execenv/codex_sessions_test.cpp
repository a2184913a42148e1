/*
 * Checks where a task's Codex sessions are kept and for how long. The key from
 * codexSessionStoreKey names a store below the shared home; prepareCodexSessionsDir either links
 * the home's sessions entry to that store or makes it a directory of the task's own. A session to
 * resume is first looked up among the user's rollouts and then exposed inside the store. Pruning
 * later walks the same stores by age and asks a reservation callback before it deletes one. The
 * state shared by these steps is on disk, so the tests set up links, files and timestamps and
 * compare them afterwards.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <cerrno>

#include "base/strings.h"
#include "codex_fixture.h"
#include "daemon/execenv/codex_home.h"

namespace tavix::execenv {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Members are initialised in the order of their declaration, after the base class, so store may
// use key and shared, and must stay below key.
class CodexSessions : public CodexFixture {
 protected:
  // Has to be the sessions entry of the fixture's home: the tests pass home to the code and then
  // look at the result through this path.
  const std::string sessions = tmp.Join("env/codex-home/sessions");
  const std::string key = codexSessionStoreKey("", "agent-1", "issue-9");
  const std::string store = JoinPath(shared, "tavix-sessions", key);

  // Starts with a valid store key in every case; a test that wants no store has to clear it.
  CodexHomeOptions opts(bool local, std::string resume = "") const {
    CodexHomeOptions o;
    o.GOOS = "linux";
    o.IsLocalDirectory = local;
    o.SessionStoreKey = key;
    o.ResumeSessionID = std::move(resume);
    return o;
  }
  // A rollout of the user's own Codex, three levels down as Codex writes them.
  std::string userRollout(const std::string& id) {
    // The id stands at the very end of the name, before ".jsonl". The lookup depends on that to
    // tell an id from a mere prefix of it.
    const std::string path = sharedPath("sessions/2026/01/02/rollout-2026-01-02T03-04-05-" + id + ".jsonl");
    Put(path, "{\"type\":\"session_meta\"}\n");
    return path;
  }
};

TEST(CodexSessionStoreKey, NamespacesAgentsAndIssues) {
  struct Case {
    const char* profile;
    const char* agent;
    const char* issue;
    std::string want;
  };
  const Case cases[] = {
      {"", "agent-1", "issue-9", "default/agent-1/issue-9"},
      {"", "", "issue-9", "default/_/issue-9"},
      {"", "a/../b", "i ss\u00e9ue", "default/ab/issue"},
      {"", "agent", "", ""},
      {"", "agent", "../..", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + "|" + c.issue);
    EXPECT_EQ(codexSessionStoreKey(c.profile, c.agent, c.issue), c.want);
  }
  const std::string ns = codexSessionStoreNamespace("Work");
  EXPECT_TRUE(HasPrefix(ns, "p_"));
  // The prefix takes two characters and a SHA-256 in hex takes 64, which makes 66.
  EXPECT_EQ(ns.size(), 66u);
  // Case and a trailing blank both count, so profiles with similar names do not end up sharing
  // stores.
  EXPECT_NE(ns, codexSessionStoreNamespace("work"));
  EXPECT_NE(ns, codexSessionStoreNamespace("Work "));
}

TEST_F(CodexSessions, StorePathFollowsTheLegacyRootOnlyWhileTheCurrentOneLacksTheKey) {
  EXPECT_EQ(CodexSessionStorePath("", "agent-1", "issue-9"), store);
  // Nothing of "!!" survives the filtering, so the key is empty and so is the path; the bare root
  // of all stores must not be returned.
  EXPECT_EQ(CodexSessionStorePath("", "agent-1", "!!"), "");
  const std::string legacy = JoinPath(shared, "pellumo-sessions", key);
  ASSERT_FALSE(MkdirAll(legacy, 0755));
  // The legacy directory is used only because it exists for this very key while the current root
  // has none. Once both exist the current one wins, as checked next.
  EXPECT_EQ(CodexSessionStorePath("", "agent-1", "issue-9"), legacy);
  ASSERT_FALSE(MkdirAll(store, 0755));
  EXPECT_EQ(CodexSessionStorePath("", "agent-1", "issue-9"), store);
}

TEST_F(CodexSessions, SessionsEntryPerKindOfTask) {
  struct Case {
    const char* name;
    bool local;
    std::string key;
    // Sets up the sessions entry before the preparation; an empty function leaves it absent.
    std::function<void(const std::string& sessions)> before;
    bool wantLink;
    bool wantStateKept;
  };
  // A local task with a key gets a link to its store, and without a key a plain directory. Other
  // tasks keep what they have, whether that is their own directory or a link to their store. The
  // exception is a link to the shared sessions, which is replaced by a directory and also costs
  // the home its state database.
  const Case cases[] = {
      {"local task with a store", true, key, {}, true, true},
      {"local task without a store", true, "", {}, false, true},
      {"local task's old directory is replaced by the link", true, key,
       [](const std::string& s) { Put(JoinPath(s, "old.jsonl"), "x"); }, true, true},
      {"other task, fresh", false, key, {}, false, true},
      {"other task keeps its own directory", false, key,
       [](const std::string& s) { Put(JoinPath(s, "mine.jsonl"), "x"); }, false, true},
      {"other task linked to the shared sessions loses the link and the state", false, key,
       [this](const std::string& s) {
         ASSERT_FALSE(MkdirAll(sharedPath("sessions"), 0755));
         ASSERT_EQ(::symlink(sharedPath("sessions").c_str(), s.c_str()), 0);
       },
       false, false},
      {"other task already linked to its store keeps it", false, key,
       [this](const std::string& s) {
         ASSERT_FALSE(MkdirAll(store, 0755));
         ASSERT_EQ(::symlink(store.c_str(), s.c_str()), 0);
       },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Home and stores are cleared for each case, as a link or state file left over would decide
    // the next one.
    std::filesystem::remove_all(home, ec);
    std::filesystem::remove_all(JoinPath(shared, "tavix-sessions"), ec);
    ASSERT_FALSE(MkdirAll(home, 0700));
    Put(homePath("state_5.sqlite"), "db");
    // SQLite's write-ahead log belongs to its database, so the two have to stay or go together; a
    // log without its database is of no use.
    Put(homePath("state_5.sqlite-wal"), "wal");
    if (c.before) c.before(sessions);
    CodexHomeOptions o = opts(c.local);
    o.SessionStoreKey = c.key;
    ASSERT_FALSE(prepareCodexSessionsDir(home, shared, o, log.logger));
    EXPECT_EQ(IsLink(sessions), c.wantLink);
    if (c.wantLink) {
      EXPECT_EQ(LinkTarget(sessions), store);
      // Files in the replaced directory are not carried over into the store.
      EXPECT_FALSE(Exists(JoinPath(store, "old.jsonl")));
    } else {
      EXPECT_EQ(ModeOf(sessions), 0755u);
    }
    EXPECT_EQ(Exists(homePath("state_5.sqlite")), c.wantStateKept);
    EXPECT_EQ(Exists(homePath("state_5.sqlite-wal")), c.wantStateKept);
  }
  EXPECT_TRUE(logged("execenv: migrated codex-home sessions from shared symlink to task-local dir"));
  // Replacing the link must remove only the link and not follow it into its target.
  EXPECT_TRUE(Exists(JoinPath(shared, "sessions")));  // the user's own sessions are never touched
}

TEST_F(CodexSessions, ResumeBringsTheRolloutIntoTheStore) {
  const std::string src = userRollout("0199a-b2");
  // A migrated link with a session to resume goes to the per-issue store.
  ASSERT_FALSE(MkdirAll(home, 0700));
  ASSERT_EQ(::symlink(sharedPath("sessions").c_str(), sessions.c_str()), 0);
  // This is not a local task, yet the session to resume makes the migration end in the store
  // instead of a task-local directory.
  ASSERT_FALSE(prepareCodexSessionsDir(home, shared, opts(false, "0199a-b2"), log.logger));
  EXPECT_TRUE(logged("execenv: migrated codex-home sessions from shared symlink to per-issue store"));
  EXPECT_EQ(LinkTarget(sessions), store);
  // The year, month and day folders are repeated below the store.
  const std::string exposed = JoinPath(store, "2026/01/02/rollout-2026-01-02T03-04-05-0199a-b2.jsonl");
  struct stat a {}, b {};
  ASSERT_EQ(::stat(src.c_str(), &a), 0);
  // lstat looks at the entry itself. If it were a symbolic link its own inode would differ from
  // the source's, so equal numbers prove a hard link.
  ASSERT_EQ(::lstat(exposed.c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);  // a hard link
  EXPECT_TRUE(CodexResumeRolloutPresent(home, "0199a-b2"));
  // "0199a" is only the beginning of the id in the file name, and a partial id must not match.
  EXPECT_FALSE(CodexResumeRolloutPresent(home, "0199a"));
  EXPECT_TRUE(logged("execenv: exposed resume rollout into task-local sessions"));

  // Again: the store holds it already and stays as it is.
  const auto first = Tree(store);
  ASSERT_FALSE(prepareCodexSessionsDir(home, shared, opts(false, "0199a-b2"), log.logger));
  EXPECT_EQ(Tree(store), first);
}

TEST_F(CodexSessions, ARolloutThatCannotBeHardLinkedIsExposedByASymbolicLink) {
  const std::string src = userRollout("s1");
  const std::string dst = tmp.Join("dst.jsonl");
  // Takes the place of link(2) and fails as that call does across file systems, so the fallback
  // can be reached within one temporary directory.
  auto crossDevice = [](const char*, const char*) {
    errno = EXDEV;
    return -1;
  };
  ASSERT_FALSE(linkCodexRollout(src, dst, crossDevice));
  EXPECT_EQ(LinkTarget(dst), src);
  // dst exists from the call before, so the symbolic link cannot be made either.
  EXPECT_TRUE(linkCodexRollout(src, dst, crossDevice));  // both kinds refused: the error is the link's
}

TEST_F(CodexSessions, UnsafeOrMissingResumeIdsLeaveOnlyAWarning) {
  // This rollout gives the patterns below something to hit: a*, ab? and [a]bc would each find
  // "abc" if the id were used as a glob.
  userRollout("abc");
  ASSERT_FALSE(MkdirAll(home, 0700));
  struct Case {
    std::string id;
    const char* warning;
  };
  const Case cases[] = {
      {"a*", "characters outside letters, digits and '-'"},
      {"ab?", "characters outside letters, digits and '-'"},
      {"../02/abc", "characters outside letters, digits and '-'"},
      {"[a]bc", "characters outside letters, digits and '-'"},
      {"nothere", "bootstrap resume rollout into session store failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // A resume that cannot be served does not fail the preparation. The link to the store is made
    // all the same, and the store stays empty.
    ASSERT_FALSE(prepareCodexSessionsDir(home, shared, opts(true, c.id), log.logger));
    EXPECT_TRUE(logged(c.warning));
    EXPECT_EQ(LinkTarget(sessions), store);
    EXPECT_TRUE(Tree(store).empty());
    EXPECT_FALSE(CodexResumeRolloutPresent(home, c.id));
  }
  // The finder refuses a pattern by itself too, so it does not depend on its caller having checked
  // the id.
  EXPECT_TRUE(findCodexRollouts(sharedPath("sessions"), "*").empty());
  EXPECT_EQ(findCodexRollouts(sharedPath("sessions"), "abc").size(), 1u);
}

// Sets access and modification time in whole seconds. AT_SYMLINK_NOFOLLOW changes a link itself
// and not its target.
void setTimes(const std::string& path, Clock::time_point t) {
  struct timespec ts[2];
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  ts[0] = ts[1] = {static_cast<time_t>(secs), 0};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST_F(CodexSessions, PruningRemovesIdleStoresTheReservationAllows) {
  const Clock::time_point now = Clock::now();
  const Clock::time_point old = now - 30 * 24h;
  const std::string ns = JoinPath(shared, "tavix-sessions", "default");
  auto makeStore = [&](const std::string& rel, Clock::time_point t) {
    const std::string dir = JoinPath(ns, rel);
    // Five bytes per store, so removing two of them has to report 10 bytes freed.
    Put(JoinPath(dir, "2026/01/01/rollout-x.jsonl"), "12345");
    // Creating the file has just renewed the directories, so each level is set back, not only the
    // file. One recent entry could make the store look used.
    for (const std::string& p : {JoinPath(dir, "2026/01/01/rollout-x.jsonl"), JoinPath(dir, "2026/01/01"),
                                 JoinPath(dir, "2026/01"), JoinPath(dir, "2026"), dir}) {
      setTimes(p, t);
    }
    return dir;
  };
  const std::string idle = makeStore("a1/old", old);
  const std::string held = makeStore("a1/held", old);
  const std::string fresh = makeStore("a2/new", now - 1h);
  const std::string lone = makeStore("a3/old", old);
  Put(JoinPath(ns, "a4/stray.txt"), "not a store");

  // An age limit of zero turns pruning off; otherwise every store here would be old enough to go.
  EXPECT_EQ(PruneCodexSessionStores("", 0ns, now, {}, log.logger).removed, 0);

  std::vector<std::string> asked, released;
  // The answer says whether the store may be removed, and comes with a function that gives the
  // reservation back. A refusal brings no such function.
  CodexStoreReserve reserve = [&](const std::string& s) -> std::pair<bool, std::function<void()>> {
    asked.push_back(s);
    if (s == held) return {false, {}};
    return {true, [&released, s] { released.push_back(s); }};
  };
  // The limit is 14 days. Three stores are 30 days old and one is an hour old, so three are asked
  // about, and held is refused.
  CodexPruneResult r = PruneCodexSessionStores("", 14 * 24h, now, reserve, log.logger);
  EXPECT_EQ(r.removed, 2);
  EXPECT_EQ(r.bytesFreed, 10);
  // Directory listings have no fixed order, so both lists are sorted before they are compared.
  std::sort(asked.begin(), asked.end());
  // fresh is missing from the list: the age is judged first, and only idle stores are reserved.
  EXPECT_EQ(asked, (std::vector<std::string>{held, idle, lone}));
  std::sort(released.begin(), released.end());
  // Each reservation that was granted is given back once, and the refused one is not.
  EXPECT_EQ(released, (std::vector<std::string>{idle, lone}));
  EXPECT_FALSE(Exists(idle));
  EXPECT_TRUE(Exists(held));
  EXPECT_TRUE(Exists(fresh));
  EXPECT_FALSE(Exists(lone));
  EXPECT_FALSE(Exists(JoinPath(ns, "a3")));      // its only store went
  EXPECT_TRUE(Exists(JoinPath(ns, "a1")));       // still holds a store
  EXPECT_TRUE(Exists(JoinPath(ns, "a4/stray.txt")));

  // A profile without stores prunes nothing.
  EXPECT_EQ(PruneCodexSessionStores("other", 14 * 24h, now, reserve, log.logger).removed, 0);
}

TEST_F(CodexSessions, PreparationLinksTheStoreAndRenewsItsTime) {
  const Clock::time_point old = Clock::now() - 90 * 24h;
  ASSERT_FALSE(MkdirAll(store, 0755));
  // At 90 days the store is well past the limit used in the pruning test, so an unchanged time
  // would leave it open to removal while a task uses it.
  setTimes(store, old);
  ASSERT_FALSE(prepareCodexHomeWithOpts(home, log.logger, opts(true)));
  EXPECT_EQ(LinkTarget(sessions), store);
  // The margin of a day shows that the time was really renewed and does not merely differ by
  // rounding.
  EXPECT_GT(codexStoreStat(store).newest, old + 24h);
  // A goal keeps a private directory of its own.
  CodexHomeOptions goal = opts(false);
  // The options still carry a store key, so the goal state has to take precedence over it. The
  // directory is also closed to others, 0700 instead of the usual 0755.
  goal.GoalState = true;
  const std::string goalHome = tmp.Join("goal/codex-home");
  ASSERT_FALSE(prepareCodexHomeWithOpts(goalHome, log.logger, goal));
  EXPECT_EQ(ModeOf(JoinPath(goalHome, "sessions")), 0700u);
  EXPECT_FALSE(IsLink(JoinPath(goalHome, "sessions")));
}

}  // namespace
}  // namespace tavix::execenv
