// Small pieces that the one-process-per-turn backends share: finding their program,
// the argument list as logged, collecting a child's whole standard output, and the
// frame of a run (its child, context and queues) from its start to its last act.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/agent_process.h"
#include "agent/pipe_io.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace tavix::agent {

// The configured program, or `defaultName` when none is configured, found on PATH;
// else "<label> executable not found at \"<program>\": <cause>".
tavix::Result<std::string> resolveAgentExecutable(std::string_view label, const std::string& configured,
                                                  const char* defaultName);

// "[arg arg ...]", as the "agent command" log lines show the arguments.
std::string formatAgentArgs(const std::vector<std::string>& args);

// Everything the pipe gives until its end (or until ctx ends or the pipe is closed).
// Bytes beyond `max` are read and dropped, so a flooding child is still drained.
std::string readAllOutput(PipeEnd& pipe, const Context& ctx, std::size_t max);

// One run of a program per turn: set up before its worker starts, then the worker's
// alone. Backends derive their run from it.
struct processRun {
  ExecOptions opts;
  tavix::Logger log;
  Context runCtx;
  CancelFunc cancel;
  std::unique_ptr<agentProcess> proc;
  std::shared_ptr<Queue<Message>> messages;
  std::shared_ptr<Queue<agent::Result>> results;
};

// Starts `spec` under the run's context (runCtx and cancel set by the caller), closes
// its standard input, logs `startedLog` with its pid, directory and model, and runs
// `work` as the session's worker. Failure: "start <label>: <cause>", with the run's
// context ended.
tavix::Result<std::shared_ptr<Session>> startProcessRun(const std::shared_ptr<processRun>& run,
                                                        const agentProcessSpec& spec, std::string_view label,
                                                        std::string_view startedLog, std::function<void()> work);

// Reads the child's standard output a line at a time (lines up to `maxLine` bytes) and
// hands each to `onLine` until the output ends. A read error while the run still
// counts is logged as "<kind> stdout scanner error" and the child stopped: output that
// can no longer be read is not waited for. The end of the run's context just ends it.
void readProcessLines(processRun& run, std::string_view kind, std::size_t maxLine,
                      const std::function<void(std::string_view line)>& onLine);

// Settles how a run ended: "timeout" ("<program> timed out after <limit>") or
// "aborted" ("execution cancelled") when its context ended; else "failed" ("<program>
// exited with error: <exit>") when the program failed while `status` still says
// "completed". True when one of these decided; else status and error stay as they are.
bool settleProcessRun(const Context& runCtx, const tavix::Error& exitErr, std::string_view program, Duration limit,
                      std::string& status, std::string& error);

// The worker's last act: the result goes out, both queues close, the run's context ends.
void finishProcessRun(processRun& run, agent::Result result);

}  // namespace tavix::agent
