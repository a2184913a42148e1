#include "platform/notifier.h"

#include "base/process.h"
#include "base/quote.h"
#include "base/strings.h"
#include "platform/sysinfo.h"

namespace tavix::platform {

std::pair<std::string, bool> formatIssueReference(const TaskNotificationPayload& p) {
  std::string identifier = TrimSpace(p.IssueIdentifier);
  std::string title = TrimSpace(p.IssueTitle);
  if (!identifier.empty() && !title.empty()) return {identifier + ": " + title, true};
  std::string id = TrimSpace(p.IssueID);
  return {id.empty() ? "unknown-task" : id, false};
}

std::pair<std::string, std::string> BuildNotificationContent(const TaskNotificationPayload& p) {
  std::string agent = TrimSpace(p.AgentName);
  if (agent.empty()) agent = "Agent";
  auto [ref, identified] = formatIssueReference(p);
  if (p.Success) {
    return {"TavixVarnock 任务已完成", agent + (identified ? " 已完成 " : " 已完成任务 ") + ref};
  }
  std::string message = TrimSpace(p.Message);
  if (message.empty()) message = "未知错误";
  return {"TavixVarnock 任务执行失败", agent + (identified ? " 执行 " : " 执行任务 ") + ref + " 失败：" + message};
}

std::optional<NotifyCommand> notifyCommandFor(std::string_view os, std::string_view notifySendPath,
                                              std::string_view title, std::string_view body) {
  if (os == "darwin") {
    return NotifyCommand{"osascript",
                         {"-e", "display notification " + Quote(body) + " with title " + Quote(title)}};
  }
  if (!notifySendPath.empty()) return NotifyCommand{std::string(notifySendPath), {std::string(title), std::string(body)}};
  return std::nullopt;
}

platformNotifier::platformNotifier(Env env, Runner run) : env_(std::move(env)), run_(std::move(run)) {
  if (!run_) {
    run_ = [](const Context& ctx, const NotifyCommand& cmd) -> Error {
      ProcessSpec spec;
      spec.program = cmd.program;
      spec.args = cmd.args;
      spec.killGrace = std::chrono::seconds(1);
      Result<ProcessResult> r = RunProcess(ctx, spec);
      if (!r) return r.error();
      if (!r->Success()) return NewError(ExitStatus{r->exitCode, r->termSignal, false}.String());
      return {};
    };
  }
}

Error platformNotifier::Notify(const Context& ctx, std::string_view title, std::string_view body) {
  std::string notifySend;
  if (std::string_view(OSName()) != "darwin") {
    if (Result<std::string> found = LookPathIn("notify-send", env_.Get("PATH"))) notifySend = *found;
  }
  std::optional<NotifyCommand> cmd = notifyCommandFor(OSName(), notifySend, title, body);
  if (!cmd) return {};  // nothing on this system shows notifications
  return run_(ctx, *cmd);
}

}  // namespace tavix::platform
