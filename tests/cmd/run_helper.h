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

inline RunResult runTavix(std::vector<std::string> argv, std::vector<std::string> env = {},
                          std::string workDir = "/tmp") {
  std::istringstream in;
  std::ostringstream out, err;
  cmdkit::Invocation inv;
  inv.io.in = &in;
  inv.io.out = &out;
  inv.io.err = &err;
  inv.env = Env::FromList(std::move(env));
  inv.workDir = std::move(workDir);
  inv.argv0 = argv.empty() ? "" : argv[0];
  int code = Run(inv, argv);
  return {code, out.str(), err.str()};
}

}  // namespace tavix::cmd::testing
