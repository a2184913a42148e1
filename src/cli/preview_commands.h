// `tavix preview`: the command-line client of the daemon's preview routes. Each run
// function sends one request to the daemon that the PreviewDaemon names and prints
// the answer as a table or as JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cli/command_env.h"

namespace tavix::cli {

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

Error runPreviewStart(const CommandEnv& env, const PreviewDaemon& daemon, const PreviewStartOptions& opts);
Error runPreviewList(const CommandEnv& env, const PreviewDaemon& daemon, const std::string& output);
Error runPreviewStatus(const CommandEnv& env, const PreviewDaemon& daemon, const PreviewIDOptions& opts);
Error runPreviewLogs(const CommandEnv& env, const PreviewDaemon& daemon, const PreviewLogsOptions& opts);
Error runPreviewStop(const CommandEnv& env, const PreviewDaemon& daemon, const PreviewIDOptions& opts);
Error runPreviewRestart(const CommandEnv& env, const PreviewDaemon& daemon, const PreviewIDOptions& opts);
Error runPreviewGC(const CommandEnv& env, const PreviewDaemon& daemon, const std::string& output);

// One request to the daemon: the answer's JSON on a 2xx status, else "preview daemon
// request failed: <the daemon's text>".
Result<Json> previewDaemonJSON(const CommandEnv& env, const PreviewDaemon& daemon, const std::string& method,
                               const std::string& path, const Json* body);

// One preview as the command line re-prints it: the keys it knows, in their order.
OrderedJson previewRecordJSON(const Json& daemonRecord);

}  // namespace tavix::cli
