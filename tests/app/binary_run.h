// Starts the built executable (or any program) as a user starts it and collects what
// it printed and how it ended.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"

namespace tavix::testapp {

struct Ran {
  int code;
  std::string out, err;
};

// A run that could not start or be waited for fails the test and reads as exit status
// -1 with no output. `input`, when given, is the program's standard input (a pipe).
inline Ran runBinary(const std::string& program, std::vector<std::string> args,
                     std::vector<std::string> env = {"PATH=/usr/bin:/bin"}, const std::string& dir = "",
                     Duration timeout = std::chrono::seconds(20), std::optional<std::string> input = {}) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.env = std::move(env);
  spec.dir = dir;
  spec.timeout = timeout;
  spec.stdinData = std::move(input);
  auto r = RunProcess(Context::Background(), spec);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  if (!r) return {-1, "", ""};
  return {r->exitCode, r->out, r->err};
}

}  // namespace tavix::testapp
