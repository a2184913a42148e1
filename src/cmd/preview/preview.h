// `tavix preview`: the command-line client of the daemon's preview routes: start, list,
// status, logs, stop, restart and gc of the previews the local daemon runs. Each run
// function sends one request to the daemon that the PreviewDaemon names and prints
// the answer as a table or as JSON. Agents inside a daemon task reach their daemon
// through TAVIX_DAEMON_PORT (and its control secret through the variable the daemon
// gave them); anyone else reaches the instance's own daemon on its health port, with
// the secret from the instance's state directory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cli/command_env.h"
#include "cmdkit/command.h"

namespace tavix::cmd {

// The daemon to talk to: its port, found when the first request is made (so a bad
// input is reported before the daemon is looked for), and the control secret that
// every state-changing request carries ("" sends none).
struct PreviewDaemon {
  std::function<Result<std::int64_t>()> port;
  std::string secret;
};

struct PreviewStartOptions {
  std::string Scope = "issue";
  std::string IssueID;
  std::string CWD;
  std::int64_t Port = 0;
  std::string URL;
  std::string HealthURL;
  bool Restart = false;
  std::vector<std::string> Command;  // the arguments after "--"
  std::string Output = "json";
};

struct PreviewIDOptions {
  std::string ID;
  std::string Output = "json";
};

struct PreviewLogsOptions {
  std::string ID;
  std::int64_t Lines = 200;
};

// The subcommands, added to the `preview` group of the root.
void addPreviewCommands(cmdkit::Command& preview);
// The verbs with options of their own; a test's `runF` takes the place of the run.
std::unique_ptr<cmdkit::Command> newPreviewStartCmd(cmdkit::RunFunc<PreviewStartOptions> runF = {});
std::unique_ptr<cmdkit::Command> newPreviewLogsCmd(cmdkit::RunFunc<PreviewLogsOptions> runF = {});

Error runPreviewStart(const cli::CommandEnv& env, const PreviewDaemon& daemon, const PreviewStartOptions& opts);
Error runPreviewList(const cli::CommandEnv& env, const PreviewDaemon& daemon, const std::string& output);
Error runPreviewStatus(const cli::CommandEnv& env, const PreviewDaemon& daemon, const PreviewIDOptions& opts);
Error runPreviewLogs(const cli::CommandEnv& env, const PreviewDaemon& daemon, const PreviewLogsOptions& opts);
Error runPreviewStop(const cli::CommandEnv& env, const PreviewDaemon& daemon, const PreviewIDOptions& opts);
Error runPreviewRestart(const cli::CommandEnv& env, const PreviewDaemon& daemon, const PreviewIDOptions& opts);
Error runPreviewGC(const cli::CommandEnv& env, const PreviewDaemon& daemon, const std::string& output);

// One request to the daemon: the answer's JSON on a 2xx status, else "preview daemon
// request failed: <the daemon's text>".
Result<Json> previewDaemonJSON(const cli::CommandEnv& env, const PreviewDaemon& daemon, const std::string& method,
                               const std::string& path, const Json* body);

// One preview as the command line re-prints it: the keys it knows, in their order.
OrderedJson previewRecordJSON(const Json& daemonRecord);

}  // namespace tavix::cmd
