#include "daemon/runner/exec_drain.h"

#include <fmt/format.h>

#include <algorithm>
#include <any>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "base/clock_wait.h"
#include "base/json.h"
#include "base/pooled_thread.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "base/thread_name.h"
#include "daemon/runner/record_bounds.h"
#include "daemon/serverlink/request_error.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;

// The drain deadline runs this long past the agent's own time-out, so that a backend
// that reports its time-out itself gets to do so.
constexpr Duration kDrainDeadlineGrace = 30s;
constexpr Duration kDrainFinishWait = 10s;
constexpr Duration kDrainCancelWait = 12s;
constexpr Duration kPinTimeout = 5s;
constexpr Duration kAtlasDefaultIdleWindow = 600s;
// The last batch has no later flush to ride along with: its retries back off from
// this first wait, doubling up to the longest one, until the final-flush window ends.
constexpr Duration kFinalFlushFirstBackoff = 250ms;
constexpr Duration kFinalFlushLongestBackoff = 5s;
// A post late in the window still gets this long, so the last try is a real one.
constexpr Duration kFinalPostShortestTimeout = 1s;
constexpr std::size_t kAgentLogTextLimit = 200;
constexpr std::size_t kAgentLogErrorLimit = 4096;

constexpr std::string_view kCodexProgress = "codex-progress";
constexpr std::string_view kAtlasThinkingNotice = "Agent is analyzing repository structure and business-flow evidence.";
constexpr std::string_view kAtlasAgentError = "The Agent reported an execution error.";
constexpr std::string_view kAtlasToolCompleted = "Tool completed.";

struct codeAtlasMark {
  bool repair = false;
  std::string sourcePath;  // a local source's path, hidden from activity text
};
const int kCodeAtlasKey = 0;  // its address is the context key

// Activity and deadlines are intervals: they are kept on the steady reading, which a
// step of the wall clock does not move.
std::int64_t nanosOf(SteadyTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The assistant text as the task log shows it: one line, bounded.
std::string agentLogText(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '\n') c = ' ';
  }
  s = TrimSpace(s);
  if (s.size() > kAgentLogTextLimit) {
    s.resize(kAgentLogTextLimit);
    s += "…";
  }
  return s;
}

// An agent's error as the task log shows it: whole up to a bound, so that a flood of
// error output does not become one log line of its size.
std::string agentLogError(std::string_view text) {
  if (text.size() <= kAgentLogErrorLimit) return std::string(text);
  return cutRecordText(text, kAgentLogErrorLimit).front() + "…";
}

std::size_t recordBytes(const TaskMessageData& m) {
  std::size_t n = m.Type.size() + m.Tool.size() + m.Content.size() + m.Output.size();
  if (!m.Input.is_null()) n += MarshalGo(m.Input).size();
  return n;
}

// What the attempt's workers share: the backend's activity hook, the drain worker and
// the watchdog each touch these from their own thread, so every one is atomic.
struct attemptState {
  explicit attemptState(std::shared_ptr<Clock> c) : clock(std::move(c)) {}
  void touch() { lastActivityAt.store(nanosOf(clock->Steady())); }

  const std::shared_ptr<Clock> clock;
  std::atomic<std::int64_t> lastActivityAt{0};  // nanoseconds of the steady reading
  std::atomic<bool> reconnecting{false};
  std::atomic<std::int32_t> inFlightTools{0};
  std::atomic<std::int32_t> toolCount{0};
  std::atomic<bool> fired{false};
  std::atomic<std::int64_t> idleThresholdNs{0};
  // Closed once the drain worker took its last message; its final flush follows, and
  // the attempt's outcome waits for that too.
  const std::shared_ptr<Queue<std::monostate>> receiveEnded = std::make_shared<Queue<std::monostate>>(1);
};

Duration untilOn(const Clock& clock, SteadyTime t) {
  return std::chrono::duration_cast<Duration>(t - clock.Steady());
}

