#include "agent/claude/driver.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "agent/agent_process.h"
#include "agent/child_env.h"
#include "agent/claude/claude.h"
#include "agent/pipe_io.h"
#include "base/pooled_thread.h"
#include "base/process.h"
#include "base/queue.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/thread_name.h"

namespace tavix::agent {

std::vector<std::string> claudeSDKArgs(const claudeSDKOptions& opts) {
  std::vector<std::string> args = {"-p", "--output-format", "stream-json", "--input-format", "stream-json",
                                   "--verbose"};
  if (!opts.PermissionMode.empty()) args.insert(args.end(), {"--permission-mode", opts.PermissionMode});
  if (!opts.Model.empty()) args.insert(args.end(), {"--model", opts.Model});
  if (!opts.AppendSystemPrompt.empty()) args.insert(args.end(), {"--append-system-prompt", opts.AppendSystemPrompt});
  if (!opts.Resume.empty()) args.insert(args.end(), {"--resume", opts.Resume});
  if (opts.MaxTurns > 0) args.insert(args.end(), {"--max-turns", std::to_string(opts.MaxTurns)});
  if (!opts.Settings.empty()) args.insert(args.end(), {"--settings", opts.Settings});
  if (!opts.SettingSources.empty()) {
    args.insert(args.end(), {"--setting-sources", JoinStrings(opts.SettingSources, ",")});
  }
  return args;
}

namespace {

std::vector<claudeSDKBlock> contentBlocks(const Json& message, bool toolResultsOnly) {
  std::vector<claudeSDKBlock> out;
  const Json* content = message.is_object() ? FindKey(message, "content") : nullptr;
  if (!content || !content->is_array()) return out;
  auto str = [](const Json& obj, const char* key) {
    std::string v;
    (void)ReadField(obj, key, v);
    return v;
  };
  for (const Json& b : *content) {
    if (!b.is_object()) continue;
    std::string type = str(b, "type");
    claudeSDKBlock block;
    if (type == "tool_result") {
      block.kind = claudeSDKBlock::Kind::ToolResult;
      block.toolUseID = str(b, "tool_use_id");
      if (const Json* c = FindKey(b, "content")) block.content = *c;
    } else if (toolResultsOnly) {
      continue;
    } else if (type == "text") {
      block.kind = claudeSDKBlock::Kind::Text;
      block.text = str(b, "text");
    } else if (type == "thinking") {
      block.kind = claudeSDKBlock::Kind::Thinking;
      block.text = str(b, "thinking");
      if (block.text.empty()) block.text = str(b, "text");
    } else if (type == "tool_use") {
      block.kind = claudeSDKBlock::Kind::ToolUse;
      block.id = str(b, "id");
      block.name = str(b, "name");
      if (const Json* in = FindKey(b, "input"); in && in->is_object()) block.input = *in;
    } else {
      continue;
    }
    out.push_back(std::move(block));
  }
  return out;
}

claudeSDKResultMessage resultMessage(const Json& ev) {
  claudeSDKResultMessage r;
  (void)ReadField(ev, "session_id", r.sessionID);
  (void)ReadField(ev, "is_error", r.isError);
  (void)ReadField(ev, "result", r.result);
  if (const Json* errs = FindKey(ev, "errors"); errs && errs->is_array()) {
    for (const Json& e : *errs) {
      if (e.is_string()) r.errors.push_back(e.get<std::string>());
    }
  }
  r.usage = Json::object();
  if (const Json* u = FindKey(ev, "usage"); u && u->is_object()) r.usage = *u;
  if (const Json* mu = FindKey(ev, "modelUsage"); mu && mu->is_object()) r.usage["modelUsage"] = *mu;
  return r;
}

// The reader thread parses Claude's output; typed messages go to `events` (waiting
// sends, so none is lost while the caller is slower), control requests are answered
// on the reader thread itself. `events` is closed when the output ends; what ended
// it is in streamErr_, written by the reader before the close and read by the caller
// after it.
class client final : public claudeSDKClient {
 public:
  client(Context caller, Context ctx, CancelFunc cancel, claudeSDKOptions opts, std::unique_ptr<agentProcess> proc)
      : caller_(std::move(caller)),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)),
        opts_(std::move(opts)),
        proc_(std::move(proc)) {
    reader_ = PooledThread([this] { SetThreadName("claude reader"); read(); });
  }

