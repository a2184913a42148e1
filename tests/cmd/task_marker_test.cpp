/*
 * Exercises the rules by which a command learns that it runs inside an agent task or under the
 * daemon. The content validators are tried alone on JSON strings, then passed to the search that
 * walks up from a directory, and last come the two context predicates, which take an environment
 * and a directory. The tests build their markers on disk under a temporary home, with the search
 * starting several levels down so that a marker can sit beside or above it.
 */
#include "cmd/task_marker.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace tavix::cmd {
namespace {

namespace fs = std::filesystem;

class TaskMarkerTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root / "ws/task/work/sub"); }
  void write(const fs::path& p, const std::string& text) {
    // An ofstream does not create missing directories; without this the write would fail silently
    // and the search would see no marker.
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  testsupport::TempHome home;
  // Declared after `home`: members are initialised in declaration order, and this one calls
  // `home.Path()`.
  fs::path root = home.Path();
};

TEST_F(TaskMarkerTest, AgentTaskMarkerContent) {
  struct Case {
    std::string content;
    bool ok;
  };
  // Spaces around the manager's name and the case of keys are tolerated, and either `task_id` or
  // `agent_id` is enough. A blank or non-string id does not count.
  const std::vector<Case> cases = {
      {R"({"managed_by":" tavix-daemon ","task_id":"t1"})", true},
      {R"({"managed_by":"tavix-daemon","agent_id":"a"})", true},
      {R"({"MANAGED_BY":"tavix-daemon","Task_ID":"t"})", true},
      {R"({"managed_by":"tavix-daemon","task_id":"  "})", false},
      {R"({"managed_by":"someone","task_id":"t"})", false},
      {R"({"managed_by":"tavix-daemon","task_id":7})", false},
      {R"(["tavix-daemon"])", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validAgentTaskMarker(c.content), c.ok) << c.content;
  EXPECT_TRUE(validDaemonTaskContextMarker(R"({"managed_by":"tavix-daemon-task"})"));
  // This marker's name is matched exactly: the leading space that the agent marker tolerates is
  // refused here.
  EXPECT_FALSE(validDaemonTaskContextMarker(R"({"managed_by":" tavix-daemon-task"})"));
}

TEST_F(TaskMarkerTest, NearestMarkerWinsAndUntrustworthyOnesCount) {
  const std::string work = (root / "ws/task/work/sub").string();
  auto find = [&] { return findTaskMarkerFromCWD(work, kAgentTaskMarker, validAgentTaskMarker); };
  EXPECT_EQ(find().State, taskMarkerAbsent);
  EXPECT_EQ(find().Path, "");

  write(root / "ws/task/work/.tavix/agent-task.json", R"({"managed_by":"tavix-daemon","task_id":"t"})");
  EXPECT_EQ(find().State, taskMarkerOwned);
  EXPECT_EQ(find().Path, (root / "ws/task/work/.tavix/agent-task.json").string());

  // A nearer marker with foreign content hides the good one above it.
  write(root / "ws/task/work/sub/.tavix/agent-task.json", R"({"managed_by":"me"})");
  EXPECT_EQ(find().State, taskMarkerUnsafe);
  fs::remove_all(root / "ws/task/work/sub/.tavix");

  // A ".tavix" that is a link to a directory with a valid marker is not trusted, but counts.
  fs::create_directory_symlink(root / "ws/task/work/.tavix", root / "ws/task/work/sub/.tavix");
  EXPECT_EQ(find().State, taskMarkerUnsafe);
  // `fs::remove` deletes the link itself, not the directory it points to, which frees the name for
  // a real directory.
  fs::remove(root / "ws/task/work/sub/.tavix");

  // A directory where the marker file should be.
  fs::create_directories(root / "ws/task/work/sub/.tavix/agent-task.json");
  EXPECT_EQ(find().State, taskMarkerUnsafe);
}

TEST_F(TaskMarkerTest, ContextsFromVariablesAndMarkers) {
  const std::string work = (root / "ws/task/work").string();
  Env none = Env::FromList({});
  EXPECT_FALSE(inAgentExecutionContext(none, work));
  EXPECT_FALSE(inDaemonManagedExecutionContext(none, work));
  // A value of one space still counts as set.
  EXPECT_TRUE(inAgentExecutionContext(Env::FromList({"TAVIX_AGENT_ID= "}), work));
  EXPECT_TRUE(inAgentExecutionContext(Env::FromList({"TAVIX_TASK_ID=t"}), work));
  // The port alone tells of a daemon, not of an agent.
  EXPECT_FALSE(inAgentExecutionContext(Env::FromList({"TAVIX_DAEMON_PORT=19514"}), work));
  EXPECT_TRUE(inDaemonManagedExecutionContext(Env::FromList({"TAVIX_DAEMON_PORT=19514"}), work));

  write(root / "ws/.tavix/daemon_task_context.json", R"({"managed_by":"tavix-daemon-task"})");
  EXPECT_FALSE(inAgentExecutionContext(none, work));
  EXPECT_TRUE(inDaemonManagedExecutionContext(none, work));
  // The search only goes up: `root` lies above `ws`, so the marker below it is not found.
  EXPECT_FALSE(inDaemonManagedExecutionContext(none, root.string()));
}

}  // namespace
}  // namespace tavix::cmd
