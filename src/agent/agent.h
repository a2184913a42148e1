// The contract between the task runner and the coding-agent programs: one backend per
// agent kind starts the program for one task, streams neutral messages and delivers
// one final result.
//
// The run contract every backend keeps:
//  1. Execute checks its preconditions and starts the child. An error means nothing
//     was started and there is nothing to drain.
//  2. Otherwise it returns a Session at once. No message is dropped on the way to the
//     caller: the message queue is bounded by count and bytes, and a full queue makes
//     the backend's sender wait (its reader stops reading, so the agent blocks on its
//     own output) until the caller takes messages, the run's context ends, or the
//     queue is closed by either side. The caller must therefore drain Messages while
//     it waits for the Result (or close Messages, or drop the session).
//  3. When the run ends exactly one Result is sent (a waiting send into the one-entry
//     queue), then the Result queue is closed, then the Messages queue.
//  4. Cancellation reaches the child through the run's context: a passed deadline is
//     reported as "timeout", a cancellation as "aborted".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/pooled_thread.h"
#include "base/queue.h"
#include "base/thread_name.h"
#include "base/token_usage.h"
#include "protocol/wire_records.h"

namespace tavix::agent {

// The kinds offered to users, in this order. `ziverer` is accepted by New as well but
// is deliberately not listed, so every check through IsSupportedType rejects it.
extern const std::vector<std::string> SupportedTypes;

// Per-backend settings, given once to New and copied into the backend.
struct Config {
  std::string ExecutablePath;                // empty: the backend's default program
  std::string CLIVersion;                    // as detected at registration; logged
  std::map<std::string, std::string> Env;    // extra variables for the child
  std::vector<std::string> EnvUnset;         // names removed from the child's environment
  std::optional<tavix::Logger> Logger;       // New puts in the default logger when absent
  std::string TaskID;                        // for log records only
  std::string RuntimeID;                     // for log records only
  std::string DaemonVersion;                 // for log records only
  std::string CodexVersion;                  // logged by Codex when CLIVersion is blank
};

// Token counts of one model (base/token_usage.h).
using tavix::TokenUsage;

// The kinds of Message in use.
inline constexpr std::string_view MessageText = "text";
inline constexpr std::string_view MessageThinking = "thinking";
inline constexpr std::string_view MessageToolUse = "tool-use";
inline constexpr std::string_view MessageToolResult = "tool-result";
inline constexpr std::string_view MessageStatus = "status";
inline constexpr std::string_view MessageError = "error";
inline constexpr std::string_view MessageLog = "log";

// A tool's input: a JSON object, or null when there is none. A backend that reads its
// stream at speed keeps it as the compact text it wrote from the line (the text of a
// document without repeated keys or fractional numbers, so that it parses back to
// exactly the document); the document is made from it only when a consumer asks, and
// most messages are counted, forwarded or dropped without that. Backends that have
// the document give it as it is.
class ToolInput {
 public:
  ToolInput() = default;
  ToolInput(Json doc) : doc_(std::move(doc)) {}  // NOLINT: implicit, as `.Input = Json{...}` reads
  // `text`: the compact JSON text of an object; an empty text is no input.
  static ToolInput FromText(std::string text) {
    ToolInput in;
    in.text_ = std::move(text);
    return in;
  }

  bool is_null() const { return text_.empty() && doc_.is_null(); }
  bool is_object() const { return !text_.empty() || doc_.is_object(); }
  // Whether the input is held as text (Text() is then what it came as).
  bool HoldsText() const { return !text_.empty(); }
  const std::string& Text() const { return text_; }
  // The document: parsed from the text each time it is asked for, so that a message
  // read from several threads is never written behind their backs.
  Json Doc() const;
  // The bytes of strings it holds, about: what a queue's budget counts it for.
  std::size_t Bytes() const;

  friend bool operator==(const ToolInput& a, const Json& b) { return a.Doc() == b; }

