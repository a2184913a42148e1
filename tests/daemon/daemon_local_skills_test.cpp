// A running daemon answers the local-skill jobs of a heartbeat acknowledgement from
// the agent program's own folders in its HOME: the list (with the MCP servers) and
// one import.
#include <gtest/gtest.h>

#include "daemon_fixture.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;

class DaemonLocalSkills : public DaemonFixture {
 protected:
  // The parent folders are made first because a skill file lies several levels below the home.
  // Both calls return an error that tests true on failure, so ASSERT_FALSE means success.
  void Write(const std::string& rel, const std::string& content) {
    const std::string path = home.Join(rel);
    ASSERT_FALSE(MkdirAll(PathDir(path), 0755));
    ASSERT_FALSE(WriteFileAtomic(path, content, 0644));
  }
  // Real time, bounded: the daemon's loops run on their own threads.
  static bool Eventually(const std::function<bool()>& done) {
    // 500 tries with a 10 ms pause give at least 5 s; the last look after the loop catches a
    // condition met during the final pause.
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }
};

TEST_F(DaemonLocalSkills, AHeartbeatAckGetsTheRuntimesSkillsAndOneImport) {
  constexpr std::string_view kList = "POST /api/daemon/runtimes/{runtime}/local-skills/{request}/result";
  constexpr std::string_view kImport = "POST /api/daemon/runtimes/{runtime}/local-skills/import/{request}/result";
  Write(".claude/skills/pdf/SKILL.md", "---\nname: PDF tools\ndescription: Reads PDFs\n---\nUse it.\n");
  Write(".claude/skills/pdf/scripts/run.sh", "echo run\n");
  Write(".agents/skills/shared/SKILL.md", "Shared.\n");
  Write(".claude/commands/git/commit.md", "Commit.\n");
  Write(".claude.json", R"({"mcpServers":{"files":{"command":"mcp-files"}}})");

  ScriptOneWorkspace();
  // The first acknowledgement carries both jobs and the second carries none, so a later heartbeat
  // does not hand them out again.
  api.Script("POST /api/daemon/heartbeat",
             {testsupport::Reply::JSON(200, Json::parse(R"({"runtime_id":"r1","pending_local_skills":{"id":"ls1"},
                "pending_local_skill_import":{"id":"imp1","skill_key":"pdf"}})")),
              testsupport::Reply::JSON(200, Json::parse(R"({"runtime_id":"r1","status":"online"})"))});
  api.Script(kList, testsupport::Reply::JSON(200, Json::object()));
  api.Script(kImport, testsupport::Reply::JSON(200, Json::object()));
  Config cfg = BaseConfig();
  cfg.HeartbeatInterval = 1h;
  cfg.PollInterval = 1h;
  Make(std::move(cfg));
  StartRun();
  WaitForPort();
  ASSERT_TRUE(Eventually([&] {
    // The sleepers are counted before the clock moves, so the wait afterwards lets as many threads
    // park again before the next step. Its result is dropped because the heartbeat check decides,
    // not the number of sleepers.
    const std::size_t parked = clock->Sleepers();
    clock->Advance(1min);
    (void)clock->WaitForSleepers(parked, 1s);
    return !api.Calls("POST /api/daemon/heartbeat").empty();
  }));

  ASSERT_TRUE(api.WaitForCalls(kList, 1));
  const testsupport::DaemonCall list = api.Calls(kList).front();
  EXPECT_EQ(list.Param("runtime"), "r1");
  EXPECT_EQ(list.Param("request"), "ls1");
  // A command file is keyed by its path and named after the file: git/commit.md gives "commit".
  // The pdf skill takes its name from the front matter and counts two files, SKILL.md and
  // scripts/run.sh. The shared skill has no front matter, so its folder names it, and .agents
  // makes its root "universal".
  EXPECT_EQ(list.Body(), Json::parse(R"({"status":"completed","supported":true,"mcp_supported":true,
    "skills":[
      {"key":"commands/git/commit.md","name":"commit","source_path":"~/.claude/commands/git/commit.md",
       "provider":"claude","file_count":1},
      {"key":"pdf","name":"PDF tools","description":"Reads PDFs","source_path":"~/.claude/skills/pdf",
       "provider":"claude","root":"provider","file_count":2},
      {"key":"shared","name":"shared","source_path":"~/.agents/skills/shared","provider":"claude",
       "root":"universal","file_count":1}],
    "mcp_servers":[{"name":"files","transport":"stdio","source":"User config","enabled":true}]})"));

  ASSERT_TRUE(api.WaitForCalls(kImport, 1));
  const testsupport::DaemonCall import = api.Calls(kImport).front();
  EXPECT_EQ(import.Param("request"), "imp1");
  // The content is the whole SKILL.md, front matter included. The files array therefore holds only
  // the script, with its path relative to the skill's folder.
  EXPECT_EQ(import.Body(), Json::parse(R"({"status":"completed","skill":{"name":"PDF tools",
    "description":"Reads PDFs","content":"---\nname: PDF tools\ndescription: Reads PDFs\n---\nUse it.\n",
    "source_path":"~/.claude/skills/pdf","provider":"claude",
    "files":[{"path":"scripts/run.sh","content":"echo run\n"}]}})"));
}

}  // namespace
}  // namespace tavix::daemon