void runIdleWatchdog(Clock& clock, const Context& agentCtx, Duration idleWindow, Duration toolWindow,
                     attemptState& st, const CancelFunc& cancel, const Queue<agent::Message>& messages,
                     const Logger& taskLog, const std::string& taskID) {
  const Duration tick = idleWatchdogTick(idleWindow);
  for (;;) {
    if (clock.Sleep(agentCtx, tick)) return;
    const bool toolsInFlight = st.inFlightTools.load() > 0;
    Duration window = idleWindow;
    if (toolsInFlight) {
      if (toolWindow <= Duration::zero()) continue;
      window = toolWindow;
    }
    const Duration idleFor = Duration(nanosOf(clock.Steady()) - st.lastActivityAt.load());
    if (idleFor < window || messages.Size() != 0) continue;
    taskLog.Warn("idle watchdog firing: no agent activity, force-stopping run",
                 {{"task", std::string(std::string_view(taskID).substr(0, 8))},
                  {"idle_for", std::chrono::duration_cast<Duration>(std::chrono::round<std::chrono::seconds>(idleFor))},
                  {"threshold", window},
                  {"tool_in_flight", toolsInFlight}});
    st.idleThresholdNs.store(window.count());
    st.fired.store(true);
    cancel();
    return;
  }
}

// The drain worker of one attempt. `mu` guards pendingText, pendingThinking, batch and
// retained; toolNames, thinkingNoticeSent and pinned belong to the drain thread alone,
// postBackoff and nextPostAt to the flusher (the final flush reads neither).
class messageDrain {
 public:
  messageDrain(const drainSettings& settings, Context taskCtx, const Logger& taskLog, messageSeqCounter& seq,
               bool activityOnly, attemptState& st, const agent::ExecOptions& opts,
               startupObserverHooks* startupObs, std::shared_ptr<atlasActivityReporter> reporter)
      : settings_(settings),
        taskCtx_(std::move(taskCtx)),
        log_(taskLog),
        seq_(seq),
        activityOnly_(activityOnly),
        st_(st),
        opts_(opts),
        startupObs_(startupObs),
        reporter_(std::move(reporter)) {}
  messageDrain(const messageDrain&) = delete;
  messageDrain& operator=(const messageDrain&) = delete;
  ~messageDrain() {
    if (pinThread_.joinable()) pinThread_.join();
  }

  // Reads the queue until the drain context ends or the backend closes it, then posts
  // what is left.
  void run(const Context& drainCtx, Queue<agent::Message>& messages) {
    std::pair<Context, CancelFunc> flusherCtx = WithCancel(Context::Background());
    PooledThread flusher([this, ctx = flusherCtx.first] { SetThreadName("drain flush");
      while (!settings_.clock->Sleep(ctx, settings_.flushInterval)) flush(false);
    });
    // One wake-up per batch: everything the backend queued since the last look, in the
    // runs the queue keeps it in (so no message is moved to join them).
    for (;;) {
      Result<std::vector<std::vector<agent::Message>>> runs = messages.RecvRuns(drainCtx);
      if (!runs) break;
      for (std::vector<agent::Message>& run : *runs) {
        for (agent::Message& m : run) handle(m);
      }
    }
    // The context ended first: nothing reads the queue after this, so it is closed
    // (a backend waiting for room returns at once), and what it still holds is part of
    // the transcript.
    messages.Close();
    for (std::vector<agent::Message>& run : messages.TryRecvRuns()) {
      for (agent::Message& m : run) handle(m);
    }
    st_.receiveEnded->Close();
    flusherCtx.second();
    flusher.join();
    flush(true);
  }

 private:
  std::int64_t nextSeq() { return seq_.fetch_add(1) + 1; }

  void append(TaskMessageData record) {
    std::lock_guard lk(mu_);
    batch_.push_back(std::move(record));
  }

  void trace(std::string_view type, std::string_view title, const std::string& content) const {
    if (!opts_.TraceCallback) return;
    const Json event = {{"type", type},
                        {"title", title},
                        {"content", content},
                        {"metadata", {{"source", "daemon_message"}}}};
    opts_.TraceCallback("display_event", MarshalGo(event), "");
  }

