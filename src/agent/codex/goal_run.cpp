// The goal run: the goal is set on the thread and followed until it stops, with a
// checkpoint for every change, pause requests obeyed and the running turn stopped once
// the goal is no longer active. Runs on the attempt's driver thread; the reader reaches
// it only through the one-slot wake and turn-done queues.
#include "agent/codex/codex.h"
#include "base/quote.h"

namespace tavix::agent {

namespace {

using Steady = std::chrono::steady_clock;

tavix::Error unsupportedControl(const std::string& value) {
  return Errorf("unsupported codex goal control {}", Quote(value));
}

}  // namespace

codexGoalRunResult runGoal(codexClient& client, const Context& ctx, Queue<std::monostate>& wake,
                           Queue<bool>& turnDone, const ExecOptions& opts) {
  const GoalExecution& goal = *opts.Goal;
  const std::string thread = client.threadID();
  const bool resumedRun = !opts.ResumeSessionID.empty();

  // Checking: the goal the thread has must fit the kind of run.
  auto read = client.getGoal(ctx, thread);
  if (!read) return {std::nullopt, read.error()};
  std::optional<GoalSnapshot> previous;
  if (*read) previous = codexGoalSnapshot(**read);
  if (resumedRun) {
    if (!*read || (*read)->objective != goal.Objective) {
      return {previous, NewError("codex goal resume context missing or changed")};
    }
    if ((*read)->status == "complete") return {previous, {}};
    if (goal.TokenBudget && (*read)->tokenBudget != goal.TokenBudget) {
      return {previous, NewError("codex goal resume budget changed")};
    }
  } else if (*read) {
    return {previous, NewError("codex fresh thread already has a goal")};
  }

  // A pause asked for before the goal was set starts the goal paused.
  std::string initial = "active";
  bool controlsOpen = static_cast<bool>(goal.Controls);
  if (controlsOpen) {
    if (std::optional<std::string> c = goal.Controls->TryRecv()) {
      if (*c != "paused") return {previous, unsupportedControl(*c)};
      initial = "paused";
    } else if (goal.Controls->Closed()) {
      controlsOpen = false;
    }
  }

  // Setting.
  codexGoalUpdate update;
  update.status = initial;
  if (!resumedRun) {
    update.objective = goal.Objective;
    update.tokenBudget = goal.TokenBudget;
  }
  auto set = client.setGoal(ctx, thread, update);
  if (!set) return {std::nullopt, set.error()};
  std::optional<codexGoal> current = std::move(*set);

  // Stand-ins for the queues a run does not watch (absent or closed): never ready.
  Queue<std::string> noControls(1);
  Queue<tavix::Error> noCheckpointErrors(1);
  bool checkpointErrorsOpen = static_cast<bool>(goal.CheckpointErrors);

  std::optional<Steady::time_point> stoppingSince;
  Steady::time_point nextTick = Steady::now() + codexGoalTick;
  for (;;) {
    if (!current || !isKnownCodexGoalStatus(current->status)) {
      return {current ? std::optional<GoalSnapshot>(codexGoalSnapshot(*current)) : std::nullopt,
              NewError("codex goal missing or unsupported state")};
    }
    const GoalSnapshot snapshot = codexGoalSnapshot(*current);
    if (current->objective != goal.Objective) {
      return {snapshot, NewError("codex goal objective changed during execution")};
    }
    if (previous && (previous->TokensUsed > snapshot.TokensUsed || previous->TimeUsedSeconds > snapshot.TimeUsedSeconds)) {
      return {previous, NewError("codex goal usage regressed")};
    }
    if (goal.OnCheckpoint && (!previous || !sameGoalSnapshot(*previous, snapshot))) {
      if (tavix::Error err = goal.OnCheckpoint(ctx, snapshot)) return {snapshot, Wrap(err, "codex goal checkpoint")};
    }
    if (current->status != "active") {
      // Stopping: done once the thread is idle; its running turn is interrupted on
      // every pass until then, within one limit counted from the first such pass.
      if (!stoppingSince) stoppingSince = Steady::now();
      auto state = client.goalThreadState(ctx);
      if (!state) return {snapshot, state.error()};
      if (state->idle) return {snapshot, {}};
      if (Steady::now() - *stoppingSince > codexGoalStopAckTimeout) {
        return {snapshot, NewError("codex goal stop acknowledgement timed out")};
      }
      if (!state->turnID.empty()) {
        auto interrupted = client.goalRequest(ctx, "turn/interrupt", thread,
                                              Json{{"threadId", thread}, {"turnId", state->turnID}});
        if (!interrupted) return {snapshot, interrupted.error()};
      }
    }

    std::optional<bool> done;
    std::optional<std::string> control;
    std::optional<tavix::Error> checkpointErr;
    Queue<std::string>& controls = controlsOpen ? *goal.Controls : noControls;
    Queue<tavix::Error>& checkpointErrors = checkpointErrorsOpen ? *goal.CheckpointErrors : noCheckpointErrors;
    auto which = SelectUntil(ctx, nextTick,
                             {turnDone.RecvCase(done), wake.DiscardCase(), controls.RecvCase(control),
                              client.processDoneCase(), checkpointErrors.RecvCase(checkpointErr)});
    if (!which) return {snapshot, which.error()};
    bool reread = false;
    switch (*which) {
      case 0: {
        if (!done) break;  // never closed; a closed queue only means nothing more comes
        std::string turnErr = client.getTurnError();
        if (!turnErr.empty()) return {snapshot, Errorf("codex goal turn failed: {}", turnErr)};
        reread = true;
        break;
      }
      case 1:
        reread = true;
        break;
      case 2: {
        if (!control) {
          controlsOpen = false;  // closed: ignored from now on
          break;
        }
        if (*control != "paused") return {snapshot, unsupportedControl(*control)};
        codexGoalUpdate pause;
        pause.status = "paused";
        auto paused = client.setGoal(ctx, thread, pause);
        if (!paused) return {snapshot, paused.error()};
        current = std::move(*paused);
        break;
      }
      case 3:
        return {snapshot, NewError("codex goal process exited before stop acknowledgement")};
      case 4:
        if (!checkpointErr) {
          checkpointErrorsOpen = false;  // closed without a failure: nothing to end on
          break;
        }
        return {snapshot, Wrap(*checkpointErr, "codex goal checkpoint")};
      default:  // the tick
        nextTick = Steady::now() + codexGoalTick;
        reread = true;
    }
    if (reread) {
      auto again = client.getGoal(ctx, thread);
      if (!again) return {snapshot, again.error()};
      current = std::move(*again);
    }
    previous = snapshot;
  }
}

codexGoalModeOutcome runCodexGoalMode(codexClient& client, const Context& ctx, Queue<std::monostate>& wake,
                                      Queue<bool>& turnDone, const ExecOptions& opts, const std::string& prompt,
                                      bool resumed) {
  codexGoalModeOutcome out;
  const std::string thread = client.threadID();
  auto fail = [&](const tavix::Error& err) {
    out.status = "failed";
    out.error = err.Message();
    return out;
  };
  auto read = client.getGoal(ctx, thread);
  if (!read) return fail(read.error());
  // A fresh thread learns the task from the prompt; a resumed one already has it.
  if (!resumed && !prompt.empty()) {
    Json items = Json::array({Json{{"type", "message"},
                                   {"role", "user"},
                                   {"content", Json::array({Json{{"type", "input_text"}, {"text", prompt}}})}}});
    auto injected = client.goalRequest(ctx, "thread/inject_items", thread, Json{{"threadId", thread}, {"items", items}});
    if (!injected) return fail(injected.error());
  }
  codexGoalRunResult run = runGoal(client, ctx, wake, turnDone, opts);
  out.snapshot = run.snapshot;
  if (run.err) return fail(run.err);
  if (!out.snapshot || out.snapshot->Status != "complete") out.status = "paused";
  return out;
}

}  // namespace tavix::agent
