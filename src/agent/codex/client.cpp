/*
 * Speaks JSON-RPC with the app-server, one frame per line. request() opens a box under a new id,
 * writes the frame and blocks; the reader thread feeds handleLine, which puts a response into the
 * box of its id and passes server requests and notifications to their handlers. When the output
 * ends, markProcessExited closes the call table and then processDone_, which frees whoever still
 * waits. The turn, error, plan, mode, approver and usage state each have their own mutex, and the
 * getters return copies.
 */
#include <array>
#include <tuple>

#include "agent/codex/codex.h"
#include "base/scope_exit.h"
#include "base/strings.h"

namespace tavix::agent {

const tavix::Error errCodexProcessExited = NewError("codex process exited");

namespace {

constexpr Duration kDefaultHandshakeTimeout = std::chrono::seconds(30);

// An indent of -1 keeps the frame on one line and line breaks inside strings are escaped, so the
// added "\n" is the only one. With `replace`, invalid UTF-8 becomes a replacement character
// instead of an exception.
std::string encodeFrame(const Json& frame) {
  return frame.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string codexHandshakeTimeoutError::Message() const {
  return "codex app-server handshake timeout: " + method_ + " did not respond after " + FormatDuration(timeout_);
}

// Lets a caller that checks for ErrDeadlineExceeded recognise this timeout without knowing its
// type.
bool codexHandshakeTimeoutError::Matches(const Error& target) const { return target == ErrDeadlineExceeded; }

std::string codexRPCError::Message() const {
  return method_ + ": " + message_ + " (code=" + std::to_string(code_) + ")";
}

// The methods listed here are held to the handshake timeout in request(); a call of another method
// waits as long as its context allows.
bool isCodexHandshakeRPC(std::string_view method) {
  static constexpr std::array<std::string_view, 5> kMethods = {"initialize", "thread/start", "thread/resume",
                                                               "thread/name/set", "turn/start"};
  for (std::string_view m : kMethods) {
    if (m == method) return true;
  }
  return false;
}

bool isCodexTransportError(const tavix::Error& err) {
  if (!err) return false;
  if (Is(err, errCodexProcessExited)) return true;
  // The timeout may lie under wrapping errors, so the chain is searched.
  for (Error e = err; e; e = e.Unwrap()) {
    if (As<codexHandshakeTimeoutError>(e)) return true;
  }
  // Matches the "write <method>" text that request() puts on a failed write; the two must change
  // together. Only the outermost message is tested.
  return HasPrefix(err.Message(), "write ");
}

// Plan mode and approver are copied out of the options because their setters replace them later. A
// handshake timeout of zero or less becomes 30 seconds.
codexClient::codexClient(codexClientOptions opts)
    : o_(std::move(opts)),
      processDone_(std::make_shared<Queue<std::monostate>>(1)),
      handshakeTimeout_(o_.handshakeTimeout >= Duration{1} ? o_.handshakeTimeout : kDefaultHandshakeTimeout),
      planMode_(o_.planMode),
      onApproval_(o_.onApproval),
      fast_(o_.generalReadingOnly ? nullptr : newCodexFastReader()) {}

tavix::Error codexClient::writeFrame(const Json& frame) {
  std::string line = encodeFrame(frame);
  // Several threads write frames; the lock keeps one frame's bytes from landing inside another's.
  std::lock_guard lk(writeMu_);
  if (!o_.write) return NewError("codex stdin is not connected");
  return o_.write(line);
}

tavix::Result<Json> codexClient::request(const Context& ctx, const std::string& method, const Json& params) {
  if (ctx.Done()) return Fail(ctx.Err());
  const bool handshake = isCodexHandshakeRPC(method);
  Context waitCtx = ctx;
  CancelFunc release = [] {};
  // ctx and waitCtx stay separate so that contextError can tell a silent server from a caller who
  // gave up.
  if (handshake) std::tie(waitCtx, release) = WithTimeout(ctx, handshakeTimeout_);
  ScopeExit releaseOnExit([&release] { release(); });

  // Opened before the write: a quick reply would otherwise find no box and be lost.
  auto opened = calls_.open(method);
  if (!opened) return Fail(opened.error());
  const std::int64_t id = opened->id;
  const jsonRPCCalls::Box box = std::move(opened->box);
  auto forget = [&] { calls_.forget(id); };
  Json frame = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  if (tavix::Error err = writeFrame(frame)) {
    forget();
    return Fail(Wrapf(err, "write {}", method));
  }
  if (method == "turn/start") {
    std::string thread;
    if (params.is_object()) {
      auto it = params.find("threadId");
      if (it != params.end() && it->is_string()) thread = it->get<std::string>();
    }
    o_.log.Info("codex turn/start sent", {{"request_id", id}, {"thread_id", thread}});
  }
  auto contextError = [&]() -> tavix::Error {
    // The wait ended though the caller's context did not, so it was the handshake timeout that ran
    // out.
    if (handshake && !ctx.Done()) return MakeError<codexHandshakeTimeoutError>(method, handshakeTimeout_);
    return ctx.Err() ? ctx.Err() : waitCtx.Err();
  };
  std::optional<tavix::Result<Json>> reply;
  // Ends in one of three ways: the reply comes, the process exits, or waitCtx is done, which is
  // the failure case below.
  tavix::Result<std::size_t> which = Select(waitCtx, {box->RecvCase(reply), processDone_->DiscardCase()});
  if (!which) {
    forget();
    return Fail(contextError());
  }
  if (*which == 0 && reply) return std::move(*reply);
  forget();
  // The reply may have landed together with the exit.
  if (std::optional<tavix::Result<Json>> late = box->TryRecv()) return std::move(*late);
  // The exit may be seen although the context has ended too; the context's error then takes
  // precedence.
  if (waitCtx.Done()) return Fail(contextError());
  tavix::Error err = getProcessErr();
  return Fail(err ? err : errCodexProcessExited);
}

void codexClient::notify(const std::string& method) {
  (void)writeFrame(Json{{"jsonrpc", "2.0"}, {"method", method}});
}

void codexClient::respond(const Json& id, const Json& result) {
  (void)writeFrame(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

void codexClient::respondError(const Json& id, int code, const std::string& message) {
  (void)writeFrame(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

void codexClient::trace(const char* channel, const std::string& content, const std::string& raw) {
  if (o_.trace) o_.trace(channel, content, raw);
}

void codexClient::handleLine(std::string_view line, bool padded) {
  if (handleLineFast(line, padded)) return;
  auto parsed = ParseJSON(line);
  // A line that is not a JSON object is dropped without an answer.
  if (!parsed || !parsed->is_object()) return;
  if (o_.trace) {
    o_.trace("raw_stdout", std::string(line), "");
    o_.trace("provider_event", "", std::string(line));
  }
  const Json& frame = *parsed;
  // The members decide the kind: an id with a result or error is a response, an id with a method
  // is a server request, and a method alone is a notification.
  if (frame.contains("id")) {
    if (frame.contains("result") || frame.contains("error")) return handleResponse(frame);
    if (!frame.contains("method")) return;
    if (!o_.asyncServerRequests) {
      // Answering may block the reader for as long as an approval takes, so what it has gathered
      // goes out first.
      if (o_.hooks.beforeWait) o_.hooks.beforeWait();
      return handleServerRequest(frame);
    }
    // The frame is captured by value because the parsed line is gone once handleLine returns. The
    // mutex lets one request be answered at a time.
    serverRequests_.Start("codex server request", [this, frame] {
      std::lock_guard lk(serverRequestMu_);
      if (o_.runCtx.Done()) return;  // the run is over: nobody is left to answer
      handleServerRequest(frame);
    });
    return;
  }
  if (frame.contains("method")) handleNotification(frame);
}

void codexClient::handleResponse(const Json& frame) {
  const Json& idv = frame["id"];
  // The ids given out by request() are integers, so another kind cannot belong to a pending call.
  if (!idv.is_number_integer()) return;
  std::int64_t id = idv.get<std::int64_t>();
  // Taking removes the entry: a duplicate reply, or one for a call already given up, finds nothing
  // and is ignored.
  std::optional<jsonRPCCalls::waiting> p = calls_.take(id);
  if (!p) return;
  auto err = frame.find("error");
  // A null error member is no error: the reply is a success.
  if (err != frame.end() && !err->is_null()) {
    // A malformed error still fails the call: for "error": "boom" the code stays 0 and the message
    // empty.
    int code = 0;
    std::string msg;
    if (err->is_object()) {
      auto c = err->find("code");
      if (c != err->end() && c->is_number_integer()) code = c->get<int>();
      auto m = err->find("message");
      if (m != err->end() && m->is_string()) msg = m->get<std::string>();
    }
    p->box->TrySend(Fail(MakeError<codexRPCError>(p->method, msg, code)));
    return;
  }
  auto res = frame.find("result");
  // {"id": 7, "error": null} has no result and succeeds with a null value.
  p->box->TrySend(res == frame.end() ? Json() : *res);
}

void codexClient::markProcessExited(tavix::Error err) {
  if (!err) err = errCodexProcessExited;
  // The error is in place before the process counts as exited, so that whoever sees
  // the exit reads it.
  if (calls_.close(err)) processDone_->Close();
}

tavix::Error codexClient::getProcessErr() const { return calls_.closedErr(); }

std::int64_t codexClient::lastRequestID() const { return calls_.lastID(); }

void codexClient::setThreadID(std::string id) {
  std::lock_guard lk(turnMu_);
  threadID_ = std::move(id);
  // Raised after the new id is in place and under the same lock.
  threadIDVersion_.fetch_add(1, std::memory_order_release);
}
std::string codexClient::threadID() const {
  std::lock_guard lk(turnMu_);
  return threadID_;
}
void codexClient::setTurnID(std::string id) {
  std::lock_guard lk(turnMu_);
  turnID_ = std::move(id);
}
std::string codexClient::turnID() const {
  std::lock_guard lk(turnMu_);
  return turnID_;
}

void codexClient::setTurnError(const std::string& message) {
  if (message.empty()) return;
  std::lock_guard lk(turnErrorMu_);
  // The first error of a turn is kept; later ones do not replace it.
  if (turnError_.empty()) turnError_ = message;
}
std::string codexClient::getTurnError() const {
  std::lock_guard lk(turnErrorMu_);
  return turnError_;
}

// Without this, an old error would block the next turn's own, as setTurnError keeps the first.
// Thread id, usage and approved plan snapshot carry over. The locks are taken one after another,
// never two at once.
void codexClient::resetForNextTurn() {
  {
    std::lock_guard lk(turnErrorMu_);
    turnError_.clear();
  }
  {
    std::lock_guard lk(planMu_);
    planApprovalDecision_.clear();
  }
  std::lock_guard lk(turnMu_);
  turnStarted_ = false;
  turnID_.clear();
}

void codexClient::setPlanApprovalDecision(std::string decision) {
  std::lock_guard lk(planMu_);
  planApprovalDecision_ = std::move(decision);
}
void codexClient::setApprovedPlanSnapshot(std::string_view plan) {
  std::string t = TrimSpace(plan);
  // A blank plan leaves the earlier snapshot in place.
  if (t.empty()) return;
  std::lock_guard lk(planMu_);
  approvedPlanSnapshot_ = std::move(t);
}
std::string codexClient::getApprovedPlanSnapshot() const {
  std::lock_guard lk(planMu_);
  return approvedPlanSnapshot_;
}
// "deny" settles the plan as well, whereas planExecutionDecision reports just the two decisions
// that let it run.
bool codexClient::planApprovalTerminal() const {
  std::lock_guard lk(planMu_);
  return planApprovalDecision_ == "deny" || planApprovalDecision_ == "allow" ||
         planApprovalDecision_ == "allow_clear_context";
}
std::string codexClient::planExecutionDecision() const {
  std::lock_guard lk(planMu_);
  if (planApprovalDecision_ == "allow" || planApprovalDecision_ == "allow_clear_context") return planApprovalDecision_;
  return {};
}
void codexClient::setPlanMode(bool on) {
  std::lock_guard lk(planModeMu_);
  planMode_ = on;
}
bool codexClient::isPlanMode() const {
  std::lock_guard lk(planModeMu_);
  return planMode_;
}
void codexClient::setApprover(ApprovalCallback cb) {
  std::lock_guard lk(approverMu_);
  onApproval_ = std::move(cb);
}
ApprovalCallback codexClient::approver() const {
  std::lock_guard lk(approverMu_);
  return onApproval_;
}
TokenUsage codexClient::usage() const {
  std::lock_guard lk(usageMu_);
  return usage_;
}

// Waits an hour at a time until no request is left, so in effect without limit. The attempt's
// destructor cancels the run first, and requests not yet begun then return at once.
void codexClient::joinServerRequests() {
  while (!serverRequests_.JoinWithin(std::chrono::hours(1)).empty()) {
  }
}

tavix::Result<ApprovalAnswer> codexClient::ask(const ApprovalRequest& req) {
  // Works on a copy, so no lock is held during the callback and setApprover need not wait for a
  // slow answer.
  ApprovalCallback cb = approver();
  if (!cb) return Fail(NewError("no approver"));
  return cb(o_.runCtx, req);
}

}  // namespace tavix::agent