 private:
  std::string text_;  // the document's text when held as text (doc_ is null then)
  Json doc_;
};

// One streamed event.
struct Message {
  std::string Type{};
  std::string Content{};
  std::string Tool{};
  std::string CallID{};     // pairs a tool use with its result
  ToolInput Input{};        // tool input, an object (null when there is none)
  std::string Output{};     // tool output
  std::string Status{};     // "running" on status messages
  std::string Level{};      // level of a log message
  std::string SessionID{};  // the program's session id once known
};

// Codex goal mode: where a goal run stands.
struct GoalSnapshot {
  std::string ThreadID;
  std::string Status;
  std::int64_t TokensUsed = 0;
  std::int64_t TimeUsedSeconds = 0;
};

// The final outcome of a run. Status values: "completed", "failed", "timeout",
// "aborted", "blocked", "rate_limited", "paused".
struct Result {
  std::optional<GoalSnapshot> Goal;  // goal-mode runs only
  std::string Status;
  std::string Output;
  std::string Error;
  std::int64_t DurationMs = 0;
  std::string SessionID;  // empty when the session must not be resumed
  std::map<std::string, TokenUsage> Usage;
  // Codex: a failed attempt that is safe to retry.
  bool retrySafe = false;
};

// A question put to the approver.
struct ApprovalRequest {
  std::string Type;  // "permission_request", "plan_approval", "user_input_request"
  std::string Title;
  std::string Detail;
  std::vector<protocol::InteractionOption> Options;
  std::string DefaultOption;
};

struct ApprovalAnswer {
  std::string choice;  // an option id, optionally 0x1F and a free-text reply
  bool approved = false;
};

// Returns the choice and whether it approves; an error counts as a refusal.
using ApprovalCallback = std::function<tavix::Result<ApprovalAnswer>(const Context&, const ApprovalRequest&)>;
// (channel, content, raw). Channels: "raw_stdout", "raw_stderr", "provider_event",
// "normalized", "display_event".
using TraceCallback = std::function<void(const std::string&, const std::string&, const std::string&)>;
// (context, client message id, text) → "accepted", "not_sent" or "uncertain".
using LiveInputHandler = std::function<std::string(const Context&, const std::string&, const std::string&)>;
// Registers a live-input handler for (thread id, turn id); returns its stop function.
using LiveInputRegistrar =
    std::function<std::function<void()>(const Context&, const std::string&, const std::string&, LiveInputHandler)>;
using StartupStageCallback = std::function<void(const std::string& stage, std::chrono::system_clock::time_point start,
                                                std::chrono::system_clock::time_point end,
                                                const std::map<std::string, std::string>& attrs)>;

// Codex goal-mode wiring.
struct GoalExecution {
  std::string Objective;
  std::optional<std::int64_t> TokenBudget;
  std::shared_ptr<Queue<std::string>> Controls;
  std::shared_ptr<Queue<tavix::Error>> CheckpointErrors;
  std::function<tavix::Error(const Context&, const GoalSnapshot&)> OnCheckpoint;
  std::function<void()> OnProcessStopped;
  // Told the process-group id once the agent's process has started (a restarted
  // daemon settles the goal only after that group is gone).
  std::function<void(int pgid)> OnProcessStarted;
};

// Per-run options of Execute.
struct ExecOptions {
  LiveInputRegistrar OnLiveInput;
  std::shared_ptr<GoalExecution> Goal;
  std::function<void(const std::string&)> OnActivity;
  std::string Cwd;
  std::string Model;
  std::string ExternalAgentID;
  std::string SystemPrompt;
  std::string VisibleLanguage;
  std::string ThreadName;
  int MaxTurns = 0;  // 0 or less: none
  Duration Timeout{0};  // 0 or less: none
  Duration SemanticInactivityTimeout{0};
  Duration IdleWatchdogTimeout{0};
  Duration HandshakeTimeout{0};
  std::string ResumeSessionID;
  std::string SessionContinuityState;  // the task runner's own note
  bool ResumeExpected = false;
  // Sent in place of the prompt when the resume does not land and a fresh session
  // starts (a retry's "continue" means nothing to a session that never saw the task).
  std::string FreshThreadPrompt;
  bool SuppressResumeNotice = false;
  bool SuppressThinkingTranscript = false;  // read by the task runner's drain
  std::vector<std::string> ExtraArgs;
  std::vector<std::string> CustomArgs;
  std::string McpConfig;  // raw JSON; empty or null means none
  ApprovalCallback OnApproval;  // empty: every request is allowed without asking
  ApprovalCallback NormalApproval;
  std::string ApprovalPolicy;  // "auto", "prompt" or "deny"
  agent::TraceCallback TraceCallback;
  std::string ClaudePermissionMode;
  bool ClaudeUseSDKBridge = false;
  std::string ClaudeSettingsPath;
  std::string RunMode;  // "plan" for a plan-only run
  std::string ThinkingLevel;
  std::string ServiceTier;
  std::string OpenclawMode;
  std::vector<std::string> CodexShellEnvIncludeOnly;
  bool CodexGatewayPinned = false;
  agent::StartupStageCallback StartupStageCallback;
};

// The workers of one run. Destroying it cancels the run (when it is still going) and
// joins every worker, so nothing a backend started outlives its Session.
class RunWorkers {
 public:
  explicit RunWorkers(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  RunWorkers(const RunWorkers&) = delete;
  RunWorkers& operator=(const RunWorkers&) = delete;
  ~RunWorkers();

  // Starts a worker under `name` (what ps and /proc show; cut at 15 bytes), so its
  // body need not name itself.
  template <class F>
  void Start(std::string name, F&& fn) {
    threads_.emplace_back([name = std::move(name), fn = std::forward<F>(fn)]() mutable {
      SetThreadName(name);
      fn();
    });
  }
  template <class F>
  void Start(F&& fn) {
    Start("agent run", std::forward<F>(fn));
  }

 private:
  CancelFunc cancel_;
  std::vector<PooledThread> threads_;
};

// The handle of a started run. Both queues are for the caller to receive from; the
// backend's workers are the only senders. Dropping the session ends a run that is
// still going and waits for its workers. A run whose consumer fell behind (its
// message queue held the workers back) filled its queue and its read-ahead with
// values made on the workers' threads and freed on the consumer's; the C library
// keeps those pages, freed, in the arenas of the threads that made them, which the
// next run's threads are seldom given. Dropping such a session gives the free pages
// back (giveFreeMemoryBack); a run that never filled its queue does not.
struct Session {
  std::shared_ptr<Queue<Message>> Messages;
  std::shared_ptr<Queue<agent::Result>> Result;
  std::unique_ptr<RunWorkers> workers;

