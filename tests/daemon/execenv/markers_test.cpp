/*
 * Checks the small JSON files by which the daemon recognises directories as its own: one per task
 * in the work directory and one in the workspaces root. Each must be created when absent, while a
 * file that looks foreign must be refused and not overwritten. The tests put files, directories or
 * links at the marker path and compare both the error text and the bytes left behind. The writer
 * test also goes through the sidecar manifest, whose cleanup restores what a marker replaced.
 */
#include "daemon/execenv/markers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/fs.h"
#include "daemon/execenv/sidecar.h"
#include "daemon/execenv/task_context.h"
#include "daemon/execenv/tree.h"
#include "support/temp_home.h"

namespace tavix::execenv {
namespace {

using ::testing::HasSubstr;
using testing::Put;
using testing::Text;

class MarkersTest : public ::testing::Test {
 protected:
  // home must stay first, because the initialisers below use it and members are initialised in
  // order of declaration.
  testsupport::TempHome home;
  std::string work = home.Join("work");
  std::string marker = home.Join("work/.tavix/agent-task.json");
};

TEST_F(MarkersTest, AgentTaskMarkerCases) {
  const std::string ours = R"({"managed_by":"tavix-daemon","workspace_id":"w","task_id":"t","agent_id":"a","issue_id":"i"})";
  // Preflight and reading answer different questions, so a row may pass one and fail the other. A
  // marker of ours without a task id may be replaced but is not accepted as a marker; a valid one
  // behind a linked .tavix is accepted by the reader but refused by preflight.
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string preflight;  // "" = passes; else a substring of the error
    bool reads;             // ReadAgentTaskMarker accepts it
  } cases[] = {
      {"absent", [] {}, "", false},
      {"ours", [&] { Put(marker, ours); }, "", true},
      {"ours without task id", [&] { Put(marker, R"({"managed_by":"tavix-daemon","workspace_id":"w"})"); }, "",
       false},
      {"leading blank in managed_by", [&] { Put(marker, R"({"managed_by":" tavix-daemon","task_id":"t"})"); },
       "foreign or malformed agent task marker at " + marker, false},
      {"not JSON", [&] { Put(marker, "hello"); }, "foreign or malformed agent task marker at", false},
      {"wrongly typed field", [&] { Put(marker, R"({"managed_by":"tavix-daemon","task_id":7})"); },
       "foreign or malformed", false},
      {"a directory", [&] { ASSERT_FALSE(MkdirAll(marker, 0755)); },
       "existing agent task marker is not a regular file: " + marker, false},
      {".tavix is a link to a directory",
       [&] {
         Put(home.Join("real/agent-task.json"), ours);
         ASSERT_FALSE(MkdirAll(work, 0755));
         ASSERT_EQ(::symlink(home.Join("real").c_str(), (work + "/.tavix").c_str()), 0);
       },
       "agent task marker directory is not a directory: " + work + "/.tavix", true},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // remove_all deletes the link and not what it points to, so "real" needs its own removal. The
    // error_code form keeps a failed removal from throwing.
    std::filesystem::remove_all(home.Join("work"), ec);
    std::filesystem::remove_all(home.Join("real"), ec);
    c.setup();
    Error err = preflightAgentTaskMarker(work);
    if (c.preflight.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      EXPECT_THAT(err.Message(), HasSubstr(c.preflight)) << c.name;
    }
    auto [m, ok] = ReadAgentTaskMarker(work);
    EXPECT_EQ(ok, c.reads) << c.name;
    // The ids passed are those in the "ours" text, so a match is expected exactly where the marker
    // can be read.
    EXPECT_EQ(AgentTaskMarkerMatches(work, "w", "i", "a"), c.reads) << c.name;
  }
}

TEST_F(MarkersTest, MatchingNeedsEveryIDAndComparesExactly) {
  Put(marker, R"({"managed_by":"tavix-daemon","workspace_id":"w","task_id":"t","agent_id":"a"})");
  EXPECT_FALSE(AgentTaskMarkerMatches(work, "w", "", "a")) << "an empty issue id never matches";
  Put(marker, R"({"managed_by":"tavix-daemon","workspace_id":"w","task_id":"t","agent_id":"a","issue_id":"i"})");
  EXPECT_TRUE(AgentTaskMarkerMatches(work, "w", "i", "a"));
  // "W" against "w" shows that letter case counts.
  EXPECT_FALSE(AgentTaskMarkerMatches(work, "W", "i", "a"));
  EXPECT_FALSE(AgentTaskMarkerMatches(work, "w", "i", "b"));
}

TEST_F(MarkersTest, WriterRecordsANewMarkerAndReplacesAnOldOneOfOurs) {
  TaskContextForEnv task;
  task.WorkspaceID = "w";
  task.TaskID = "new-task";
  task.IssueID = "i";
  task.AgentID = "a";
  sidecarManifest m = newSidecarManifest(home.Join("root"));
  ASSERT_FALSE(writeAgentTaskMarker(work, &m, task));
  EXPECT_EQ(Text(marker), "{\n  \"managed_by\": \"tavix-daemon\",\n  \"workspace_id\": \"w\",\n  \"task_id\": "
                          "\"new-task\",\n  \"agent_id\": \"a\",\n  \"issue_id\": \"i\"\n}");
  // The marker path is recorded in the manifest, which is what lets a later cleanup know about it.
  EXPECT_EQ(m.Files, std::vector<std::string>{marker});

  // An earlier task's marker is never adopted: the new task's ids are written.
  std::string old = R"({"managed_by":"tavix-daemon","task_id":"old-task"})";
  Put(marker, old);
  sidecarManifest m2 = newSidecarManifest(home.Join("root"));
  ASSERT_FALSE(writeAgentTaskMarker(work, &m2, task));
  EXPECT_EQ(ReadAgentTaskMarker(work).first.TaskID, "new-task");
  // The manifest has to be saved under the root first, since CleanupSidecars gets nothing but that
  // root to work from.
  ASSERT_FALSE(writeSidecarManifest(home.Join("root"), &m2));
  ASSERT_FALSE(CleanupSidecars(home.Join("root")));
  // Cleanup brings back the replaced marker byte for byte instead of deleting the path.
  EXPECT_EQ(Text(marker), old);
}

TEST_F(MarkersTest, WorkspacesRootMarker) {
  std::string root = home.Join("ws");
  std::string path = root + "/.tavix/daemon_task_context.json";
  ASSERT_FALSE(EnsureWorkspacesRootMarker(root));
  EXPECT_EQ(Text(path), "{\n  \"managed_by\": \"tavix-daemon-task\"\n}");
  // A second call finds the marker in place and must succeed, so callers may repeat it.
  ASSERT_FALSE(EnsureWorkspacesRootMarker(root)) << "in place already";

  Put(path, "plain text");
  ASSERT_FALSE(EnsureWorkspacesRootMarker(root));
  EXPECT_EQ(Text(path), "{\n  \"managed_by\": \"tavix-daemon-task\"\n}");

  Put(path, "{}");
  // Text that is not JSON was replaced above, but "{}" parses and lacks the expected managed_by,
  // so it counts as another program's file and stays untouched.
  EXPECT_EQ(EnsureWorkspacesRootMarker(root).Message(),
            "foreign file at workspaces root marker path " + path + "; refusing to overwrite");
  EXPECT_EQ(Text(path), "{}");

  // Read through a link to the daemon's own marker elsewhere.
  std::string other = home.Join("other");
  ASSERT_FALSE(EnsureWorkspacesRootMarker(other));
  std::string linked = home.Join("linked");
  ASSERT_FALSE(MkdirAll(linked, 0755));
  // Unlike the per-task preflight, this check accepts a linked .tavix directory.
  ASSERT_EQ(::symlink((other + "/.tavix").c_str(), (linked + "/.tavix").c_str()), 0);
  EXPECT_FALSE(EnsureWorkspacesRootMarker(linked));

  // Blanks alone count as no root at all.
  EXPECT_EQ(EnsureWorkspacesRootMarker("  ").Message(), "execenv: workspaces root is required");
  for (const auto& entry : std::filesystem::directory_iterator(root + "/.tavix")) {
    EXPECT_EQ(entry.path().filename(), "daemon_task_context.json") << "no temporary file is left";
  }
}

}  // namespace
}  // namespace tavix::execenv