  ~client() override { disconnect(); }

  tavix::Error Query(const std::string& prompt) override {
    return proc_->Stdin().WriteAll(ctx_, buildClaudeInput(prompt) + "\n");
  }

  tavix::Result<std::optional<claudeSDKMessageEvent>> Receive() override {
    {
      // Asking for the next message means the caller is done with the ones before.
      std::lock_guard lk(orderMu_);
      finished_ = returned_;
    }
    orderCv_.notify_all();
    // The caller's context, not the connection's: when the reader stops Claude over a
    // broken stream, the caller still learns why.
    auto ev = events_.Recv(caller_);
    if (ev) {
      std::lock_guard lk(orderMu_);
      ++returned_;
      return std::optional<claudeSDKMessageEvent>(std::move(*ev));
    }
    if (!Is(ev.error(), ErrQueueClosed)) return Fail(ev.error());
    if (streamErr_) return Fail(streamErr_);
    return std::optional<claudeSDKMessageEvent>();
  }

  void disconnect() {
    if (!reader_.joinable()) return;
    {
      std::lock_guard lk(orderMu_);
      listening_ = false;
    }
    orderCv_.notify_all();
    events_.Close();
    proc_->Stdin().Close();
    // Claude ends once its input is closed; one that does not is stopped.
    if (auto r = SelectFor(Context::Background(), claudeKillGrace, {readerDone_.Case()}); r && *r == kSelectTimedOut) {
      cancel_();
    }
    reader_.join();
  }

 private:
  void answer(const std::string& requestID, const claudeSDKPermissionResult& res, const Json& input) {
    std::string line = res.allow ? claudeControlResponse(requestID, "allow", res.updatedInput)
                                 : claudeControlResponse(requestID, "deny", input, res.message);
    // Not bound to the run: an answer to a run that is stopping still goes out if
    // Claude reads it, and a closed input ends the write anyway.
    if (tavix::Error err = proc_->Stdin().WriteAll(Context::Background(), line + "\n")) {
      opts_.Logger.Warn("claude: failed to write control response", {{"error", err}});
    }
  }

  // The callback sees the run as Claude saw it when asking: every message sent before
  // the request has been handled by the caller (or the caller stopped listening).
  void waitForCaller() {
    auto reg = ctx_.OnDone([this] {
      { std::lock_guard lk(orderMu_); }
      orderCv_.notify_all();
    });
    {
      std::unique_lock lk(orderMu_);
      orderCv_.wait(lk, [&] { return finished_ >= sent_ || !listening_ || ctx_.Done(); });
    }
    reg.Reset();
  }

  // False when the request cannot be answered at all.
  bool controlRequest(const Json& ev) {
    std::string requestID;
    if (ReadField(ev, "request_id", requestID) || requestID.empty()) return false;
    const Json* req = FindKey(ev, "request");
    std::string tool;
    if (!req || !req->is_object() || ReadField(*req, "tool_name", tool)) {
      answer(requestID, {false, Json::object(), "control request could not be decoded"}, Json::object());
      return true;
    }
    Json input = Json::object();
    if (const Json* in = FindKey(*req, "input"); in && in->is_object()) input = *in;
    claudeSDKPermissionResult res{true, input, ""};
    if (opts_.CanUseTool) {
      waitForCaller();
      res = opts_.CanUseTool(ctx_, tool, input);
    }
    answer(requestID, res, input);
    return true;
  }

