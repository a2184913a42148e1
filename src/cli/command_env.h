// What a command's run function reads from the outside world: its streams, its
// environment and working directory, the parent context, whether it runs inside an
// agent's execution context, and how to build its REST client. The command file
// fills one from the invocation; tests fill one with captured streams, a temporary
// home and a client pointed at the fake server. Beside it, the reading of local files
// relative to that working directory, and the check that one lies inside it.
//
// The client is built on demand, so a run function checks its flags and inputs
// before the server, token and workspace are resolved, and reports a bad input
// first, as a user expects.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/env.h"
#include "base/error.h"
#include "cli/api_client.h"
#include "cmdkit/command.h"

namespace tavix::cli {

// Waits `d` or until `ctx` ends, whichever comes first; true when the context ended
// first.
using RetrySleep = std::function<bool(const Context& ctx, Duration d)>;

// Waits `d` or until `ctx` ends; true when the context ended first. The default
// RetrySleep of a CommandEnv.
bool assigneeResolveRetrySleep(const Context& ctx, Duration d);

struct CommandEnv {
  cmdkit::IOStreams io;
  Env env;
  Context ctx = Context::Background();
  std::string workDir;        // the working directory relative paths are read from
  bool agentContext = false;  // started by the daemon for an agent (variables or marker)
  std::function<Result<std::shared_ptr<APIClient>>()> newClient;
  // Inside an agent context: fails unless the token is task-scoped. Empty: passes.
  std::function<Error()> requireAgentTaskToken;
  // The workspace id a workspace-scoped command needs, or the error that explains how
  // to set one in this context. Empty: the client's workspace, else a generic error.
  std::function<Result<std::string>()> requireWorkspaceID;
  RetrySleep retrySleep;  // empty: a real wait on the context

  std::istream& In() const;
  std::ostream& Out() const;
  std::ostream& Err() const;
  Result<std::shared_ptr<APIClient>> Client() const;
  Error RequireAgentTaskToken() const;
  Result<std::string> RequireWorkspaceID(const APIClient& client) const;
  bool Sleep(const Context& ctx, Duration d) const;
  // The home directory from HOME; empty when it is not set.
  std::string HomeDir() const;
};

// Whether `path` (relative to the working directory when not absolute) lies inside
// the working directory once symbolic links are resolved; the directory itself counts
// as inside. A path that does not exist yet is judged by its directory.
Result<bool> fileWithinWorkingDir(const std::string& workDir, std::string_view path);

// `path` as the command reads it: relative paths are taken from the working directory.
std::string pathInWorkDir(const CommandEnv& env, std::string_view path);
// The whole file at `path` (see pathInWorkDir); a failure names the path as typed.
Result<std::string> readLocalFile(const CommandEnv& env, std::string_view path);

}  // namespace tavix::cli
