// The built executable's daemon against servers and settings that try its limits: a
// server without the GC checks' routes, a workspaces root pointed at a user's own
// folders, custom agent arguments that would undo an approval policy, and a server
// that floods wake-up frames.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/execenv/markers.h"
#include "cmd/daemon_task_fixture.h"
#include "support/fake_ws.h"

namespace tavix {
namespace {

using namespace std::chrono_literals;
using namespace cmd::testing;
using testsupport::Reply;

void put(const std::string& path, std::string_view text = "x") {
  ASSERT_FALSE(MkdirAll(PathDir(path), 0755));
  ASSERT_FALSE(WriteFileAtomic(path, text, 0644));
}

// The modification time of a directory (and of nothing below it), `age` ago.
void age(const std::string& path, Duration ago) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        (std::chrono::system_clock::now() - ago).time_since_epoch())
                        .count();
  struct timespec ts[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Waits (real time, bounded) for `done`; the bound is for a hang, not a speed.
bool eventually(const std::function<bool()>& done, Duration bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// The first pass (30 s after the start) against a server that has no chat GC-check
// route, over a workspaces root that holds the user's own folders as well: the chat
// task directory with its work in progress stays, the user's folders stay with their
// parents, and only the daemon's own orphan (the pass's last directory) goes.
TEST_F(DaemonTaskBinaryTest, TheFirstGCPassKeepsWhatItCannotTellAndWhatTheDaemonDidNotMake) {
  const std::string root = home.Join("folder");
  extraEnv.push_back("TAVIX_WORKSPACES_ROOT=" + root);
  api.Script("GET /api/daemon/chat-sessions/{session}/gc-check", Reply::Text(404, "404 page not found\n"));

  const std::string chat = JoinPath(root, "ws-1", "t-chat");
  put(chat + "/workdir/notes.md", "half-way through");
  ASSERT_FALSE(execenv::WriteTaskRootMarker(chat, "ws-1", "t-chat"));
  put(chat + "/.gc_meta.json", R"({"kind":"chat","chat_session_id":"cs-1","workspace_id":"ws-1"})");

  const Duration fiveDays = 5 * 24h;
  put(JoinPath(root, "Documents/taxes-2025/return.pdf"), "numbers");
  put(JoinPath(root, "my_project/src/main.c"), "int main;");
  for (const char* d : {"Documents/taxes-2025", "Documents", "my_project/src", "my_project"}) age(JoinPath(root, d), fiveDays);

  const std::string orphan = JoinPath(root, "zz-last", "t-orphan");
  put(orphan + "/logs/run.log");
  ASSERT_FALSE(execenv::WriteTaskRootMarker(orphan, "zz-last", "t-orphan"));
  age(orphan, fiveDays);

  startForeground();
  // Workspaces go in name order: once the last one's orphan is gone, the pass has
  // decided about everything before it.
  ASSERT_TRUE(eventually([&] { return !PathExists(orphan); }, 30s + 2 * kStep)) << daemonLog();
  EXPECT_FALSE(api.Calls("GET /api/daemon/chat-sessions/{session}/gc-check").empty());

  EXPECT_TRUE(PathExists(chat + "/workdir/notes.md")) << daemonLog();
  EXPECT_TRUE(PathExists(JoinPath(root, "Documents/taxes-2025/return.pdf"))) << daemonLog();
  EXPECT_TRUE(PathExists(JoinPath(root, "my_project/src/main.c"))) << daemonLog();
  std::optional<ExitStatus> st = stopForeground();
  ASSERT_TRUE(st);
}

// An agent under the "deny" policy whose custom arguments would pre-approve every
// tool, open the whole disk and resume a file as a session: none of them reaches the
// program; a model that reads as a flag fails its task before any program starts.
TEST_F(DaemonTaskBinaryTest, CustomArgumentsCannotUndoTheApprovalPolicy) {
  claude.Script("@read\n" + initLine("sess-d") + "\n" + successLine("sess-d", "Denied as asked") + "\n@eof\n");
  Json task = taskFor("t-deny");
  task["agent"]["runtime_config"] = Json{{"approval_policy", "deny"}};
  task["agent"]["custom_args"] = Json::array({"--allowedTools", "Bash(*)", "--add-dir", "/", "--resume",
                                              "../../etc/passwd", "--dangerously-skip-permissions", "--debug"});
  Json flag = taskFor("t-flag-model");
  flag["agent"]["model"] = "--dangerously-skip-permissions";
  api.QueueTasks({task, flag});
  startForeground();
  ASSERT_TRUE(waitFor(kComplete));
  ASSERT_TRUE(waitFor(kFail));
  agentPID();

  const std::vector<std::string> args = claude.Args();
  for (const char* dropped : {"--allowedTools", "Bash(*)", "--add-dir", "/", "--resume", "../../etc/passwd",
                              "--dangerously-skip-permissions"}) {
    EXPECT_EQ(std::count(args.begin(), args.end(), dropped), 0) << dropped << " in " << ::testing::PrintToString(args);
  }
  EXPECT_EQ(std::count(args.begin(), args.end(), "--debug"), 1) << ::testing::PrintToString(args);
  EXPECT_NE(daemonLog().find("custom_args: blocked protocol-critical flag, skipping"), std::string::npos);

  const testsupport::DaemonCall failed = onlyCall(kFail, "t-flag-model");
  EXPECT_NE(failed.Body().value("error", "").find("a model name cannot begin with \"-\""), std::string::npos)
      << failed.Body().dump();
  std::optional<ExitStatus> st = stopForeground();
  ASSERT_TRUE(st);
}

// A server that floods wake-up frames is answered with a claim per gap, not per
// frame, and still with a claim after its last frame; the poll interval is an hour,
// so every claim here was woken by a frame.
TEST_F(DaemonTaskBinaryTest, AFloodOfWakeUpFramesIsAnsweredWithFewClaims) {
  testsupport::FakeWSEndpoint ws;
  ws.Install(api.Server());
  ws.AckHeartbeats({});
  startForeground({"--poll-interval", "1h", "--heartbeat-interval", "1s"});
  ASSERT_TRUE(ws.WaitForConnections(1, kStep)) << daemonLog();
  ASSERT_TRUE(waitFor(kClaim));

  constexpr std::size_t kFrames = 20000;
  for (std::size_t i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(ws.Push(R"({"type":"daemon:task_available","payload":{"runtime_id":"rt-1"}})"));
  }
  const std::size_t atFloodEnd = api.Calls(kClaim).size();
  EXPECT_TRUE(waitFor(kClaim, atFloodEnd + 1)) << "no claim after the flood";
  const std::size_t claims = api.Calls(kClaim).size();
  EXPECT_LT(claims * 20, kFrames) << claims << " claims for " << kFrames << " frames";
  std::optional<ExitStatus> st = stopForeground();
  ASSERT_TRUE(st);
}

}  // namespace
}  // namespace tavix
