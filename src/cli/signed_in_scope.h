// A command's REST session for the groups that refuse to run without a token (the
// notification and operations commands): the client, refused when its token is
// blank, and a fixed deadline of the command's own.
#pragma once

#include "base/duration.h"
#include "base/error.h"
#include "base/strings.h"
#include "cli/command_env.h"
#include "cli/issue_deadline.h"

namespace tavix::cli {

inline Result<DeadlineScope> openSignedInScope(const CommandEnv& env, Duration budget) {
  auto scope = DeadlineScope::Open(env, budget);
  if (!scope) return scope;
  if (TrimSpace(scope->client().Token).empty()) {
    return Fail(NewError("not authenticated: run 'tavix auth login' first"));
  }
  return scope;
}

}  // namespace tavix::cli
