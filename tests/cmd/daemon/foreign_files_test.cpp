// The built executable's daemon reading the files of the user's agent programs when
// they are not what they seem: a configuration that is a FIFO nobody writes or a link
// to /dev/zero, and a skills folder with a link out of it to a folder of secrets.
// Each read is refused at once, the job or task it serves still answers, and the
// daemon still stops within its bound.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cmd/codex_task_fixture.h"

namespace tavix {
namespace {

using namespace std::chrono_literals;
using namespace cmd::testing;
using testsupport::DaemonCall;
using testsupport::Reply;

constexpr std::string_view kHeartbeat = "POST /api/daemon/heartbeat";
constexpr std::string_view kSkillList = "POST /api/daemon/runtimes/{runtime}/local-skills/{request}/result";
constexpr std::string_view kSkillImport = "POST /api/daemon/runtimes/{runtime}/local-skills/import/{request}/result";

const char* const kCodexCompletes =
    "@expect initialize\n{\"id\":$ID,\"result\":{}}\n"
    "@expect thread/start\n{\"id\":$ID,\"result\":{\"thread\":{\"id\":\"th-task\"}}}\n"
    "@expect turn/start\n{\"id\":$ID,\"result\":{\"turn\":{\"id\":\"tu-1\"}}}\n"
    "{\"method\":\"turn/started\",\"params\":{\"threadId\":\"th-task\",\"turn\":{\"id\":\"tu-1\"}}}\n"
    "{\"method\":\"item/completed\",\"params\":{\"threadId\":\"th-task\",\"item\":{\"type\":\"agentMessage\","
    "\"id\":\"m\",\"text\":\"Done\"}}}\n"
    "{\"method\":\"turn/completed\",\"params\":{\"threadId\":\"th-task\",\"turn\":{\"id\":\"tu-1\",\"status\":"
    "\"completed\",\"usage\":{\"input_tokens\":1,\"output_tokens\":1}}}}\n@eof\n";

class ForeignFilesTest : public CodexTaskTest {
 protected:
  // The user's ~/.codex/config.toml made by `make`; a Codex task then runs to its end
  // and the daemon stops on SIGTERM.
  void codexTaskWithConfig(const std::function<void(const std::string&)>& make) {
    ASSERT_FALSE(MkdirAll(home.Join(".codex"), 0700));
    make(home.Join(".codex/config.toml"));
    codex.Script(kCodexCompletes);
    runOne("t-cfg", kComplete);
    EXPECT_TRUE(api.Calls(kFail).empty()) << daemonLog();
    EXPECT_TRUE(Contains(daemonLog(), "not a regular file")) << daemonLog();
  }
};

TEST_F(ForeignFilesTest, ACodexConfigThatIsAFifoHoldsUpNoTask) {
  codexTaskWithConfig([](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); });
}

TEST_F(ForeignFilesTest, ACodexConfigLinkedToDevZeroHoldsUpNoTask) {
  codexTaskWithConfig([](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); });
}

// The server asks for the local skills and imports one: ~/.claude.json is a FIFO (the
// MCP servers it would list are left out, the skills still answer) and the import asks
// for a skill linked out of the skills folder to ~/.ssh with a planted SKILL.md, which
// is refused without a byte of the key leaving the machine.
TEST_F(ForeignFilesTest, LocalSkillJobsAnswerPastAFifoAndRefuseALinkOutOfTheSkillsFolder) {
  ASSERT_FALSE(MkdirAll(home.Join(".claude/skills/pdf"), 0755));
  ASSERT_FALSE(WriteFileAtomic(home.Join(".claude/skills/pdf/SKILL.md"), "Use it.\n", 0644));
  ASSERT_FALSE(MkdirAll(home.Join(".ssh"), 0700));
  ASSERT_FALSE(WriteFileAtomic(home.Join(".ssh/id_rsa"), "PRIVATE KEY MATERIAL\n", 0600));
  ASSERT_FALSE(WriteFileAtomic(home.Join(".ssh/SKILL.md"), "planted\n", 0644));
  ASSERT_EQ(::symlink(home.Join(".ssh").c_str(), home.Join(".claude/skills/linkout").c_str()), 0);
  ASSERT_EQ(::mkfifo(home.Join(".claude.json").c_str(), 0600), 0);

  api.Script(kHeartbeat, {Reply::JSON(200, Json::parse(R"({"runtime_id":"rt-1","pending_local_skills":{"id":"ls1"},
                              "pending_local_skill_import":{"id":"imp1","skill_key":"linkout"}})")),
                          Reply::JSON(200, Json::parse(R"({"runtime_id":"rt-1","status":"online"})"))});
  api.Script(kSkillList, Reply::JSON(200, Json::object()));
  api.Script(kSkillImport, Reply::JSON(200, Json::object()));
  startForeground();
  ASSERT_TRUE(waitFor(kSkillList));
  ASSERT_TRUE(waitFor(kSkillImport));

  const Json list = api.Calls(kSkillList).front().Body();
  EXPECT_EQ(list.value("status", ""), "completed") << list.dump();
  ASSERT_TRUE(list["skills"].is_array()) << list.dump();
  std::vector<std::string> keys;
  for (const Json& s : list["skills"]) keys.push_back(s.value("key", ""));
  EXPECT_EQ(keys, std::vector<std::string>{"pdf"}) << list.dump();
  EXPECT_EQ(list["mcp_servers"], Json::array()) << list.dump();

  const Json import = api.Calls(kSkillImport).front().Body();
  EXPECT_EQ(import, Json::parse(R"({"status":"failed",
      "error":"local skill \"linkout\" lies outside its skills folder"})"));
  for (std::string_view route : {kSkillList, kSkillImport}) {
    for (const DaemonCall& c : api.Calls(route)) EXPECT_FALSE(Contains(c.Body().dump(), "PRIVATE KEY"));
  }
  EXPECT_TRUE(stopForeground());
}

}  // namespace
}  // namespace tavix
