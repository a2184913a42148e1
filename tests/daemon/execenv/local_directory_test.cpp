/*
 * Checks how a task is tied to a directory on the daemon's own machine, in three stages. First a
 * project's resources are searched for the one meant for this daemon, then the path is checked
 * against protected places, and finally a per-path lock makes tasks take turns. The first stage
 * works on strings alone, the second uses a temporary home with real links and modes, and the lock
 * tests use threads that signal each other through promises instead of sleeping.
 */
#include "daemon/execenv/local_directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/context.h"
#include "daemon/execenv/local_dir_lock.h"
#include "daemon/execenv/tree.h"
#include "support/temp_home.h"

namespace tavix::execenv {
namespace {

using ::testing::HasSubstr;
using testing::Put;

// The type defaults to the one the search looks at; a table row passes another type to show that
// such a resource is skipped.
ProjectResourceForEnv Resource(const std::string& ref, const std::string& type = "local_directory") {
  return {"r", type, ref, ""};
}

TEST(LocalDirectoryAssignment, FindTable) {
  struct Case {
    std::string name;
    std::vector<ProjectResourceForEnv> resources;
    std::string wantPath;  // "" for none
    // An empty string means success; otherwise this is a part of the message, since "parse
    // resource_ref: " is followed by the parser's own words.
    std::string err;
  } cases[] = {
      {"another daemon's only", {Resource(R"({"local_path":"/srv/app","daemon_id":"other"})")}, "", ""},
      {"ours, normalised", {Resource(R"({"local_path":"  /srv/app/../app/ ","daemon_id":" me "})")}, "/srv/app", ""},
      {"other resource types ignored", {Resource("not json", "repo")}, "", ""},
      {"blank daemon id fails whoever it is for",
       {Resource(R"({"local_path":"/srv/app","daemon_id":"me"})"), Resource(R"({"local_path":"/x","daemon_id":" "})")},
       "", "local_directory: resource_ref missing daemon_id"},
      {"two for this daemon",
       {Resource(R"({"local_path":"/srv/app","daemon_id":"me"})"),
        Resource(R"({"local_path":" /srv/app ","daemon_id":"me"})")},
       "",
       "local_directory: project has multiple local_directory resources for this daemon (\"/srv/app\" and "
       "\"/srv/app\"); remove the extra in project settings"},
      {"relative path", {Resource(R"({"local_path":"srv/app","daemon_id":"me"})")}, "",
       "local_directory: local_path must be absolute, got \"srv/app\""},
      {"bad ref", {Resource(R"({"local_path":1,"daemon_id":"me"})")}, "", "local_directory: parse resource_ref: "},
  };
  // Several rows pin the order of the checks. A ref of another type is not parsed, so "not json"
  // does no harm there. A blank daemon_id fails the whole search even after a good match. Two
  // matches are an error even when both name "/srv/app", because they are counted and not
  // compared.
  for (const auto& c : cases) {
    auto got = findLocalDirectoryAssignment(c.resources, "me");
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_THAT(got.error().Message(), HasSubstr(c.err)) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    // There are two layers: the Result tells failure from success, and the optional inside it
    // tells a match from none. Padding and dots are gone from a match: "  /srv/app/../app/ " gives
    // "/srv/app".
    EXPECT_EQ(got->has_value() ? (*got)->AbsPath : "", c.wantPath) << c.name;
  }

  // The resource matches "me", so the empty result below comes from the leader flag alone.
  LocalDirectoryTaskFacts leader{.IsLeaderTask = true,
                                 .ProjectResources = {Resource(R"({"local_path":"/srv/app","daemon_id":"me"})")}};
  auto none = localDirectoryAssignmentForTask(leader, "me");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

class ValidateTest : public ::testing::Test {
 protected:
  testsupport::TempHome home;
};

TEST_F(ValidateTest, RefusedAndAllowedPaths) {
  std::string homeDir = home.Join("user");
  Put(homeDir + "/project/a.txt", "x");
  Put(homeDir + "/.ssh/keys/id", "secret");
  Put(homeDir + "/.config/gcloud/creds/c", "secret");
  Put(home.Join("file.txt"), "x");
  // The links lie in a harmless place and point to forbidden ones, so they are refused only if the
  // path is resolved before it is judged.
  ASSERT_EQ(::symlink("/usr", home.Join("to-usr").c_str()), 0);
  ASSERT_EQ(::symlink((homeDir + "/.ssh").c_str(), home.Join("to-ssh").c_str()), 0);

  // A root itself and a path below it give different messages: "/usr", reached through the link,
  // is a "protected system root", while "/usr/local/src" is "inside the system directory".
  // "/Users/Shared" must be refused by name even on a machine that lacks it, so that check has to
  // come before the one for existence.
  struct Case {
    std::string path;
    std::string err;  // "" when allowed
  } cases[] = {
      {homeDir + "/project", ""},
      {"/", "local_directory: path is a protected system root \"/\" (\"/\")"},
      {"/tmp", "local_directory: path is a protected system root \"/tmp\" (\"/tmp\")"},
      {"/Users/Shared", "protected system root \"/Users/Shared\""},
      {homeDir, "local_directory: path is the user's home directory (\"" + homeDir + "\")"},
      {"/usr/local/src", "local_directory: path is inside the system directory \"/usr\" (\"/usr/local/src\")"},
      {"/etc/ssl", "inside the system directory \"/etc\""},
      {"/lib64", "inside the system directory \"/lib64\""},
      {"/var/lib", "inside the system directory \"/var\""},
      {homeDir + "/.ssh/keys", "local_directory: path is inside the credential directory \"" + homeDir + "/.ssh\""},
      {homeDir + "/.config/gcloud/creds", "credential directory \"" + homeDir + "/.config/gcloud\""},
      {home.Join("to-usr"), "local_directory: path is a protected system root \"/usr\" (symlink target of \"" +
                                home.Join("to-usr") + "\" is \"/usr\")"},
      {home.Join("to-ssh"), "credential directory \"" + homeDir + "/.ssh\" (symlink target of"},
      {home.Join("missing"), "local_directory: path does not exist: \"" + home.Join("missing") + "\""},
      {home.Join("file.txt"), "local_directory: path is not a directory: "},
      {"relative", "local_directory: local_path must be absolute, got \"relative\""},
  };
  for (const auto& c : cases) {
    Error err = validateLocalPath(c.path, homeDir);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.path << ": " << err.Message();
    } else {
      EXPECT_THAT(err.Message(), HasSubstr(c.err)) << c.path;
    }
  }
}

TEST_F(ValidateTest, ADirectoryWithoutWritePermission) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  std::string dir = home.Join("readonly");
  Put(dir + "/f", "x");
  // Mode 0555 still allows listing and entering the directory, so writing is the one thing that
  // fails.
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  Error err = validateLocalPath(dir, home.Join("user"));
  EXPECT_THAT(err.Message(), HasSubstr("local_directory: write \"" + dir + "\": "));
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  EXPECT_FALSE(validateLocalPath(dir, home.Join("user")));
  // The one entry left is the file "f" put there at the start.
  EXPECT_EQ(testing::Tree(dir).size(), 1u) << "the probe file is gone";
}

TEST(LocalPathLocker, TheSecondTaskWaitsForTheFirst) {
  LocalPathLocker locker;
  auto first = locker.Acquire(Context::Background(), "/srv/app", "task-1");
  ASSERT_TRUE(first);
  EXPECT_EQ(locker.Holder("/srv/app"), "task-1");

  // The waiter's callback fulfils this promise once it finds the path taken, so the main thread
  // knows that task-2 is really waiting without any sleep.
  std::promise<std::string> toldHolder;
  std::atomic<bool> acquired{false};
  ReleaseFunc secondRelease;
  // The thread is declared after the variables it captures by reference, so it is joined before
  // they are destroyed.
  std::jthread second([&] {
    auto r = locker.Acquire(Context::Background(), "/srv/app", "task-2",
                            [&](const std::string& holder) { toldHolder.set_value(holder); });
    ASSERT_TRUE(r);
    // This plain variable is written here and read after join, which orders the two; acquired is
    // atomic because it is read while the thread still runs.
    secondRelease = *r;
    acquired = true;
  });
  EXPECT_EQ(toldHolder.get_future().get(), "task-1");
  EXPECT_FALSE(acquired.load());
  (*first)();
  second.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_EQ(locker.Holder("/srv/app"), "task-2");

  // A second call of the first release must not free the lock task-2 now holds.
  (*first)();
  EXPECT_EQ(locker.Holder("/srv/app"), "task-2");
  secondRelease();
  EXPECT_EQ(locker.Holder("/srv/app"), "");
  EXPECT_EQ(locker.Holder("/never/locked"), "");
}

TEST(LocalPathLocker, ACancelledWaiterLeavesNothingLocked) {
  LocalPathLocker locker;
  auto first = locker.Acquire(Context::Background(), "/srv/app", "task-1");
  ASSERT_TRUE(first);
  auto cancellable = WithCancel(Context::Background());
  Context ctx = cancellable.first;
  CancelFunc cancel = cancellable.second;
  std::promise<void> waiting;
  // The starting error is not ErrCanceled, so the check below passes only if the waiter really
  // stored its own result.
  Result<ReleaseFunc> second = Fail(NewError("not run"));
  std::jthread waiter([&] {
    second = locker.Acquire(ctx, "/srv/app", "task-2", [&](const std::string&) { waiting.set_value(); });
  });
  // Cancelling after the callback has run means that a wait in progress is broken off, not that a
  // finished context is passed in.
  waiting.get_future().wait();
  cancel();
  waiter.join();
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrCanceled));

  (*first)();
  // An empty holder shows that the release did not hand the path to the cancelled task-2.
  EXPECT_EQ(locker.Holder("/srv/app"), "");
  auto third = locker.Acquire(Context::Background(), "/srv/app", "task-3");
  ASSERT_TRUE(third) << "the abandoned wait did not keep the path";

  // Here the context is already cancelled before Acquire is called, and task-3 still holds the
  // path.
  auto [done, stop] = WithCancel(Context::Background());
  stop();
  auto refused = locker.Acquire(done, "/srv/app", "task-4");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrCanceled));
  // An empty path or task id is refused with an error. Holder answers "" for a free path, so an
  // empty id could not be told from no holder.
  EXPECT_EQ(locker.Acquire(Context::Background(), "", "t").error().Message(),
            "local_directory: realpath required for lock");
  EXPECT_EQ(locker.Acquire(Context::Background(), "/x", "").error().Message(),
            "local_directory: taskID required for lock");
}

}  // namespace
}  // namespace tavix::execenv
