// The task runner's skill bundles built alone, over a REST client that talks to the
// fake server and a bundle cache in a temporary home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "base/strings.h"
#include "daemon/runner/task_skill_bundles.h"
#include "daemon/serverlink/client.h"
#include "support/fake_daemon_api.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::Reply;

// Replies are scripted and calls are counted under this exact key. The names in braces are the
// ones a recorded call's Param() takes, so "runtime" and "task" have to match here and in the
// assertions.
constexpr std::string_view kResolve = "POST /api/daemon/runtimes/{runtime}/tasks/{task}/skill-bundles/resolve";

SkillData Bundle(std::string id, std::string body = "# Skill\n") {
  SkillData b;
  b.ID = std::move(id);
  b.Source = "workspace";
  b.Name = "Skill " + b.ID;
  b.Content = std::move(body);
  b.Files = {{"notes/a.md", "alpha\n", "", 0}};
  // Hash and size are derived last, once path and content are set. A test that edits the bundle
  // afterwards must derive Hash again if the bundle is still meant to be consistent.
  b.Hash = skillRefFromBundle(b).Hash;
  b.SizeBytes = skillRefFromBundle(b).SizeBytes;
  return b;
}

// The bundle is converted through OrderedJson, and its dump is parsed into a plain Json so that it
// can sit inside the reply body. Each reply carries an array with exactly one bundle, so a task
// with two references needs two replies.
Reply Answer(const SkillData& b) {
  OrderedJson one = b;
  return Reply::JSON(200, Json{{"bundles", Json::array({Json::parse(one.dump())})}});
}

class TaskSkillBundlesTest : public ::testing::Test {
 protected:
  // Declaration order matters: the client's initializer reads api.URL(), and the bundles'
  // initializer uses home and client. Destruction runs in reverse, so the bundles go before the
  // server and the home they use.
  testsupport::TempHome home;
  testsupport::FakeDaemonAPI api;
  std::shared_ptr<Client> client = NewClient(api.URL());
  std::unique_ptr<TaskSkillBundles> bundles = std::make_unique<TaskSkillBundles>(
      home.Join("ws"), [client = client](const Context& ctx, const std::string& runtimeID, const std::string& taskID,
                                         const SkillRefData& ref) {
        return client->ResolveSkillBundle(ctx, runtimeID, taskID, ref);
      });

  // Each task starts with one inline skill as a marker: if "inline" is still listed after a call,
  // the skills were not replaced. References keep the order given, duplicates included. The
  // parameter hides the fixture's member of the same name.
  Task TaskWith(const std::vector<SkillData>& bundles, std::string id = "t1") {
    Task t;
    t.ID = std::move(id);
    t.RuntimeID = "r1";
    t.WorkspaceID = "w1";
    t.Agent = AgentData{};
    t.Agent->Skills = {Bundle("inline")};
    for (const SkillData& b : bundles) t.Agent->SkillRefs.push_back(skillRefFromBundle(b));
    return t;
  }

  // Pairs id with content, so one comparison checks order, identity and which version of the body
  // arrived.
  std::vector<std::string> SkillIDs(const Task& t) {
    std::vector<std::string> ids;
    for (const SkillData& s : t.Agent->Skills) ids.push_back(s.ID + ":" + s.Content);
    return ids;
  }

  // The count runs over the whole test, so a later expectation includes earlier fetches.
  std::size_t Fetches() { return api.Calls(kResolve).size(); }
  // The workspace is the one TaskWith sets; with a different one the path would not be where the
  // task's bundles are stored.
  std::string CachedPath(const SkillData& b) {
    return bundles->skillBundleCache().bundlePath("w1", b.Source, b.ID, b.Hash);
  }
};

TEST_F(TaskSkillBundlesTest, FetchedOnceThenServedFromTheCache) {
  SkillData a = Bundle("a", "# A\n"), b = Bundle("b", "# B\n");
  // The two replies are used in reference order: the first request asks for "a", the second for
  // "b".
  api.Script(kResolve, {Answer(a), Answer(b)});

  Task first = TaskWith({a, b});
  ASSERT_FALSE(bundles->ensureTaskSkillBundles(Context::Background(), first));
  EXPECT_THAT(SkillIDs(first), ElementsAre("a:# A\n", "b:# B\n"));  // the inline skill is gone
  ASSERT_EQ(Fetches(), 2u);
  auto calls = api.Calls(kResolve);
  EXPECT_EQ(calls[0].Param("runtime"), "r1");
  EXPECT_EQ(calls[0].Param("task"), "t1");
  EXPECT_EQ(calls[0].Body()["skills"][0]["id"], "a");
  EXPECT_TRUE(PathExists(CachedPath(a)));

  // Both the task id and the reference order change. The result follows the new order, and a
  // cached bundle is found whichever task first fetched it.
  Task second = TaskWith({b, a}, "t2");
  ASSERT_FALSE(bundles->ensureTaskSkillBundles(Context::Background(), second));
  EXPECT_THAT(SkillIDs(second), ElementsAre("b:# B\n", "a:# A\n"));
  EXPECT_EQ(Fetches(), 2u) << "every bundle came from the cache";
}

