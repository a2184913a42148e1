// The root's persistent flags (--config, --profile, --server-url, --workspace-id,
// --debug) are the program's global settings. A command may define a flag of the same
// name: that flag is its own (skill create --config is the skill's configuration, not
// the path of the CLI's configuration file), unless it is marked to stand for the
// global one (setup self-host --server-url names the server the setup connects to).
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "cmd/bootstrap.h"
#include "cmd/root.h"
#include "cmd/run_helper.h"
#include "cmdkit/command.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace tavix::cmd {
namespace {

using testsupport::Reply;

struct Shadow {
  std::string path;  // below the root, words joined by blanks
  std::string flag;
  bool standsForGlobal;
};

// Every command that defines a flag named like a global one.
const std::vector<Shadow>& shadows() {
  static const std::vector<Shadow> rows = {
      {"setup self-host", "server-url", true},
      {"skill create", "config", false},
      {"skill update", "config", false},
  };
  return rows;
}

void collect(cmdkit::Command& c, const std::set<std::string>& globals, const std::string& path,
             std::set<std::pair<std::string, std::string>>& out) {
  for (const auto& child : c.Commands()) {
    const std::string childPath = path.empty() ? child->Name() : path + " " + child->Name();
    for (const cmdkit::Flag* f : child->LocalFlags()) {
      if (globals.count(f->name)) out.insert({childPath, f->name});
    }
    collect(*child, globals, childPath, out);
  }
}

cmdkit::Command* find(cmdkit::Command& root, const std::string& path) {
  cmdkit::Command* c = &root;
  for (const std::string& word : Split(path, " ")) {
    c = c->FindChild(word);
    if (!c) return nullptr;
  }
  return c;
}

// What start-up reads as the global setting `flag` on the running command.
std::string globalSetting(cmdkit::Command& cmd, const std::string& flag) {
  if (flag == "config") return resolveConfigPath(cmd);
  if (flag == "profile") return resolveProfile(cmd);
  if (flag == "server-url") return tryResolveServerURL(cmd).value_or("");
  if (flag == "workspace-id") return resolveWorkspaceID(cmd);
  ADD_FAILURE() << "no reading of the global --" << flag << " in this test";
  return "";
}

TEST(GlobalFlags, TheTableNamesEveryCommandWithAFlagLikeAGlobalOne) {
  auto root = NewRootCmd();
  std::set<std::string> globals;
  for (const cmdkit::Flag* f : root->PersistentFlags().Flags()) globals.insert(f->name);
  ASSERT_TRUE(globals.count("config") && globals.count("server-url")) << "the root's global flags moved";
  std::set<std::pair<std::string, std::string>> found, listed;
  collect(*root, globals, "", found);
  for (const Shadow& s : shadows()) listed.insert({s.path, s.flag});
  EXPECT_EQ(found, listed) << "a command defines a flag named like a global one: add it to shadows() and decide "
                              "whether it stands for the global setting";
}

// Each such command run with its own flag: start-up reads the global setting from the
// root's flag (unset here, so from the environment) unless the flag stands for it.
TEST(GlobalFlags, StartUpReadsTheRootsFlagUnlessTheCommandsFlagStandsForIt) {
  for (const Shadow& s : shadows()) {
    SCOPED_TRACE(s.path + " --" + s.flag);
    auto root = NewRootCmd();
    cmdkit::Command* cmd = find(*root, s.path);
    ASSERT_TRUE(cmd);
    std::string seen = "<not run>";
    // The verb's own action holds the options record its flags are bound to: kept alive
    // beside the test's, which takes its place.
    cmdkit::Action verbAction = std::move(cmd->run);
    cmd->run = [&, verbAction](cmdkit::Command& c, const std::vector<std::string>&) -> Error {
      seen = globalSetting(c, s.flag);
      return {};
    };
    const std::string own = s.flag == "server-url" ? "http://own.example" : "{\"own\":true}";
    std::vector<std::string> args = Split(s.path, " ");
    if (s.path == "skill update") args.push_back("sk-1");
    args.insert(args.end(), {"--" + s.flag, own});
    testsupport::TempHome home;
    auto ran = testing::withCapturedStreams({"HOME=" + home.Path(), "TAVIX_SERVER_URL=http://env.example"}, home.Path(),
                                            "tavix", [&](cmdkit::Invocation& inv) {
                                              return root->Execute(inv, args) ? 1 : 0;
                                            });
    ASSERT_EQ(ran.code, 0) << ran.err;
    const std::string fromEnv = s.flag == "server-url" ? "http://env.example" : "";
    EXPECT_EQ(seen, s.standsForGlobal ? own : fromEnv);
  }
}

// The user's case end to end: the server and token come from the configuration file,
// and the skill's configuration reaches the request.
TEST(GlobalFlags, SkillCreateAndUpdateKeepTheirConfigAndFindTheConfiguredServer) {
  testsupport::TempHome home;
  testsupport::FakeServer server;
  server.On("POST", "/api/skills", Reply::JSON(201, {{"id", "sk-2"}, {"name", "n"}}));
  server.On("PUT", "/api/skills/sk-2", Reply::JSON(200, {{"id", "sk-2"}, {"name", "n"}}));
  ASSERT_FALSE(MkdirAll(home.Join(".tavix"), 0700));
  ASSERT_FALSE(WriteFileAtomic(home.Join(".tavix/config.json"),
                               Json{{"server_url", server.URL()}, {"token", "tavix_pat_user"}, {"workspace_id", "ws-1"}}
                                   .dump(),
                               0600));
  const std::vector<std::string> env = {"HOME=" + home.Path()};
  auto created = testing::runTavix({"tavix", "skill", "create", "--name", "n", "--config", R"({"k":1})"}, env,
                                   home.Path());
  ASSERT_EQ(created.code, 0) << created.err;
  EXPECT_EQ(server.RequestsTo("POST", "/api/skills").at(0).JSONBody()["config"], Json({{"k", 1}}));
  auto updated = testing::runTavix({"tavix", "skill", "update", "sk-2", "--config", R"({"k":2})"}, env, home.Path());
  ASSERT_EQ(updated.code, 0) << updated.err;
  EXPECT_EQ(server.RequestsTo("PUT", "/api/skills/sk-2").at(0).JSONBody()["config"], Json({{"k", 2}}));
  EXPECT_EQ(server.RequestsTo("PUT", "/api/skills/sk-2").at(0).Header("Authorization"), "Bearer tavix_pat_user");
}

}  // namespace
}  // namespace tavix::cmd