  void atlasThinkingNotice() {
    if (thinkingNoticeSent_) return;
    thinkingNoticeSent_ = true;
    append({nextSeq(), "thinking", "", std::string(kAtlasThinkingNotice), Json(), ""});
  }

  void handle(const agent::Message& m) {
    if (agentMessageHasProgress(m)) {
      if (reporter_) reporter_->observe(m.Type == agent::MessageToolUse ? "tool_running" : "analyzing");
      st_.touch();
    }
    if (m.Type == agent::MessageText) {
      if (m.Content.empty()) return;
      if (startupObs_) startupObs_->MarkFirstAssistantOutput();
      if (activityOnly_) return;
      log_.Debug("agent", {{"text", agentLogText(m.Content)}});
      trace("assistant_text", "Assistant", m.Content);
      std::lock_guard lk(mu_);
      pendingText_ += m.Content;
    } else if (m.Type == agent::MessageError) {
      if (activityOnly_) {
        log_.Error("code atlas agent reported an error");
      } else {
        log_.Error("agent error", {{"content", agentLogError(m.Content)}});
      }
      std::lock_guard lk(mu_);
      appendTextLocked("error", activityOnly_ ? kAtlasAgentError : std::string_view(m.Content));
    } else if (m.Type == agent::MessageStatus) {
      if (m.SessionID.empty() || activityOnly_ || pinned_) return;
      pinned_ = true;
      if (!settings_.pinSession) return;
      pinThread_ = PooledThread([this, sessionID = m.SessionID] { SetThreadName("session pin");
        auto [pinCtx, cancel] = WithTimeout(Context::Background(), kPinTimeout);
        if (Error err = settings_.pinSession(pinCtx, sessionID, opts_.Cwd, opts_.SessionContinuityState)) {
          log_.Debug("pin session failed", {{"error", err}});
        }
        cancel();
      });
    } else if (m.Type == agent::MessageThinking) {
      if (m.Content.empty()) return;
      if (activityOnly_) return atlasThinkingNotice();
      if (opts_.SuppressThinkingTranscript) return;
      trace("thinking", "Thinking", m.Content);
      std::lock_guard lk(mu_);
      pendingThinking_ += m.Content;
    } else if (m.Type == agent::MessageToolUse) {
      const std::int32_t n = st_.toolCount.fetch_add(1) + 1;
      st_.inFlightTools.fetch_add(1);
      log_.Info(fmt::format("tool #{}: {}", n, m.Tool));
      if (!m.CallID.empty()) toolNames_[m.CallID] = m.Tool;
      Json input = activityOnly_ ? Json() : m.Input.Doc();
      // One record per tool use, so that its result still follows it: a long input is
      // shortened rather than cut into several records.
      if (boundToolInput(input, settings_.recordBytes)) {
        log_.Info("tool input shortened to fit one message record",
                  {{"tool", m.Tool}, {"call_id", m.CallID}, {"bytes", MarshalGo(m.Input.Doc()).size()}});
      }
      append({nextSeq(), "tool_use", m.Tool, "", std::move(input), ""});
    } else if (m.Type == agent::MessageToolResult) {
      std::int32_t inFlight = st_.inFlightTools.load();
      while (inFlight > 0 && !st_.inFlightTools.compare_exchange_weak(inFlight, inFlight - 1)) {
      }
      const std::int64_t seq = nextSeq();
      std::string tool = m.Tool;
      if (tool.empty() && !m.CallID.empty()) {
        if (auto it = toolNames_.find(m.CallID); it != toolNames_.end()) tool = it->second;
      }
      log_.Info("tool_result observed", {{"seq", seq}, {"tool", tool}, {"call_id", m.CallID}});
      std::string output = activityOnly_ ? std::string(kAtlasToolCompleted) : m.Output.substr(0, kToolOutputLimit);
      append({seq, "tool_result", std::move(tool), "", Json(), std::move(output)});
    } else if (m.Type == kCodexProgress) {
      if (m.Content.empty()) return;
      if (activityOnly_) return atlasThinkingNotice();
      std::lock_guard lk(mu_);
      pendingThinking_ += m.Content;
    }
  }