TEST_F(TaskSkillBundlesTest, WithoutReferencesInlineSkillsStay) {
  Task t = TaskWith({});
  ASSERT_FALSE(bundles->ensureTaskSkillBundles(Context::Background(), t));
  EXPECT_THAT(SkillIDs(t), ElementsAre("inline:# Skill\n"));
  Task none;
  EXPECT_FALSE(bundles->ensureTaskSkillBundles(Context::Background(), none));
  EXPECT_EQ(Fetches(), 0u);
}

TEST_F(TaskSkillBundlesTest, ACachedFileWhoseDigestDiffersIsFetchedAgain) {
  SkillData a = Bundle("a");
  api.Script(kResolve, Answer(a));
  Task t = TaskWith({a});
  ASSERT_FALSE(bundles->ensureTaskSkillBundles(Context::Background(), t));

  auto text = ReadFile(CachedPath(a));
  ASSERT_TRUE(text);
  // "alpha" and "omega" have the same length, so the file's content stays at 6 bytes and a size
  // check alone would not notice the change.
  ASSERT_FALSE(WriteFileAtomic(CachedPath(a), ReplaceAll(*text, "alpha", "omega"), 0644));

  Task again = TaskWith({a}, "t2");
  ASSERT_FALSE(bundles->ensureTaskSkillBundles(Context::Background(), again));
  EXPECT_EQ(Fetches(), 2u);
  EXPECT_EQ(again.Agent->Skills.at(0).Files.at(0).Content, "alpha\n");
  // Reads the cache directly, because the task's own copy would look right even if the damaged
  // file were still on disk.
  auto cached = bundles->skillBundleCache().Load("w1", skillRefFromBundle(a));
  ASSERT_TRUE(cached) << "the fresh copy replaced the damaged one";
  EXPECT_EQ(cached->Files.at(0).Content, "alpha\n");
}

TEST_F(TaskSkillBundlesTest, BadAnswersFailTheTaskAndCacheNothing) {
  // spoil changes only the answer, never the reference that was asked for. error is matched as a
  // substring, so a case may give just the stable part of the message.
  struct Case {
    std::string name;
    std::function<void(SkillData&)> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"another skill", [](SkillData& b) { b.ID = "other"; },
       "resolve skill bundles: resolve skill bundle returned wrong skill: requested source=workspace id=a, got "
       "source=workspace id=other"},
      {"path climbing out",
       [](SkillData& b) {
         b.Files[0].Path = "../../../escaped.md";
         // The hash is derived again so that it agrees with the changed path. Otherwise a hash
         // mismatch could reject the bundle and the path check would go untested.
         b.Hash = skillRefFromBundle(b).Hash;
       },
       "resolve skill bundles: resolve skill bundle returned invalid bundle: skill_id=a source=workspace hash="},
      {"absolute path",
       [](SkillData& b) {
         b.Files[0].Path = "/tmp/escaped.md";
         b.Hash = skillRefFromBundle(b).Hash;
       },
       "returned invalid bundle"},
      {"declared hash does not match the content", [](SkillData& b) { b.Content += "tampered"; },
       "returned invalid bundle"},
      {"file digest differs from the reference's",
       [](SkillData& b) { b.Files[0].SHA256 = std::string(64, '0'); }, "returned invalid bundle"},
  };
  for (const Case& c : cases) {
    SkillData asked = Bundle("a");
    SkillData answer = asked;
    c.spoil(answer);
    api.Script(kResolve, Answer(answer));
    Task t = TaskWith({asked});
    Error err = bundles->ensureTaskSkillBundles(Context::Background(), t);
    ASSERT_TRUE(err) << c.name;
    EXPECT_THAT(err.Message(), HasSubstr(c.error)) << c.name;
    // A failed call leaves the task as it was, with its inline skill and no partly resolved list.
    EXPECT_THAT(SkillIDs(t), ElementsAre("inline:# Skill\n")) << c.name;
    // The rounds share one home, so a directory left by any earlier case would show up here too.
    EXPECT_FALSE(PathExists(home.Join("ws/.skill-cache/v1/w1"))) << c.name;
  }
  EXPECT_FALSE(PathExists(home.Join("ws/escaped.md")));
  EXPECT_FALSE(PathExists(home.Join("escaped.md")));
}

