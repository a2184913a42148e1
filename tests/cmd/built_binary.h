// Runs the built tavix executable as a child process, for the tests that need the real
// program: a daemon it starts, an agent's command run inside a task.
#pragma once

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/process.h"
#include "run_helper.h"
#include "test_paths.h"

namespace tavix::cmd::testing {

// Runs TAVIX_BINARY with the arguments, environment, input and limit of `spec` (its
// program is set here). A run that could not start or be waited for fails the test
// and reads as exit status -1 with no output.
inline RunResult runBuiltTavix(ProcessSpec spec) {
  spec.program = TAVIX_BINARY;
  auto r = RunProcess(Context::Background(), spec);
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  if (!r) return {-1, "", ""};
  return {r->exitCode, r->out, r->err};
}

}  // namespace tavix::cmd::testing
