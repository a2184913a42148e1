// The Codex backend: one task on the Codex program in its app-server mode, spoken to
// with newline-delimited JSON-RPC 2.0 over the child's standard input and output.
//
// One attempt owns: the child (agentProcess), one reader thread that hands every line
// to the client, one driver thread (handshake, thread, turns, plan hand-over, result),
// and the cleanup's process wait. An execution adds the relay that feeds the caller's
// Session and may run a second attempt after a retry-safe initialize failure. All of
// them are owned by the Session's RunWorkers or by the attempt and joined there.
//
// Locks of codexClient (none is held across a wait; no two are held together):
//   calls_       the requests waiting for replies and the process's end (processErr),
//                under jsonRPCCalls' own lock; ids from 1
//   writeMu_     one frame at a time on standard input
//   turnMu_      turnStarted_, turnID_, threadID_
//   planModeMu_  planMode_
//   planMu_      planApprovalDecision_, approvedPlanSnapshot_
//   turnErrorMu_ turnError_
//   usageMu_     usage_
//   approverMu_  onApproval_ (replaced by the driver between turns)
//   serverRequestMu_ one server request at a time when they run on threads of their
//                own (live-input runs); held around the approver and the locks above
// Those server-request threads belong to serverRequests_ and are joined by
// joinServerRequests or the client's destruction.
// Notification dialect state, completedTurnIDs_ and the reader's copy of the thread id
// belong to the reader thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/agent.h"
#include "agent/codex_mcp_config.h"
#include "agent/patterns.h"
#include "agent/rpc_calls.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/owned_threads.h"
#include "base/queue.h"

namespace tavix::agent {

class codexBackend final : public Backend {
 public:
  explicit codexBackend(Config cfg) : cfg(std::move(cfg)) {}
  tavix::Result<std::shared_ptr<Session>> Execute(const Context& ctx, const std::string& prompt,
                                                  ExecOptions opts) override;
  const Config& config() const { return cfg; }

 private:
  Config cfg;
};

// Package settings; tests shorten them before any run starts.
extern Duration codexGracefulShutdown;      // stdin EOF → reader end, and reader end → reap
extern Duration codexVersionProbeTimeout;   // the "--version" probe of timeout diagnostics
extern std::atomic<std::int64_t> activeCodexLaunches;

extern const tavix::Error errCodexProcessExited;  // "codex process exited"

// A start-up request that the app-server did not answer in time. Matches
// ErrDeadlineExceeded.
class codexHandshakeTimeoutError final : public ErrorValue {
 public:
  codexHandshakeTimeoutError(std::string method, Duration timeout) : method_(std::move(method)), timeout_(timeout) {}
  std::string Message() const override;
  bool Matches(const Error& target) const override;
  const std::string& Method() const { return method_; }
  Duration Timeout() const { return timeout_; }

 private:
  std::string method_;
  Duration timeout_;
};

// An error reply of the app-server: "<method>: <message> (code=<code>)".
class codexRPCError final : public ErrorValue {
 public:
  codexRPCError(std::string method, std::string message, int code)
      : method_(std::move(method)), message_(std::move(message)), code_(code) {}
  std::string Message() const override;
  int Code() const { return code_; }
  const std::string& RPCMessage() const { return message_; }

