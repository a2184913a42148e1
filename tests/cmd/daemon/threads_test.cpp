// Every thread of a running daemon carries a name of its own, so that ps, top and a
// debugger tell them apart: none is left with the executable's name.
#include <dirent.h>

#include <set>

#include "cmd/daemon_task_fixture.h"
#include "test_paths.h"

namespace tavix::cmd::testing {
namespace {

// The names of the threads of `pid` now; a thread that ends while it is read is left out.
std::vector<std::string> threadNames(pid_t pid) {
  std::vector<std::string> names;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return names;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    if (auto comm = ReadFile(tasks + "/" + e->d_name + "/comm")) names.push_back(TrimSpace(*comm));
  }
  ::closedir(dir);
  return names;
}

class DaemonThreadsTest : public DaemonTaskBinaryTest {};

TEST_F(DaemonThreadsTest, EveryThreadOfARunningDaemonIsNamed) {
  // Several runtimes, so the per-runtime loops run beside the daemon's own.
  Json runtimes = Json::array();
  for (int i = 1; i <= 4; ++i) {
    runtimes.push_back(
        {{"id", "rt-" + std::to_string(i)}, {"name", "Claude"}, {"provider", "claude"}, {"status", "online"}});
  }
  api.Script(kRegister, Reply::JSON(200, {{"runtimes", runtimes}, {"repos", Json::array()}, {"repos_version", "v1"}}));
  startForeground();
  ASSERT_TRUE(foreground);
  // Each runtime's heartbeat and a claim have gone out: the loops are up.
  ASSERT_TRUE(waitFor("POST /api/daemon/heartbeat", 4));
  ASSERT_TRUE(waitFor(kClaim));

  const std::vector<std::string> names = threadNames(foreground->Pid());
  ASSERT_GT(names.size(), 4u) << "the daemon's threads could not be read";
  const std::string exe = PathBase(TAVIX_BINARY).substr(0, 15);
  std::set<std::string> distinct;
  // ThreadSanitizer runs a background thread of its own in the process, which keeps
  // the executable's name.
#if defined(__SANITIZE_THREAD__)
  std::size_t unnamedAllowed = 1;
#else
  std::size_t unnamedAllowed = 0;
#endif
  for (const std::string& name : names) {
    EXPECT_FALSE(name.empty());
    if (name == exe && unnamedAllowed > 0) {
      --unnamedAllowed;
      continue;
    }
    EXPECT_NE(name, exe) << "a thread kept the executable's name";
    distinct.insert(name);
  }
  EXPECT_TRUE(distinct.count("tavix-daemon")) << "the main thread is unnamed";
  EXPECT_GT(distinct.size(), 3u) << "the threads share a few names";
  EXPECT_TRUE(stopForeground());
}

}  // namespace
}  // namespace tavix::cmd::testing