  // Cuts text into records of at most recordBytes content bytes, numbered in order.
  // Called with mu_ held.
  void appendTextLocked(std::string_view type, std::string_view text) {
    for (std::string& part : cutRecordText(text, settings_.recordBytes)) {
      batch_.push_back({nextSeq(), std::string(type), "", std::move(part), Json(), ""});
    }
  }

  // Turns the pending text into records and posts them with the batch and whatever an
  // earlier failed post kept. Only the flusher and, after it stopped, the drain thread
  // flush, so one post at most is in flight.
  void flush(bool final) {
    if (!final && postBackoff_ > Duration::zero() && settings_.clock->Steady() < nextPostAt_) return;
    std::vector<TaskMessageData> taken;
    {
      std::lock_guard lk(mu_);
      if (!pendingThinking_.empty()) {
        appendTextLocked("thinking", settings_.scrubThinking
                                         ? settings_.scrubThinking(taskCtx_, opts_.Cwd, pendingThinking_)
                                         : pendingThinking_);
        pendingThinking_.clear();
      }
      if (!pendingText_.empty()) {
        appendTextLocked("text", pendingText_);
        pendingText_.clear();
      }
      taken = std::move(retained_);
      retained_.clear();
      taken.insert(taken.end(), std::make_move_iterator(batch_.begin()), std::make_move_iterator(batch_.end()));
      batch_.clear();
    }
    if (taken.empty()) return;
    if (final) return finalFlush(std::move(taken));
    postAll(taken, kDrainPostTimeout);
    if (taken.empty()) {
      postBackoff_ = Duration::zero();
      return;
    }
    // The server did not take it: the next flushes wait, backing off as the final
    // flush does, so a failing server is not asked twice a second by every task.
    postBackoff_ = postBackoff_ == Duration::zero() ? kFinalFlushFirstBackoff
                                                     : std::min(postBackoff_ * 2, kFinalFlushLongestBackoff);
    nextPostAt_ = settings_.clock->Steady() + postBackoff_;
    keep(std::move(taken));
  }

  // The last batch: retried with back-off until it is posted or the window ends. The
  // window is the stop window when the task's context has ended, and shrinks to it
  // when the context ends during the retries.
  void finalFlush(std::vector<TaskMessageData> left) {
    const lastBatchSettle settle = settings_.keepLastBatch ? settings_.keepLastBatch(left) : lastBatchSettle();
    finalPosts(left);
    if (settle) settle(left);
    if (left.empty()) return;
    if (settle) {
      logDropped("task messages kept for a later delivery: the last batch could not be posted", left, left.size());
    } else {
      logDropped("task messages lost: the last batch could not be posted", left, left.size());
    }
  }

  // The final flush's tries; what they could not post stays in `left`.
  void finalPosts(std::vector<TaskMessageData>& left) {
    Clock& clock = *settings_.clock;
    bool stopping = taskCtx_.Done();
    SteadyTime deadline = clock.Steady() + (stopping ? settings_.finalFlushStopWindow : settings_.finalFlushWindow);
    Duration backoff = kFinalFlushFirstBackoff;
    for (;;) {
      const Duration remaining = untilOn(clock, deadline);
      postAll(left, std::clamp(remaining, kFinalPostShortestTimeout, kDrainPostTimeout));
      if (left.empty()) return;
      const Duration wait = std::min(backoff, untilOn(clock, deadline));
      if (wait <= Duration::zero()) break;
      backoff = std::min(backoff * 2, kFinalFlushLongestBackoff);
      if (stopping) {
        (void)clock.Sleep(Context::Background(), wait);
      } else if (clock.Sleep(taskCtx_, wait)) {
        stopping = true;
        deadline = std::min(deadline, clock.Steady() + settings_.finalFlushStopWindow);
      }
    }
  }