 private:
  std::string method_, message_;
  int code_;
};

// Process gone, handshake timeout or a failed write.
bool isCodexTransportError(const tavix::Error& err);
bool isCodexHandshakeRPC(std::string_view method);

// The goal record of the app-server.
struct codexGoal {
  std::string threadId, objective, status;
  std::optional<std::int64_t> tokenBudget;  // none: unlimited
  std::int64_t tokensUsed = 0, timeUsedSeconds = 0, createdAt = 0, updatedAt = 0;
};

// The changeable part of a goal; what is unset is left out of "thread/goal/set".
struct codexGoalUpdate {
  std::optional<std::string> objective;
  std::string status;
  std::optional<std::int64_t> tokenBudget;
};

// A goal notification of the client's own thread.
struct codexGoalEvent {
  std::string ThreadID, TurnID;
  std::optional<codexGoal> Goal;  // none when cleared
  bool Cleared = false;
};

struct codexGoalThreadState {
  bool idle = false;
  std::string turnID;  // the turn in progress, when not idle; may be empty
};

// The hooks an attempt installs in its client; each may be empty. They run on the
// reader thread (or, for approvals, wherever the server request is handled) and must
// not block; a hook may hold what it is given back until the next beforeWait or the
// reader's next read.
struct codexClientHooks {
  // Takes the message it is handed (a hook taking `Message` by value fits).
  std::function<void(Message&&)> onMessage;
  std::function<void(const std::string&)> onSemanticActivity;
  std::function<void(bool aborted)> onTurnDone;
  std::function<void(const codexGoalEvent&)> onGoal;
  // Before the reader thread handles a server request itself, which may wait for an
  // approver: what the other hooks held back goes out first.
  std::function<void()> beforeWait;
};

struct codexClientOptions {
  Config cfg;
  tavix::Logger log;
  // Writes one whole frame (newline included); the client serialises calls.
  std::function<tavix::Error(std::string_view)> write;
  Duration handshakeTimeout{0};  // 30 s when 0 or less
  ApprovalCallback onApproval;
  std::string approvalPolicy;  // "auto", "prompt", "deny" (elicitations)
  TraceCallback trace;
  bool planMode = false;
  // Server requests run on threads of their own, one at a time, so that a reply the
  // live-input handler waits for is not held up behind an approval.
  bool asyncServerRequests = false;
  Context runCtx;
  codexClientHooks hooks;
  // Every line is read the general way (nlohmann's document), never the one-pass way;
  // for tests that hold the two readings side by side.
  bool generalReadingOnly = false;
};

struct codexPlanApproval;
struct codexFastReader;
std::shared_ptr<codexFastReader> newCodexFastReader();

// What the handling of a raw "item/..." notification reads from it, filled by either
// reading of the line; the views point into that reading's document.
struct codexItemView {
  std::string_view method;
  std::string_view delta;  // "params"."delta" when a string
  bool hasItem = false;    // "params"."item" is an object; the members below are its
  std::string_view type, id, command, aggregatedOutput, text;
  bool phaseIsString = false;
  std::string_view phase;
  const Json* item = nullptr;  // the general reading's item (for its "changes"); may be null
};

// The state of one app-server connection. Created per process, never reused.
class codexClient {
 public:
  explicit codexClient(codexClientOptions opts);
  codexClient(const codexClient&) = delete;
  codexClient& operator=(const codexClient&) = delete;

  // Sends one request and waits for its reply, the process's end or ctx's end.
  tavix::Result<Json> request(const Context& ctx, const std::string& method, const Json& params);
  void notify(const std::string& method);
  void respond(const Json& id, const Json& result);
  void respondError(const Json& id, int code, const std::string& message);

  // One line of standard output, already trimmed and non-empty. `padded`: the line
  // lies in a LineReader's buffer, whose padding lets it be parsed where it lies.
  void handleLine(std::string_view line, bool padded = false);
  // The reader's end: fails every pending request and every later one with `err`.
  void markProcessExited(tavix::Error err);
  tavix::Error getProcessErr() const;
  // Fires (stays fired) once the process has exited.
  SelectCase processDoneCase() { return processDone_->DiscardCase(); }
  bool processExited() const { return processDone_->Closed(); }

  // Per-run state shared with the driver.
  void setThreadID(std::string id);
  std::string threadID() const;
  void setTurnID(std::string id);
  std::string turnID() const;
  void setTurnError(const std::string& message);
  std::string getTurnError() const;
  void resetForNextTurn();
  void setPlanApprovalDecision(std::string decision);
  void setApprovedPlanSnapshot(std::string_view plan);
  std::string getApprovedPlanSnapshot() const;
  bool planApprovalTerminal() const;
  std::string planExecutionDecision() const;
  void setPlanMode(bool on);
  bool isPlanMode() const;
  void setApprover(ApprovalCallback cb);
  ApprovalCallback approver() const;
  TokenUsage usage() const;
  std::int64_t lastRequestID() const;

