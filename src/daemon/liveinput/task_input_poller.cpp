// The per-turn poller of live input and the stop function that owns its thread.
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "base/uuid.h"
#include "daemon/liveinput/task_input_core.h"
#include "protocol/wire_records.h"

namespace tavix::daemon {

namespace {

constexpr Duration kPollTimeout = std::chrono::seconds(5);
constexpr Duration kHandlerTimeout = std::chrono::seconds(15);
constexpr Duration kPollInterval = std::chrono::seconds(1);
constexpr const char* kUncertain = "uncertain";

// One live-input session: a poll request, its task and the handler of its turn.
struct pollerRun {
  std::shared_ptr<const LiveInput::core> core;
  std::string taskID;
  protocol::TaskInputPoll poll;
  TaskInputHandler handler;
  Logger log;

  // Polls until something ends the session.
  void loop(const Context& ctx) const {
    const LiveInputDeps& deps = core->deps;
    while (!ctx.Err()) {
      auto [pollCtx, cancelPoll] = WithTimeout(ctx, kPollTimeout);
      Result<Client::TaskInputPollResult> reply = deps.client->PollTaskInput(pollCtx, taskID, poll);
      cancelPoll();
      if (!reply) {
        if (!ctx.Err()) log.Debug("task input poll failed; live input ends for this turn", {{"error", reply.error()}});
        return;
      }
      if (reply->Closed) return;
      if (reply->Input && !handle(ctx, *reply->Input)) return;
      if (deps.clock->Sleep(ctx, kPollInterval)) return;
    }
  }

  // One input; false ends the session.
  bool handle(const Context& ctx, const protocol::TaskInput& input) const {
    if (input.TaskID != taskID || input.SessionID != poll.SessionID) {
      log.Warn("task input for another task or session; live input ends for this turn",
               {{"input_task_id", input.TaskID}, {"input_session_id", input.SessionID}});
      return false;
    }
    if (Error err = core->save(taskID, input.ID, poll.SessionID, kUncertain)) {
      log.Warn("task input receipt not written", {{"input_id", input.ID}, {"error", err}});
      return false;
    }
    std::string status = "not_sent";  // without a handler nothing was delivered
    if (handler) {
      auto [handlerCtx, cancelHandler] = WithTimeout(ctx, kHandlerTimeout);
      status = handler(handlerCtx, input.ID, input.Content);
      cancelHandler();
    }
    if (Error err = core->save(taskID, input.ID, poll.SessionID, status)) {
      log.Warn("task input receipt not written", {{"input_id", input.ID}, {"status", status}, {"error", err}});
      return false;
    }
    // The outcome is reported even when the turn is being stopped.
    auto [ackCtx, cancelAck] = WithTimeout(Context::Background(), kTaskInputAckTimeout);
    Error err = core->ack(ackCtx, taskID, input.ID, poll.SessionID, status);
    cancelAck();
    if (err) {
      log.Warn("task input acknowledgement failed; left to the replay", {{"input_id", input.ID}, {"error", err}});
      return false;
    }
    log.Info("task input delivered", {{"input_id", input.ID}, {"status", status}});
    // Delivery could not be confirmed: the turn takes no further input.
    return status != kUncertain;
  }

  void run(const Context& ctx) {
    loop(ctx);
    // The server learns that the session is over, whatever ended it.
    protocol::TaskInputPoll closing = poll;
    closing.Close = true;
    auto [closeCtx, cancelClose] = WithTimeout(Context::Background(), kPollTimeout);
    (void)core->deps.client->PollTaskInput(closeCtx, taskID, closing);
    cancelClose();
  }
};

// Owns the poller's thread; shared by every copy of the stop function.
class pollerHandle {
 public:
  pollerHandle(CancelFunc cancel, std::thread thread) : cancel_(std::move(cancel)), thread_(std::move(thread)) {}
  pollerHandle(const pollerHandle&) = delete;
  pollerHandle& operator=(const pollerHandle&) = delete;
  ~pollerHandle() { stop(); }

  void stop() {
    std::call_once(once_, [this] {
      cancel_();
      if (thread_.joinable()) thread_.join();
    });
  }

 private:
  std::once_flag once_;
  CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace

std::function<void()> LiveInput::startTaskInput(const Context& ctx, const std::string& taskID,
                                                const std::string& threadID, const std::string& turnID,
                                                TaskInputHandler handler) const {
  Result<UUID> session = NewUUIDv7();
  if (!session) {
    core_->deps.logger.Warn("live input not started", {{"task_id", taskID}, {"error", session.error()}});
    return [] {};
  }
  auto run = std::make_shared<pollerRun>();
  run->core = core_;
  run->taskID = taskID;
  run->poll = protocol::TaskInputPoll{FormatUUID(*session), threadID, turnID, false};
  run->handler = std::move(handler);
  run->log = core_->deps.logger.With("task_id", taskID).With("session_id", run->poll.SessionID);
  auto [pollerCtx, cancel] = WithCancel(ctx);
  std::thread thread([run, c = pollerCtx] { run->run(c); });
  auto handle = std::make_shared<pollerHandle>(cancel, std::move(thread));
  return [handle] { handle->stop(); };
}

}  // namespace tavix::daemon