  void read() {
    LineReader lines([this](char* b, std::size_t n) { return proc_->Stdout().Read(ctx_, b, n); },
                     kStreamLineInitialBuffer, kStreamLineMaxBytes);
    bool sawResult = false;
    tavix::Error err;
    for (;;) {
      auto next = lines.Next();
      if (!next) {
        err = Wrap(next.error(), "claude stdout read error");
        break;
      }
      if (!*next) break;
      auto parsed = ParseJSON(TrimSpace(**next));
      if (!parsed || !parsed->is_object()) continue;
      std::string type;
      (void)ReadField(*parsed, "type", type);
      std::optional<claudeSDKMessageEvent> ev;
      if (type == "assistant" || type == "user") {
        const Json* m = FindKey(*parsed, "message");
        auto blocks = contentBlocks(m ? *m : Json(), type == "user");
        if (!blocks.empty()) ev = claudeSDKContentMessage{type, std::move(blocks)};
      } else if (type == "system") {
        std::string subtype;
        (void)ReadField(*parsed, "subtype", subtype);
        ev = claudeSDKSystemMessage{subtype};
      } else if (type == "result") {
        ev = resultMessage(*parsed);
        sawResult = true;
        proc_->Answered();
      } else if (type == "control_request") {
        if (!controlRequest(*parsed)) {
          err = NewError("claude sent a control_request without a request_id; it cannot be answered");
          break;
        }
      }
      // A failed send means the caller stopped listening; reading goes on so that
      // Claude can finish.
      if (ev && !events_.Send(ctx_, std::move(*ev))) {
        std::lock_guard lk(orderMu_);
        ++sent_;
      }
    }
    proc_->Stdout().Close();
    // A broken stream cannot be finished: Claude is stopped rather than waited for.
    if (err) proc_->Stop();
    tavix::Error exitErr = proc_->Wait();
    if (!err && exitErr && !sawResult && !ctx_.Done()) err = Wrap(exitErr, "claude exited with error");
    streamErr_ = err;
    events_.Close();
    readerDone_.Notify();
  }

  Context caller_;  // the caller's context
  Context ctx_;     // the connection's: a child of the caller's that stops Claude
  CancelFunc cancel_;
  claudeSDKOptions opts_;
  std::unique_ptr<agentProcess> proc_;
  Queue<claudeSDKMessageEvent> events_{64};
  // How far the caller has got: orderMu_ guards the counts of messages sent, returned
  // and finished with, and whether the caller still listens.
  std::mutex orderMu_;
  std::condition_variable orderCv_;
  std::uint64_t sent_ = 0, returned_ = 0, finished_ = 0;
  bool listening_ = true;
  tavix::Error streamErr_;
  WakeupSignal readerDone_;
  PooledThread reader_;  // last: joined before the members above go
};

}  // namespace

tavix::Error withClaudeSDKClient(const Context& parent, const claudeSDKOptions& opts,
                                 const std::function<tavix::Error(claudeSDKClient&)>& fn) {
  std::string exe = opts.ExecutablePath.empty() ? "claude" : opts.ExecutablePath;
  auto resolved = LookPath(exe);
  if (!resolved) return Wrapf(resolved.error(), "claude executable not found at {}", Quote(exe));
  auto [ctx, cancel] = WithCancel(parent);
  agentProcessSpec spec;
  spec.program = *resolved;
  spec.args = claudeSDKArgs(opts);
  spec.env = buildEnv(opts.Env, {});
  spec.dir = opts.Cwd;
  spec.stderrSink = std::make_shared<logWriter>(opts.Logger, "[claude:stderr] ");
  spec.killGrace = claudeKillGrace;
  spec.waitDelay = claudeWaitDelay;
  spec.exitGrace = claudeExitGrace;
  auto proc = agentProcess::Start(ctx, spec);
  if (!proc) {
    cancel();
    return Wrap(proc.error(), "start claude");
  }
  tavix::Error err;
  {
    client c(parent, ctx, cancel, opts, std::move(*proc));
    err = fn(c);
  }
  cancel();
  return err;
}

}  // namespace tavix::agent