  // Goal mode: requests bounded by their own deadline and wrapped "codex <method>: ".
  tavix::Result<Json> goalRequest(const Context& ctx, const std::string& method, const std::string& thread,
                                  Json params);
  tavix::Result<std::optional<codexGoal>> getGoal(const Context& ctx, const std::string& thread);
  tavix::Result<codexGoal> setGoal(const Context& ctx, const std::string& thread, const codexGoalUpdate& update);
  tavix::Result<codexGoalThreadState> goalThreadState(const Context& ctx);
  void handleGoalNotification(const std::string& method, const Json& params);

  // Live input: sends `text` into the running turn; "accepted", "not_sent" or
  // "uncertain", never an error.
  std::string steer(const Context& ctx, const std::string& thread, const std::string& turn,
                    const std::string& clientMessageID, const std::string& text);

  // Waits for the server requests still running on their own threads.
  void joinServerRequests();

  // Exposed for tests of the pieces.
  // How many lines the one-pass reading took (reader thread).
  std::size_t onePassLines() const { return onePassLines_; }
  void handleNotification(const Json& frame);
  void handleServerRequest(const Json& frame);
  void extractUsageFromMap(const Json& object);
  // (decision, feedback) after a planning turn without the app-server's own question.
  std::pair<std::string, std::string> synthesizePlanApproval(const std::string& plan);

 private:
  tavix::Error writeFrame(const Json& frame);
  void handleResponse(const Json& frame);
  void handleRawNotification(const std::string& method, const Json& params);
  // The one-pass reading of the usual notifications; false (nothing done) for a line
  // that takes the general way.
  bool handleLineFast(std::string_view line, bool padded);
  void handleRawItem(const codexItemView& v);
  // Whether a notification of thread `thread` belongs to another thread than ours.
  bool otherThread(std::string_view thread) const;
  // The same on the reader thread, from its copy of the thread id, which it takes
  // again (under turnMu_) only after setThreadID has changed it.
  bool otherThreadOnReader(std::string_view thread);
  void handleEvent(const Json& ev);
  void message(Message&& m);
  void activity(const std::string& description);
  void turnDone(bool aborted);
  void trace(const char* channel, const std::string& content, const std::string& raw = "");
  void handlePlanApprovalRequest(const Json& id, const codexPlanApproval& approval);
  tavix::Result<ApprovalAnswer> ask(const ApprovalRequest& req);

  codexClientOptions o_;
  mutable std::mutex writeMu_;
  jsonRPCCalls calls_{1};
  std::shared_ptr<Queue<std::monostate>> processDone_;
  Duration handshakeTimeout_;

  mutable std::mutex turnMu_;
  std::string threadID_, turnID_;
  bool turnStarted_ = false;
  // Counts the changes of threadID_ (written under turnMu_), so that the reader knows
  // when its copy is out of date without taking the lock for every line.
  std::atomic<std::uint64_t> threadIDVersion_{0};

  mutable std::mutex planModeMu_;
  bool planMode_ = false;
  mutable std::mutex planMu_;
  std::string planApprovalDecision_, approvedPlanSnapshot_;
  mutable std::mutex turnErrorMu_;
  std::string turnError_;
  mutable std::mutex usageMu_;
  TokenUsage usage_;
  mutable std::mutex approverMu_;
  ApprovalCallback onApproval_;

  // Reader thread only.
  // Which notifications the app-server speaks: not known before its first turn or item
  // notification, then the raw item notifications or the legacy "codex/event" ones.
  enum class dialect { unknown, raw, legacy };
  dialect notificationProtocol_ = dialect::unknown;
  std::set<std::string> completedTurnIDs_;
  std::shared_ptr<codexFastReader> fast_;  // null: every line the general way
  std::size_t onePassLines_ = 0;
  std::string readerThreadID_;             // the reader's copy of threadID_
  std::uint64_t readerThreadIDVersion_ = 0;
  std::string activityText_;               // the description being handed to the hook