  // Posts the records in order, in posts of at most postBytes, and removes what the
  // server took. A post the server refuses outright (a client error other than a
  // time-out or throttling) would be refused again: its records are dropped and
  // counted. A post that failed for a reason that may pass stops the round; it and the
  // records after it stay in `records`.
  void postAll(std::vector<TaskMessageData>& records, Duration timeout) {
    std::size_t done = 0;
    while (done < records.size()) {
      std::size_t end = done;
      std::size_t bytes = 0;
      while (end < records.size()) {
        const std::size_t rb = recordBytes(records[end]);
        if (end > done && bytes + rb > settings_.postBytes) break;
        bytes += rb;
        ++end;
      }
      const std::vector<TaskMessageData> chunk(records.begin() + static_cast<std::ptrdiff_t>(done),
                                               records.begin() + static_cast<std::ptrdiff_t>(end));
      Error err = post(chunk, timeout);
      if (err && isTransientError(err)) break;
      if (err) logDropped("task messages dropped: the server refused them", chunk, chunk.size());
      done = end;
    }
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(done));
  }

  Error post(const std::vector<TaskMessageData>& chunk, Duration timeout) {
    if (!settings_.postMessages) return {};
    auto [postCtx, cancel] = WithTimeout(Context::Background(), timeout);
    Error err = settings_.postMessages(postCtx, chunk);
    cancel();
    if (err) {
      log_.Debug("failed to report task messages", {{"error", err}});
      return err;
    }
    log_.Debug("reported task messages", {{"count", chunk.size()}, {"last_seq", chunk.back().Seq}});
    return {};
  }

  // Logs the first `n` records of `records` as given up, by their exact count and range.
  void logDropped(std::string_view what, const std::vector<TaskMessageData>& records, std::size_t n) const {
    if (n == 0) return;
    log_.Warn(std::string(what), {{"count", n}, {"first_seq", records.front().Seq}, {"last_seq", records[n - 1].Seq}});
  }

  // Keeps a batch whose post failed for the next flush, dropping its oldest records
  // when it outgrows the byte limit.
  void keep(std::vector<TaskMessageData> failed) {
    std::size_t bytes = 0;
    for (const auto& r : failed) bytes += recordBytes(r);
    std::size_t drop = 0;
    while (bytes > settings_.retainedBytes && drop < failed.size()) bytes -= recordBytes(failed[drop++]);
    logDropped("task messages dropped: the unsent backlog exceeds its limit", failed, drop);
    failed.erase(failed.begin(), failed.begin() + static_cast<std::ptrdiff_t>(drop));
    std::lock_guard lk(mu_);
    retained_ = std::move(failed);
  }

  const drainSettings& settings_;
  const Context taskCtx_;
  const Logger& log_;
  messageSeqCounter& seq_;
  const bool activityOnly_;
  attemptState& st_;
  const agent::ExecOptions& opts_;
  startupObserverHooks* const startupObs_;
  const std::shared_ptr<atlasActivityReporter> reporter_;

  std::mutex mu_;
  std::string pendingText_;
  std::string pendingThinking_;
  std::vector<TaskMessageData> batch_;
  std::vector<TaskMessageData> retained_;  // oldest first
  // The back-off of the flusher's posts after a failed one (the flusher alone).
  Duration postBackoff_ = Duration::zero();
  SteadyTime nextPostAt_{};

  std::map<std::string, std::string> toolNames_;
  bool thinkingNoticeSent_ = false;
  bool pinned_ = false;
  PooledThread pinThread_;
};

}  // namespace

Context withCodeAtlasExecution(const Context& ctx, bool repair, std::string sourcePath) {
  if (sourcePath.empty()) sourcePath = codeAtlasSourcePath(ctx);  // a repair keeps the run's
  return WithValue(ctx, &kCodeAtlasKey, codeAtlasMark{repair, std::move(sourcePath)});
}

std::string codeAtlasSourcePath(const Context& ctx) {
  std::any v = ctx.Value(&kCodeAtlasKey);
  const auto* mark = std::any_cast<codeAtlasMark>(&v);
  return mark != nullptr ? mark->sourcePath : std::string();
}