// The answer's hash differs from the requested one but fits its own content, and id and source
// match. That separates it from the tampered case, where content and declared hash disagree.
TEST_F(TaskSkillBundlesTest, ANewerBundleOfTheSameSkillIsAccepted) {
  SkillData asked = Bundle("a", "# old\n");
  SkillData newer = Bundle("a", "# new\n");
  api.Script(kResolve, Answer(newer));
  Task t = TaskWith({asked});
  ASSERT_FALSE(bundles->ensureTaskSkillBundles(Context::Background(), t));
  EXPECT_THAT(SkillIDs(t), ElementsAre("a:# new\n"));
  // The bundle is stored under the hash of what arrived, so it is the newer reference that finds
  // it.
  EXPECT_TRUE(bundles->skillBundleCache().Load("w1", skillRefFromBundle(newer)));
}

// Two references with the same source and id but different hashes keep both positions, yet both
// end up with the bundle fetched last: v1, v2 becomes v2, v2.
TEST_F(TaskSkillBundlesTest, ReferencesToOneSkillShareTheLastBundle) {
  SkillData v1 = Bundle("a", "# v1\n"), v2 = Bundle("a", "# v2\n");
  api.Script(kResolve, {Answer(v1), Answer(v2)});
  Task t = TaskWith({v1, v2});
  ASSERT_FALSE(bundles->ensureTaskSkillBundles(Context::Background(), t));
  EXPECT_THAT(SkillIDs(t), ElementsAre("a:# v2\n", "a:# v2\n"));
}

TEST_F(TaskSkillBundlesTest, TasksMissingTheSameBundleAtOnceAllGetIt) {
  SkillData a = Bundle("a"), b = Bundle("b");
  api.Script(kResolve, Answer(a));
  std::vector<Task> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(TaskWith({a}, "t" + std::to_string(i)));
  Task other = TaskWith({b}, "tb");
  // Both vectors have their final size before a thread starts, so each worker touches only its own
  // elements and nothing is reallocated under it.
  std::vector<Error> errs(tasks.size());
  {
    // The jthreads join when this vector leaves scope, so the closing brace is the wait. Results
    // may be read only after it.
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      // The index is captured by value because the loop variable moves on while the worker runs.
      workers.emplace_back([&, i] { errs[i] = bundles->ensureTaskSkillBundles(Context::Background(), tasks[i]); });
    }
    // A bundle of another key is stored while the others work.
    ASSERT_FALSE(bundles->skillBundleCache().Store("w1", b));
  }
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    EXPECT_FALSE(errs[i]) << errs[i].Message();
    EXPECT_THAT(SkillIDs(tasks[i]), ElementsAre("a:# Skill\n"));
  }
  std::vector<std::string> left;
  // Collects regular files plus anything named with the ".bundle-" prefix, directories included,
  // so leftovers of an unfinished store would be listed. The two expected entries are one for "a",
  // however many tasks fetched it, and one for "b".
  for (const auto& e : std::filesystem::recursive_directory_iterator(home.Join("ws/.skill-cache")))
    if (e.is_regular_file() || HasPrefix(e.path().filename().string(), ".bundle-")) left.push_back(e.path().filename().string());
  EXPECT_THAT(left, ElementsAre("bundle.json", "bundle.json"));
  const std::size_t fetched = Fetches();
  // The exact count depends on timing: one fetch if the other tasks find the stored bundle, up to
  // four if all miss at once.
  EXPECT_GE(fetched, 1u);
  EXPECT_LE(fetched, tasks.size());
  // No reply for "b" was ever scripted, so this task can get its bundle only from the direct Store
  // above.
  ASSERT_FALSE(bundles->ensureTaskSkillBundles(Context::Background(), other));
  EXPECT_EQ(Fetches(), fetched) << "the bundle stored meanwhile is served from the cache";
}

TEST_F(TaskSkillBundlesTest, AServerFailureIsWrapped) {
  api.Script(kResolve, Reply::Status(404, "no such skill"));
  Task t = TaskWith({Bundle("a")});
  Error err = bundles->ensureTaskSkillBundles(Context::Background(), t);
  ASSERT_TRUE(err);
  // Only the prefix is checked, since the rest comes from the client. It is the same prefix that
  // rejected answers carry.
  EXPECT_TRUE(HasPrefix(err.Message(), "resolve skill bundles: ")) << err.Message();
}

}  // namespace
}  // namespace tavix::daemon
