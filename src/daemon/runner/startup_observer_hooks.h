// What the execution of a task needs of the task's start-up observer. The observer
// itself (timings, stages, the report to the server) lives with the task runner; the
// drain and the retry loop see it only through this interface, so either side can be
// built and tested without the other. Every member may be called from any thread: the
// drain calls MarkFirstAssistantOutput from its worker while the runner marks the
// execution on its own.
#pragma once

#include <string>

namespace tavix::daemon {

class startupObserverHooks {
 public:
  virtual ~startupObserverHooks() = default;
  // The backend is about to be started.
  virtual void MarkExecuteStart() = 0;
  // The execution ended with `status`; `errorClass` is "crash", "timeout", "unknown"
  // or empty.
  virtual void MarkExecutionResult(const std::string& status, const std::string& errorClass) = 0;
  // The first assistant text of an attempt arrived; later calls change nothing.
  // True only for the call that recorded it.
  virtual bool MarkFirstAssistantOutput() = 0;
  // The thread session mode the backend reported ("new", "resumed", ...), empty
  // before it did.
  virtual std::string SessionMode() const = 0;
};

}  // namespace tavix::daemon
