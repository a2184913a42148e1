// What the tests of the object command groups (project, label, property, knowledge,
// wiki) share: the real command line against the fake server, with a temporary home,
// a working directory inside it and a profile-free environment.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "cmd/run_helper.h"
#include "support/fake_server.h"
#include "support/ports.h"
#include "support/temp_home.h"

namespace tavix::cmd::testing {

class ObjectCommandTest : public ::testing::Test {
 protected:
  ObjectCommandTest() {
    work = home.Join("work");
    MkdirAll(work, 0755);
  }

  // `tavix <args>` with the fake server, workspace ws-1 and a personal token; later
  // entries of `extraEnv` replace those.
  RunResult tavix(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> env = {"HOME=" + home.Path(), "TAVIX_SERVER_URL=" + server.URL(),
                                    "TAVIX_WORKSPACE_ID=ws-1", "TAVIX_TOKEN=tavix_pat_user"};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    args.insert(args.begin(), "tavix");
    return runTavix(args, env, work);
  }

  // A server address where nobody listens.
  static std::string deadServer() {
    return "TAVIX_SERVER_URL=http://127.0.0.1:" + std::to_string(testsupport::UnusedPort());
  }

  struct ExitCase {
    std::vector<std::string> args;
    int code;
    std::string errPart;
    std::vector<std::string> extraEnv = {};
  };
  // Each command line ends with its exit code and names the failure on standard
  // error; standard output stays empty.
  void expectExits(const std::vector<ExitCase>& cases) {
    for (const auto& c : cases) {
      auto r = tavix(c.args, c.extraEnv);
      std::string line;
      for (const auto& a : c.args) line += a + " ";
      EXPECT_EQ(r.code, c.code) << line << "\n" << r.err;
      EXPECT_EQ(r.out, "") << line;
      EXPECT_NE(r.err.find(c.errPart), std::string::npos) << line << "\n" << r.err;
    }
  }

  testsupport::TempHome home;
  std::string work;
  testsupport::FakeServer server;
};

}  // namespace tavix::cmd::testing