bool isCodeAtlasExecution(const Context& ctx) { return ctx.Value(&kCodeAtlasKey).has_value(); }

bool isCodeAtlasRepair(const Context& ctx) {
  std::any v = ctx.Value(&kCodeAtlasKey);
  const auto* mark = std::any_cast<codeAtlasMark>(&v);
  return mark != nullptr && mark->repair;
}

std::string idleWatchdogReason(Duration window) {
  return fmt::format(
      "agent produced no new messages for {} and message queue was empty; force-stopped by idle watchdog",
      FormatDuration(window));
}

Duration idleWatchdogTick(Duration window) {
  if (window >= 60s) return 30s;
  Duration half = window / 2;
  return half > Duration::zero() ? half : window;
}

bool agentMessageHasProgress(const agent::Message& m) {
  if (m.Type == agent::MessageText || m.Type == agent::MessageThinking || m.Type == kCodexProgress) {
    return !m.Content.empty() || !m.Output.empty();
  }
  if (m.Type == agent::MessageToolUse || m.Type == agent::MessageToolResult) return !m.Tool.empty();
  return false;
}

namespace {

// A correction turn's reporter: analysing and generating are the repair.
class repairStageReporter final : public atlasActivityReporter {
 public:
  explicit repairStageReporter(std::shared_ptr<atlasActivityReporter> inner) : inner_(std::move(inner)) {}
  void observe(std::string_view kind) override {
    inner_->observe(kind == "analyzing" || kind == "generating" ? "repairing" : kind);
  }
  void stop() override { inner_->stop(); }

 private:
  const std::shared_ptr<atlasActivityReporter> inner_;
};

}  // namespace

