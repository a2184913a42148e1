// An agent backend for the task runner's tests: each Execute plays the next scripted
// attempt (the last one repeats) on a worker of the session, so a test decides which
// messages the drain sees, when activity is reported and which result comes, and can
// hold the run at a gate until it has checked what was posted so far. Every Execute is
// recorded with its prompt and options.
//
//   ScriptedBackend backend;
//   backend.Add([](ScriptedRun& run) {
//     run.Send(Text("hello"));
//     run.Finish(Completed("done"));
//   });
//
// A play that returns without Finish leaves the result queue open, as a backend that
// is still busy would; the run then ends only through its context.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "base/context.h"
#include "base/queue.h"

namespace tavix::daemon::testing {

class ScriptedRun {
 public:
  ScriptedRun(Context ctx, std::shared_ptr<agent::Session> session, agent::ExecOptions opts)
      : ctx(std::move(ctx)), session_(std::move(session)), opts(std::move(opts)) {}

  // Waits for room, so nothing a test sends is dropped; false once the run ended.
  bool Send(agent::Message m) { return !session_->Messages->Send(ctx, std::move(m)); }
  void Activity(const std::string& kind) {
    if (opts.OnActivity) opts.OnActivity(kind);
  }
  // Delivers the result and closes both queues, in the order of the backend contract.
  void Finish(agent::Result r) {
    (void)session_->Result->Send(ctx, std::move(r));
    session_->Result->Close();
    session_->Messages->Close();
  }
  // Blocks until the run's context ends.
  void WaitForCancel() const { ctx.Wait(); }
  // Waits for the run's context to end, then delivers `r` as an agent killed by that
  // end does: its last words arrive after the cancel.
  void FinishAfterCancel(agent::Result r) {
    ctx.Wait();
    (void)session_->Result->Send(Context::Background(), std::move(r));
    session_->Result->Close();
    session_->Messages->Close();
  }

  const Context ctx;

 private:
  std::shared_ptr<agent::Session> session_;

 public:
  const agent::ExecOptions opts;
};

class ScriptedBackend final : public agent::Backend {
 public:
  using Play = std::function<void(ScriptedRun&)>;
  struct Call {
    std::string prompt;
    agent::ExecOptions opts;
  };

  void Add(Play play) { attempts_.push_back({Error{}, std::move(play)}); }
  // An attempt whose Execute fails with `err` before anything starts.
  void AddStartError(Error err) { attempts_.push_back({std::move(err), nullptr}); }

  tavix::Result<std::shared_ptr<agent::Session>> Execute(const Context& ctx, const std::string& prompt,
                                                         agent::ExecOptions opts) override {
    Attempt attempt;
    {
      std::lock_guard lk(mu_);
      calls_.push_back({prompt, opts});
      attempt = attempts_.at(std::min(next_, attempts_.size() - 1));
      ++next_;
    }
    if (attempt.startError) return Fail(attempt.startError);
    std::pair<Context, CancelFunc> run = WithCancel(ctx);
    std::shared_ptr<agent::Session> session = agent::NewSession(run.second);
    // The worker holds the session's queues, not the session, which owns the worker.
    auto view = std::make_shared<agent::Session>();
    view->Messages = session->Messages;
    view->Result = session->Result;
    session->workers->Start(
        [play = attempt.play, script = std::make_shared<ScriptedRun>(run.first, view, std::move(opts))] {
          play(*script);
        });
    return session;
  }

  std::vector<Call> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  struct Attempt {
    Error startError;
    Play play;
  };
  std::vector<Attempt> attempts_;  // fixed before the first Execute
  mutable std::mutex mu_;          // guards calls_ and next_
  std::vector<Call> calls_;
  std::size_t next_ = 0;
};

inline agent::Message Text(std::string s) { return agent::Message{.Type = "text", .Content = std::move(s)}; }
inline agent::Message Thinking(std::string s) { return agent::Message{.Type = "thinking", .Content = std::move(s)}; }
inline agent::Message ToolUse(std::string tool, std::string callID, Json input = Json()) {
  return agent::Message{.Type = "tool-use", .Tool = std::move(tool), .CallID = std::move(callID), .Input = std::move(input)};
}
inline agent::Message ToolResult(std::string tool, std::string callID, std::string output) {
  return agent::Message{.Type = "tool-result", .Tool = std::move(tool), .CallID = std::move(callID), .Output = std::move(output)};
}
inline agent::Message SessionStatus(std::string id) {
  return agent::Message{.Type = "status", .Status = "running", .SessionID = std::move(id)};
}
inline agent::Result Outcome(std::string status, std::string error = "", std::string session = "") {
  agent::Result r;
  r.Status = std::move(status);
  r.Error = std::move(error);
  r.SessionID = std::move(session);
  return r;
}
inline agent::Result Completed(std::string output, std::string session = "") {
  agent::Result r = Outcome("completed", "", std::move(session));
  r.Output = std::move(output);
  return r;
}

}  // namespace tavix::daemon::testing