  // Held for the whole handling of one server request run on its own thread.
  std::mutex serverRequestMu_;
  // Last: its destructor joins the server-request threads before the rest goes.
  OwnedThreads serverRequests_;
};

// --- command line --------------------------------------------------------------------
std::vector<std::string> buildCodexArgs(const tavix::Logger& log, const ExecOptions& opts);
std::vector<std::string> filterCodexConfigOverrides(const std::vector<std::string>& args, const re2::RE2& key,
                                                    std::string_view ns, const tavix::Logger& log);
std::vector<std::string> filterCodexProfileFlags(const std::vector<std::string>& args, const tavix::Logger& log);
std::vector<std::string> filterCodexShellEnvConfigOverrides(const std::vector<std::string>& args,
                                                            const tavix::Logger& log);

// --- thread start / resume -------------------------------------------------------------
struct codexThreadStart {
  std::string threadID;
  bool resumed = false;
};
tavix::Result<codexThreadStart> startOrResumeThread(codexClient& client, const Context& ctx, const tavix::Logger& log,
                                                    const ExecOptions& opts);

// Pieces shared by thread and turn parameters.
Json codexApprovalPolicy(bool hasApprover);
Json codexApprovalsReviewer(bool hasApprover);
Json codexSandboxPolicyForRunMode(bool planMode);
// The turn's sandbox policy for what the configuration says a fresh thread runs with
// (`config/read`'s "config": its `sandbox_mode` and `sandbox_workspace_write`); none
// when the configuration names no mode this knows.
std::optional<Json> codexSandboxPolicyFromConfig(const Json& config);
// The sandbox a thread of this task runs with outside plan mode, as the app-server's
// own configuration has it; none (logged) when it cannot be read.
std::optional<Json> readCodexExecutionSandbox(codexClient& client, const Context& ctx, const std::string& cwd,
                                              const tavix::Logger& log);
void applyCodexReasoningEffort(Json& params, const std::string& level);
void applyCodexServiceTier(Json& params, const std::string& tier);

// --- plan mode -------------------------------------------------------------------------
struct codexPlanOption {
  std::string Label, Description;
};
struct codexPlanQuestion {
  std::string ID, Header, Question;
  std::vector<codexPlanOption> Options;
};
struct codexPlanApproval {
  ApprovalRequest request;
  std::string questionID;
  std::map<std::string, std::string> decisionToLabel;
};
bool isCodexProposedPlanQuestion(std::string_view header, std::string_view question);
std::string classifyCodexPlanOption(std::string_view label, std::string_view description);
codexPlanApproval buildCodexPlanApproval(const codexPlanQuestion& q);
std::optional<codexPlanApproval> codexUserInputAsPlanApproval(const Json& params);
std::string codexLabelForDecision(const codexPlanApproval& a, const std::string& decision, bool& found);
std::pair<ApprovalRequest, std::string> buildCodexUserInputApproval(const Json& params);
ApprovalRequest buildCodexPermissionApproval(const Json& params);
Json codexPermissionsApprovalResponse(const Json& params, const tavix::Logger* log);

// --- turn loop helpers -------------------------------------------------------------------
Duration codexFirstTurnNoProgressTimeout(Duration semantic);
bool isCodexSemanticProgressActivity(std::string_view d);
bool isCodexFirstTurnProgressActivity(std::string_view d);
std::string codexRevisePrompt(std::string_view feedback);
std::string codexExecuteClearedContextPrompt(std::string_view plan);
std::string codexTurnInputText(const ExecOptions& opts, const std::string& prompt, bool resumed);
// The OnActivity name of a semantic activity description; empty for none.
std::string codexActivityName(std::string_view description);

// --- diagnostics ---------------------------------------------------------------------------
struct codexTimeoutDiagnostic {
  int Kind = 0;  // 1 semantic inactivity, 2 no progress after running
  Duration Timeout{0};
  std::string LastActivity, ThreadID, TurnID, Model, CodexVersion;
};
std::string buildCodexTimeoutDiagnosticError(const codexTimeoutDiagnostic& d, const std::string& stderrTail);
std::string formatCodexDiagnosticFields(const codexTimeoutDiagnostic& d);
std::string detectCodexVersionForDiagnostics(const std::string& exe, const std::vector<std::string>& env,
                                             const tavix::Logger* log);
std::string describeCodexSemanticActivity(const Message& m);
void logCodexAgentMessage(const tavix::Logger* log, const Message& m);

// --- usage from rollout files ------------------------------------------------------------
struct codexSessionUsage {
  TokenUsage usage;
  std::string model;
};
std::string codexSessionRoot(const std::string& codexHome);
std::vector<std::string> findCodexSessionRollouts(const std::string& root, const std::string& threadID);
std::optional<std::string> readCodexRolloutThreadID(const std::string& path);
std::optional<codexSessionUsage> parseCodexSessionFileSince(const std::string& path,
                                                            std::optional<std::chrono::system_clock::time_point> start,
                                                            bool resumed);
std::optional<codexSessionUsage> scanCodexSessionUsage(std::chrono::system_clock::time_point start,
                                                       const std::string& codexHome, const std::string& threadID,
                                                       bool resumed);

// --- goal mode ---------------------------------------------------------------------------
// Package settings; tests lengthen the tick so that only the app-server's own signals
// drive a goal run.
extern Duration codexGoalTick;            // how often a goal run reads its goal again
extern Duration codexGoalStopAckTimeout;  // a stopping goal's wait for an idle thread

bool isKnownCodexGoalStatus(std::string_view status);
GoalSnapshot codexGoalSnapshot(const codexGoal& g);
bool sameGoalSnapshot(const GoalSnapshot& a, const GoalSnapshot& b);
// The goal of a "thread/goal/get" or "thread/goal/set" result; none for a null goal.
tavix::Result<std::optional<codexGoal>> decodeCodexGoalResponse(const Json& result, const std::string& thread);
tavix::Result<codexGoal> decodeCodexGoal(const Json& goal, const std::string& thread);

struct codexGoalRunResult {
  std::optional<GoalSnapshot> snapshot;
  tavix::Error err;
};
// Sets the goal and follows it until it stops; runs on the driver thread. `wake` and
// `turnDone` are filled without waiting by the client's hooks.
codexGoalRunResult runGoal(codexClient& client, const Context& ctx, Queue<std::monostate>& wake,
                           Queue<bool>& turnDone, const ExecOptions& opts);

// The driver's goal mode after the thread is known: the goal read, the prompt handed
// to a fresh thread, the goal run, and the run's status.
struct codexGoalModeOutcome {
  std::string status = "completed", error;
  std::optional<GoalSnapshot> snapshot;
};
codexGoalModeOutcome runCodexGoalMode(codexClient& client, const Context& ctx, Queue<std::monostate>& wake,
                                      Queue<bool>& turnDone, const ExecOptions& opts, const std::string& prompt,
                                      bool resumed);

// --- live input ------------------------------------------------------------------------------
// Lets live-input handlers reach the client only while it exists: handlers that come
// after `close` answer "not_sent", and `close` waits for the one still running (which
// returns promptly once the process has gone).
class codexLiveInputGate {
 public:
  explicit codexLiveInputGate(codexClient* client) : client_(client) {}
  std::string steer(const Context& ctx, const std::string& thread, const std::string& turn,
                    const std::string& clientMessageID, const std::string& text);
  void close();

 private:
  std::shared_mutex mu_;  // shared: a steer in flight; exclusive: close
  codexClient* client_;   // null once closed
};

// Registers the turn's handler through OnLiveInput; the returned stop function ends the
// registration (and does nothing when none was made).
std::function<void()> registerCodexLiveInput(const std::shared_ptr<codexLiveInputGate>& gate,
                                             const Context& runCtx, const ExecOptions& opts,
                                             const std::string& thread, const Json& turnStartReply);

}  // namespace tavix::agent
