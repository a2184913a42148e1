// Desktop notifications when a task ends: the text, and showing it through the
// system's own program (osascript on macOS, notify-send where it is installed,
// otherwise nothing is shown).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"

namespace tavix::platform {

struct TaskNotificationPayload {
  bool Success = false;
  std::string AgentName;
  std::string IssueID;
  std::string IssueIdentifier;  // the issue's human key
  std::string IssueTitle;
  std::string Message;  // the failure text
};

// "<identifier>: <title>" (identified) when both are set after trimming, else the
// trimmed issue id or "unknown-task".
std::pair<std::string, bool> formatIssueReference(const TaskNotificationPayload& p);
// The title and the body of the notification.
std::pair<std::string, std::string> BuildNotificationContent(const TaskNotificationPayload& p);

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Error Notify(const Context& ctx, std::string_view title, std::string_view body) = 0;
};

// One program run: the program and its arguments.
struct NotifyCommand {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const NotifyCommand&) const = default;
};

// The command that shows a notification on `os` ("darwin", "linux", ...), given
// where notify-send is ("" when it is not installed); none when nothing can show it.
std::optional<NotifyCommand> notifyCommandFor(std::string_view os, std::string_view notifySendPath,
                                              std::string_view title, std::string_view body);

// The system's notifier. `run` runs a command bound to the context (its exit status
// decides the error); the default runs it for real with no input and no output kept.
class platformNotifier : public Notifier {
 public:
  using Runner = std::function<Error(const Context&, const NotifyCommand&)>;
  explicit platformNotifier(Env env = Env::FromProcess(), Runner run = {});
  Error Notify(const Context& ctx, std::string_view title, std::string_view body) override;

 private:
  Env env_;
  Runner run_;
};

}  // namespace tavix::platform