executeOutcome executeAndDrainWith(const drainSettings& settings, const Context& ctx, agent::Backend& backend,
                                   const std::string& prompt, const Logger& taskLog,
                                   startupObserverHooks* startupObs, agent::ExecOptions opts,
                                   const std::string& taskID, messageSeqCounter& msgSeq) {
  Clock& clock = *settings.clock;
  auto st = std::make_shared<attemptState>(settings.clock);
  st->touch();
  const bool activityOnly = isCodeAtlasExecution(ctx);

  const bool repair = isCodeAtlasRepair(ctx);
  std::shared_ptr<atlasActivityReporter> reporter;
  if (activityOnly && settings.atlasReporter && settings.sendActivity) {
    reporter = settings.atlasReporter(ctx, settings.sendActivity);
    // The correction turn shows as repairing whatever tells of the agent's work: its
    // start, its messages (all a Claude turn has) and the backend's own signals.
    if (reporter && repair) reporter = std::make_shared<repairStageReporter>(std::move(reporter));
    if (reporter) reporter->observe("analyzing");
  }
  ScopeExit stopReporter([&reporter] {
    if (reporter) reporter->stop();
  });

  opts.OnActivity = [st, reporter, prior = std::move(opts.OnActivity)](const std::string& kind) {
    if (kind == "analyzing" || kind == "generating" || kind == "tool_running") {
      st->touch();
      st->reconnecting.store(false);
    } else if (kind == "reconnecting" || kind == "connection_failed") {
      st->reconnecting.store(true);
    }
    if (reporter) reporter->observe(kind);
    if (prior) prior(kind);
  };

  Context agentCtx;
  CancelFunc cancelAgent;
  std::tie(agentCtx, cancelAgent) = WithCancel(ctx);
  Result<std::shared_ptr<agent::Session>> started = backend.Execute(agentCtx, prompt, opts);
  if (!started) {
    if (activityOnly) {
      taskLog.Debug("code atlas backend execute returned an error");
    } else {
      taskLog.Debug("backend execute returned error", {{"error", started.error()}});
    }
    cancelAgent();
    return {agent::Result{}, 0, started.error()};
  }
  std::shared_ptr<agent::Session> session = std::move(*started);
  std::shared_ptr<Queue<agent::Message>> messages = session->Messages;
  taskLog.Debug("backend started, draining messages");

  Context drainCtx;
  CancelFunc stopDrainCtx;
  if (opts.Timeout > Duration::zero()) {
    std::tie(drainCtx, stopDrainCtx) = withClockTimeout(clock, agentCtx, opts.Timeout + kDrainDeadlineGrace);
  } else {
    std::tie(drainCtx, stopDrainCtx) = WithCancel(agentCtx);
  }
  bool drainCtxStopped = false;
  auto cancelDrain = [&] {
    if (drainCtxStopped) return;
    drainCtxStopped = true;
    stopDrainCtx();
  };

  Duration window = settings.idleWatchdog;
  Duration perRun = opts.IdleWatchdogTimeout;
  if (activityOnly && perRun == Duration::zero()) {
    perRun = settings.codexSemanticInactivity > Duration::zero() ? settings.codexSemanticInactivity
                                                                 : kAtlasDefaultIdleWindow;
  }
  if (window > Duration::zero() && perRun > Duration::zero() && perRun < window) window = perRun;
  st->idleThresholdNs.store(window.count());

  PooledThread watchdog;
  if (window > Duration::zero()) {
    watchdog = PooledThread([&, window] { SetThreadName("drain watchdog");
      runIdleWatchdog(clock, agentCtx, window, settings.toolWatchdog, *st, cancelAgent, *messages, taskLog, taskID);
    });
  }

  messageDrain drain(settings, ctx, taskLog, msgSeq, activityOnly, *st, opts, startupObs, reporter);
  PooledThread drainThread([&] { SetThreadName("drain"); drain.run(drainCtx, *messages); });

  std::optional<agent::Result> delivered;
  const bool resultArrived = Select(drainCtx, {session->Result->RecvCase(delivered)}).has_value();

  auto drainDone = [&](Duration d) {
    Result<std::size_t> r = selectOnClock(clock, Context::Background(), d, {st->receiveEnded->DiscardCase()});
    return r && *r != kSelectTimedOut;
  };
  if (!drainDone(kDrainFinishWait)) {
    cancelDrain();
    if (!drainDone(kDrainCancelWait)) taskLog.Warn("transcript drain did not stop after cancel; completing anyway");
  }

  const bool fired = st->fired.load();
  const Duration threshold(st->idleThresholdNs.load());
  auto inactivityCode = [&] {
    return std::string(st->reconnecting.load() ? "provider_connection_failed" : "agent_inactive");
  };
  agent::Result res;
  if (resultArrived) {
    if (delivered) {
      res = std::move(*delivered);
    } else {
      res.Status = "failed";
      res.Error = "agent ended without a result";
    }
    if (fired) {
      res.Status = "idle_watchdog";
      if (res.Error.empty()) res.Error = idleWatchdogReason(threshold);
    }
    if (activityOnly && (res.Status == "timeout" || res.Status == "idle_watchdog")) res.Error = inactivityCode();
    // An agent stopped because the run's context ended (a server cancel or a daemon
    // stop) delivers its result as it dies, often in the same moment: whichever this
    // wait saw first, the run was cancelled, not failed. Only a finished run stands.
    if (!fired && ctx.Done() && res.Status != "completed") {
      res.Status = "cancelled";
      res.Error = "task cancelled by upstream context (server cancel or daemon shutdown)";
    }
  } else if (fired) {
    res.Status = "idle_watchdog";
    res.Error = activityOnly ? inactivityCode() : idleWatchdogReason(threshold);
  } else if (ctx.Done()) {
    res.Status = "cancelled";
    res.Error = "task cancelled by upstream context (server cancel or daemon shutdown)";
  } else {
    res.Status = "timeout";
    res.Error = "agent did not produce result within drain timeout";
  }

  cancelDrain();
  cancelAgent();
  if (watchdog.joinable()) watchdog.join();
  // The outcome goes out only after the transcript: the join waits for the final
  // flush and its retries, which their own window bounds.
  drainThread.join();
  session.reset();  // joins the backend's workers
  return {std::move(res), st->toolCount.load(), {}};
}

}  // namespace tavix::daemon
