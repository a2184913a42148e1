// The meeting-minutes capability run: no agent starts; the daemon downloads the
// recording from the run's routes, runs the engine with the model gateway of the
// task's agent (renewed from the server during long runs), posts each progress record
// as a checkpoint, uploads the playback audio as the preview and posts the result.
//
// The run's routes take the run's grant as a bearer token, are never followed across a
// redirect, and the recording is written to the scratch directory only up to the size
// limit: a larger one is refused before it is read whole.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "daemon/capabilities/meeting_contract.h"
#include "daemon/capabilities/meeting_engine.h"
#include "daemon/capabilities/meeting_gateway.h"
#include "daemon/serverlink/task.h"
#include "daemon/serverlink/task_result.h"
#include "net/http_client.h"

namespace tavix::daemon {

// The meeting-minutes context of a task: its `capability` object.
struct meetingTaskContext {
  std::string Key;
  std::string RunID;
  std::string Phase;
  std::string Contract;
  std::string Grant;
  meetingprocessing::Input Input;
  std::vector<meetingprocessing::Segment> Resume;
};
// What decodes of the task's context (a failed decode leaves the rest zero).
meetingTaskContext decodeMeetingTaskContext(const Task& task);

// nil, "invalid_capability_context" or "meeting_gateway_unavailable".
Error validateMeetingTask(const Task& task);

inline constexpr std::size_t kMeetingMediaLimit = 524288000;
inline constexpr Duration kMeetingRouteTimeout = std::chrono::seconds(300);
inline constexpr Duration kMeetingGatewayRenewal = std::chrono::seconds(480);

struct MeetingExecutorDeps {
  std::string serverBaseURL;
  // The task agent's environment for the provider and slot.
  std::function<std::map<std::string, std::string>(const Task&, const std::string& provider, int slot)> agentEnv;
  std::function<Error(const Context&, const std::string& taskID)> startTask;
  std::shared_ptr<Clock> clock;  // empty: the system clock
  std::string tempBase;          // empty: TMPDIR, else /tmp
  Duration mediaTimeout = meetingprocessing::kMediaCommandTimeout;
  std::size_t mediaLimit = kMeetingMediaLimit;
};

// The ModelClient of a run: the gateway it holds, renewed from the run's credentials
// route once it is older than eight minutes.
class renewingMeetingModel : public meetingprocessing::ModelClient {
 public:
  renewingMeetingModel(meetingprocessing::Gateway gateway, SteadyTime renewed, std::shared_ptr<Clock> clock,
                       std::function<tavix::Result<meetingprocessing::Gateway>(const Context&)> renew)
      : gateway_(std::move(gateway)), renewed_(renewed), clock_(std::move(clock)), renew_(std::move(renew)) {}
  tavix::Result<std::string> Complete(const Context& ctx, const std::string& prompt, const std::string& audio) override;

 private:
  meetingprocessing::Gateway gateway_;
  SteadyTime renewed_;  // the clock's steady reading
  std::shared_ptr<Clock> clock_;
  std::function<tavix::Result<meetingprocessing::Gateway>(const Context&)> renew_;
};

class MeetingExecutor {
 public:
  explicit MeetingExecutor(MeetingExecutorDeps deps);
  tavix::Result<TaskResult> executeMeeting(const Context& ctx, const Task& task, const std::string& provider,
                                           int slot) const;

 private:
  MeetingExecutorDeps deps_;
  net::HttpClient http_;
};

}  // namespace tavix::daemon
