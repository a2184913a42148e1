// The frame every stream-JSON run shares (Claude Code's stream mode, CodeBuddy,
// Cursor, qoderclicn): finding the program, the run's context, the managed MCP file,
// the child with its stderr tail, the session with its workers, and the reader's own
// course from the first line to the closed queues. A family derives its run from
// streamRun and supplies only its decoding: how a line (or, for Claude, a batch of
// lines) changes the run, and what result the ended run reports.
//
// Threads and locks: none of its own. The fields up to `results` are set on the
// caller's thread before the workers start and only read afterwards. The reader
// worker (read(): drain, handleLine, afterWait, conclude) owns `tally` and every field a family
// adds for its reading. The input writer (writeInput, when the family writes its
// prompt to standard input) touches only the process's stdin and writeDone. A family
// that writes to stdin from the reader too (control responses) relies on PipeEnd's
// own write lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/agent_process.h"
#include "agent/diagnostics.h"
#include "agent/stream/stream.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"

namespace tavix::agent {

// How the child's output and the child itself ended, as the reader saw it.
struct streamEnd {
  tavix::Error scanErr;   // the output could not be read to its end
  tavix::Error exitErr;   // the wait's error: none for a zero exit
  tavix::Error writeErr;  // the prompt could not be written (families that write it)
  tavix::Error runErr;    // the run's context, when it ended
  std::chrono::milliseconds duration{0};
};

// What the protocol summary counts, kept by the family's decoding as it reads.
struct streamTally {
  int events = 0, invalidEvents = 0, assistantEvents = 0, toolUses = 0;
  bool sawResult = false, resultIsError = false;
  // Filled by the family once the run has ended.
  std::int64_t resultBytes = 0, lastAssistantBytes = 0;
  bool scannerError = false;
  std::string lastEventType;
};

class streamRun {
 public:
  virtual ~streamRun() = default;

  Config cfg;
  ExecOptions opts;
  tavix::Logger log;
  std::string prompt;
  std::string program;  // the resolved executable
  Context runCtx;
  CancelFunc cancel;
  std::string mcpPath;  // the managed MCP file, removed when the run ends
  streamChild child;
  std::shared_ptr<Queue<Message>> messages;
  std::shared_ptr<Queue<agent::Result>> results;
  Queue<tavix::Error> writeDone{1};
  bool writesInput = false;

  streamTally tally;

  agentProcess& proc() { return *child.proc; }

  // --- the start, step by step (the caller's thread) -----------------------------------
  // Copies what the run keeps of the backend and the call.
  void take(const Config& config, const std::string& prompt, ExecOptions options);
  // The configured program, or `defaultExe`, found on PATH; then the run's context
  // with `timeout`. Failure: "<name> executable not found at ...".
  tavix::Error open(const Context& ctx, std::string_view name, const char* defaultExe, Duration timeout);
  // The managed MCP configuration, when there is one, written to a temporary file
  // (mcpPath). A failure ends the run's context.
  tavix::Error writeMcpConfig();
  // The "agent command" record.
  void logCommand(const std::vector<std::string>& args) const;
  // The launch of `args` in the run's directory with the backend's environment, its
  // stderr lines labelled `label`.
  streamLaunch launchOf(std::vector<std::string> args, std::string label, Duration waitDelay) const;
  // The child started with the run's program under the run's context. A failure
  // ("start <name>: ...") removes the MCP file and ends the run's context.
  tavix::Error startChild(std::string_view name, streamLaunch launch);

  // The reader worker: the family's drain, the child stopped when its output could
  // not be read to the end, its input closed and its exit waited for, the writer's
  // outcome taken, then the family's conclusion and finish().
  void read();
  // The input writer: `line` on standard input; a failed write closes it.
  void writeInput(const std::string& line);

 protected:
  // Reads the child's output to its end; the read error when it could not. The frame
  // hands every line to handleLine.
  virtual tavix::Error drain();
  virtual void handleLine(std::string_view /*raw*/) {}
  // Before the child is stopped for a read error.
  virtual void onScanError(const tavix::Error& /*err*/) {}
  // Once the child has been waited for, before the run's duration is taken: what the
  // drain kept alive for the wait goes.
  virtual void afterWait() {}
  // The result of the ended run; its duration is set by the frame.
  virtual agent::Result conclude(const streamEnd& end) = 0;

  void send(Message m) { messages->TrySend(std::move(m)); }
  void trace(const char* channel, std::string_view content, std::string_view raw) const {
    if (opts.TraceCallback) opts.TraceCallback(channel, std::string(content), std::string(raw));
  }
  // One "agent stream protocol summary" from the tally; `anthropicBaseURL`: the
  // family says whether ANTHROPIC_BASE_URL is set in its environment.
  void logObservation(std::string_view provider, const tavix::Error& exitErr, bool anthropicBaseURL) const;
  // "<name> finished" with the pid, status and duration.
  void logFinished(std::string_view name, const std::string& status, std::chrono::milliseconds duration);
  // The session id to report (resolveSessionID), logged when a resume did not land.
  std::string reportedSessionID(std::string_view name, const std::string& emitted, bool failed,
                                const std::vector<std::string>& hints) const;

 private:
  // The reader's last act: the result out, the MCP file removed, the queues closed,
  // the run's context ended.
  void finish(agent::Result result);
};

// The session of a started run: its queues, the input writer when `inputLine` is
// given (else standard input is closed at once), the reader; "<startedLog>" first.
std::shared_ptr<Session> startStreamSession(const std::shared_ptr<streamRun>& run, std::string_view startedLog,
                                            std::optional<std::string> inputLine);

}  // namespace tavix::agent
