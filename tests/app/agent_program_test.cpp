// Local runs and discussions of a program no provider drives, through the built executable.
#include <gtest/gtest.h>

#include "base/json.h"
#include "binary_run.h"
#include "support/fake_server.h"
#include "support/temp_home.h"
#include "test_paths.h"

namespace tavix {
namespace {

using testapp::runBinary;

class AgentProgramTest : public ::testing::Test {
 protected:
  testsupport::TempHome home;
  std::vector<std::string> env() const { return {"PATH=/usr/bin:/bin", "HOME=" + home.Path()}; }
};

// A program no provider drives is refused in the user's language, naming it and the
// programs that are supported, before anything is sent.
TEST_F(AgentProgramTest, UnsupportedAgentProgramsAreRefusedInTheUsersLanguage) {
  testsupport::FakeServer server;
  struct Case {
    std::vector<std::string> args;
    std::string locale;
    std::string start;
  };
  const std::string english = "The agent program \"vim\" is not supported yet. Supported programs: codex, claude";
  const std::string chinese = "当前 Agent（vim）尚未支持，敬请期待。目前支持：codex、claude";
  const std::vector<Case> cases = {
      {{"run", "TAV-12", "--", "vim", "notes.txt"}, "LANG=C.UTF-8", english},
      {{"run", "TAV-12", "--", "/usr/bin/vim"}, "LC_ALL=", english},
      {{"run", "TAV-12", "--", "vim"}, "LANG=zh_CN.UTF-8", chinese},
      {{"discuss", "--", "vim"}, "LANG=en_US.UTF-8", english},
      {{"discuss", "--", "vim"}, "LC_ALL=zh_TW.UTF-8", chinese},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.locale);
    std::vector<std::string> e = env();
    e.insert(e.end(), {c.locale, "TAVIX_SERVER_URL=" + server.URL(), "TAVIX_WORKSPACE_ID=ws-1",
                       "TAVIX_TOKEN=tavix_pat_user"});
    auto r = runBinary(TAVIX_BINARY, c.args, e, home.Path());
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.err.rfind(c.start, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("cursor"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(server.RequestsTo("POST", "/api/local-runs").empty());
}

}  // namespace
}  // namespace tavix