  ~Session();
};

// Gives the C library's free pages back to the system: a pass over every arena that
// costs a few milliseconds, so at most one in kGiveBackEvery however many runs end
// (false when the last one was more recent).
inline constexpr std::chrono::milliseconds kGiveBackEvery{1000};
bool giveFreeMemoryBack();
namespace detail {
// Lets the next giveFreeMemoryBack pass whenever the last one was (for tests).
void forgetLastMemoryGiveBack();
}  // namespace detail

// The bounds of a run's message queue: this many messages, or this many bytes of
// message content (a single larger message still goes through alone). A consumer
// slower than the agent fills the queue, so this is what a long run holds beside
// its read-ahead; larger bounds made no reader faster.
inline constexpr std::size_t kMessageQueueCapacity = 4096;
inline constexpr std::size_t kMessageQueueBytes = std::size_t{2} << 20;

// The bytes a message counts for in its queue: its texts, the strings of its input
// and a fixed share for the record itself.
std::size_t messageBytes(const Message& m);

// A lossless message queue (see the run contract above) whose waiting senders give
// up when `release` ends.
std::shared_ptr<Queue<Message>> newMessageQueue(Context release = {});

// A Session with fresh queues (a lossless message queue released by `runCtx`, one
// result) and workers that cancel `cancel` when the session is dropped; dropping it
// also closes the message queue, so a sender waiting for room returns before the
// workers are joined.
std::shared_ptr<Session> NewSession(CancelFunc cancel, Context runCtx = {});

class Backend {
 public:
  virtual ~Backend() = default;
  // The options are the caller's copy; the backend keeps its own.
  virtual tavix::Result<std::shared_ptr<Session>> Execute(const Context& ctx, const std::string& prompt,
                                                          ExecOptions opts) = 0;
};

// The factory: the backend of `kind` holding a copy of `cfg` (with the default logger
// put in when it has none). Kinds are compared exactly. Any other kind fails with
// `unknown agent type: "<kind>" (supported: <SupportedTypes joined with ", ">)`.
tavix::Result<std::unique_ptr<Backend>> New(const std::string& kind, Config cfg);

// Whether `kind` is one of SupportedTypes (exact comparison; false for `ziverer`).
bool IsSupportedType(std::string_view kind);

// The option id alone when the trimmed reply is empty, else id, 0x1F, trimmed reply.
std::string EncodeApprovalChoice(std::string_view option, std::string_view reply);
// Splits at the first 0x1F: the option unchanged and the rest trimmed.
std::pair<std::string, std::string> SplitApprovalChoice(std::string_view choice);

// The run context of every backend: `timeout` from now when it is above zero, else a
// plain cancellable child.
std::pair<Context, CancelFunc> runContext(const Context& ctx, Duration timeout);

}  // namespace tavix::agent
