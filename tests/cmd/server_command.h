// A fixture for tests that type a command against the fake server: a temporary home,
// a working directory and the variables that point the command line at the server.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "cmd/run_helper.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace tavix::cmd::testing {

class ServerCommandTest : public ::testing::Test {
 protected:
  ServerCommandTest() {
    work = home.Join("work");
    MkdirAll(work, 0755);
  }

  // `tavix args...` with the server, workspace ws-1 and a user token unless
  // `extraEnv` names a token of its own (an empty one included).
  RunResult tavix(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> env = {"HOME=" + home.Path(), "TAVIX_SERVER_URL=" + server.URL(),
                                    "TAVIX_WORKSPACE_ID=ws-1"};
    bool hasToken = false;
    for (const auto& e : extraEnv) hasToken = hasToken || e.rfind("TAVIX_TOKEN=", 0) == 0;
    if (!hasToken) env.push_back("TAVIX_TOKEN=tavix_pat_user");
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    args.insert(args.begin(), "tavix");
    return runTavix(args, env, work);
  }

  testsupport::TempHome home;
  std::string work;
  testsupport::FakeServer server;
};

}  // namespace tavix::cmd::testing
