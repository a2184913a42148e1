// Runs the real command tree in-process with captured streams and an injected
// environment, the way a user would type the command.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "cmd/root.h"
#include "cmdkit/command.h"

namespace tavix::cmd::testing {

struct RunResult {
  int code;
  std::string out;
  std::string err;
};

// `run` given an invocation with captured streams, the environment and the directory.
template <typename F>
RunResult withCapturedStreams(std::vector<std::string> env, std::string workDir, std::string argv0, F run) {
  std::istringstream in;
  std::ostringstream out, err;
  cmdkit::Invocation inv;
  inv.io.in = &in;
  inv.io.out = &out;
  inv.io.err = &err;
  inv.env = Env::FromList(std::move(env));
  inv.workDir = std::move(workDir);
  inv.argv0 = std::move(argv0);
  int code = run(inv);
  return {code, out.str(), err.str()};
}

inline RunResult runTavix(std::vector<std::string> argv, std::vector<std::string> env = {},
                          std::string workDir = "/tmp") {
  std::string argv0 = argv.empty() ? "" : argv[0];
  return withCapturedStreams(std::move(env), std::move(workDir), std::move(argv0),
                             [&](cmdkit::Invocation& inv) { return Run(inv, argv); });
}

// `tavix <args>` as a signed-in user types it in `workDir`: HOME, the server and the
// workspace "ws-1" set, and a personal token unless `extraEnv` brings a TAVIX_TOKEN of
// its own; `extraEnv` comes last, so its entries win.
inline RunResult runAsUser(std::vector<std::string> args, const std::string& home, const std::string& serverURL,
                           const std::string& workDir, const std::vector<std::string>& extraEnv = {}) {
  std::vector<std::string> env = {"HOME=" + home, "TAVIX_SERVER_URL=" + serverURL, "TAVIX_WORKSPACE_ID=ws-1"};
  bool hasToken = false;
  for (const auto& e : extraEnv) hasToken = hasToken || e.rfind("TAVIX_TOKEN=", 0) == 0;
  if (!hasToken) env.push_back("TAVIX_TOKEN=tavix_pat_user");
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  args.insert(args.begin(), "tavix");
  return runTavix(args, env, workDir);
}

}  // namespace tavix::cmd::testing
