// A fixture for commands typed against the fake server: a temporary home and working
// directory, and `tavix(...)`, which runs the real command tree with the server URL,
// a workspace and a user token in the environment.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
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

  // `extraEnv` entries come last, so they replace the defaults of the same name.
  RunResult tavix(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
    return tavixWithStdin(std::move(args), "", std::move(extraEnv));
  }

  RunResult tavixWithStdin(std::vector<std::string> args, const std::string& input,
                           std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> env = {"HOME=" + home.Path(), "TAVIX_SERVER_URL=" + server.URL(),
                                    "TAVIX_WORKSPACE_ID=ws-1", "TAVIX_TOKEN=tavix_pat_user"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    args.insert(args.begin(), "tavix");
    std::istringstream in(input);
    std::ostringstream out, err;
    cmdkit::Invocation inv;
    inv.io.in = &in;
    inv.io.out = &out;
    inv.io.err = &err;
    inv.env = Env::FromList(std::move(env));
    inv.workDir = work;
    inv.argv0 = "tavix";
    int code = tavix::cmd::Run(inv, args);
    return {code, out.str(), err.str()};
  }

  testsupport::TempHome home;
  std::string work;
  testsupport::FakeServer server;
};

}  // namespace tavix::cmd::testing
