// The built-in adapter for Codex: a headless Codex app-server (the sidecar) on a
// loopback WebSocket, and the user's Codex terminal program in the pseudo-terminal,
// connected to the sidecar only through the run's proxy (codex_proxy.h).
//
// The sidecar binds a port of its own choosing and reports it; it only takes
// connections that present its capability token (kept in a 0600 file in a private
// folder for the run). The terminal gets the proxy's per-run token in an environment
// variable that is never passed on to the shell tools.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "localrun/dispatch.h"

namespace tavix::localrun {

// The variable that hands the terminal program the proxy's token.
inline constexpr const char* kCodexRemoteTokenEnv = "TAVIX_CODEX_REMOTE_AUTH_TOKEN";

class codexLocalRunProvider final : public localRunProvider {
 public:
  std::string Name() const override { return "codex"; }
  ProviderResult Run(const std::vector<std::string>& args, const std::string& cwd,
                     const localCLIEnv& env, const localRunReporter& reporter,
                     const localRunUsageReporter& usage) override;
};

// Refuses Codex arguments (without the program word) that fight the managed set-up.
Error validateCodexRemoteArgs(const std::vector<std::string>& args);

struct codexLocalRunLaunch {
  std::vector<std::string> processEnv;  // both Codex processes, NAME=value
  std::string shellEnvPolicyOverride;   // an inline TOML table for -c
  Json managedConfig;                   // forced into every thread request
};
// `cliEnv` is the command's own environment.
Result<codexLocalRunLaunch> newCodexLocalRunLaunch(const std::vector<std::string>& cliEnv,
                                                   const localCLIEnv& env);

std::string codexLocalRunSystemPrompt(const std::string& issueID);

// Collects a child's output: a chunk is kept whole while fewer than 16384 bytes are
// held, and dropped after that. Safe from several threads.
class limitedBuffer {
 public:
  static constexpr std::size_t kLimit = 16384;
  std::size_t Write(std::string_view chunk);
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

// A started sidecar. Its output is read by two threads of its own (stdout and
// stderr into `output`) until Stop; `mu_` guards `address_`.
class codexSidecar {
 public:
  ~codexSidecar();  // Stop
  const std::string& URL() const { return url_; }
  const std::string& Token() const { return token_; }
  pid_t Pid() const { return proc_ ? proc_->Pid() : -1; }
  std::string Output() const { return output_.String(); }
  // SIGTERM to the group, SIGKILL 2 s later when it still runs; never after reaping.
  void Stop();

 private:
  friend class codexSidecarStarter;
  void readStream(int fd);
  // A small process of its own group that kills the sidecar's group once its input,
  // whose only writer is this process, ends: the sidecar cannot outlive a run that
  // was killed. Best effort: without /bin/sh there is none.
  void startWatcher();
  void stopWatcher();

  std::optional<Subprocess> proc_;
  std::optional<Subprocess> watcher_;
  std::string url_, token_;
  limitedBuffer output_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string address_;  // from the "listening on" line
  int streamsOpen_ = 0;  // mu_
  Context readCtx_;
  CancelFunc stopReading_;
  std::vector<std::jthread> readers_;
  bool stopped_ = false;
};

struct codexAppServerStart {
  int attempts = 5;
  Duration readyLimit = std::chrono::seconds(5);
};
// Starts the sidecar, retrying a start that does not come up; the last attempt's
// output is part of the error. `tokenDir` is a private folder that holds the
// capability token file while the sidecar runs.
Result<std::unique_ptr<codexSidecar>> startCodexAppServer(const std::string& exe,
                                                          const std::string& cwd,
                                                          const codexLocalRunLaunch& launch,
                                                          const std::string& tokenDir,
                                                          codexAppServerStart opts = {});
// Succeeds once a WebSocket handshake with the bearer token succeeds; the last dial
// error when `limit` passes first.
Error waitForWebSocket(const std::string& url, const std::string& token, Duration limit);
void stopCodexSidecarCommand(codexSidecar* sidecar);

ProviderResult executeCodexRemoteCLI(const std::vector<std::string>& args, const std::string& cwd,
                                     const localRunReporter& reporter,
                                     const localRunUsageReporter& usage, const localCLIEnv& env);

}  // namespace tavix::localrun
