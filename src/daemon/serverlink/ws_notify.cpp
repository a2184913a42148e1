/*
 * Turns one delivery frame into one run of the local program and, where possible, one answer
 * frame. handle parses the payload, checks it, picks a working directory and runs the command
 * under a deadline. After a successful parse, success and failure alike end in
 * sendNotificationDeliveryResult, which builds the frame and hands it to the connection's writer.
 * Nothing is kept between deliveries.
 */
#include "daemon/serverlink/ws_notify.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/process.h"
#include "base/strings.h"

namespace tavix::daemon {

namespace {

// stat follows symbolic links, so a link to a directory counts. A path that is empty, missing or
// unreadable to stat is simply false.
bool IsDir(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Trims before measuring, so surrounding blanks do not use up the limit, which counts bytes.
std::string Cut(std::string_view s, std::size_t limit) {
  std::string t = TrimSpace(s);
  if (t.size() > limit) t.resize(limit);
  return t;
}

}  // namespace

// A blank first field falls through to the second. Both "" and "openclaw_weixin" become
// "openclaw-weixin", the spelling given to the program; any other name passes unchanged.
std::string openclawChannel(const NotificationDeliverPayload& payload) {
  std::string channel = TrimSpace(payload.OpenClawChannel);
  if (channel.empty()) channel = TrimSpace(payload.Channel);
  if (channel.empty() || channel == "openclaw_weixin") channel = "openclaw-weixin";
  return channel;
}

OpenclawRun runOpenclawMessageCommand(const Context& ctx, const std::string& cwd,
                                      const NotificationDeliverPayload& payload, const Env& env) {
  // A missing program comes back as a run with empty output and an error, so handle treats it like
  // a failed send.
  Result<std::string> program = LookPathIn("openclaw", env.Get("PATH"));
  if (!program) return OpenclawRun{{}, program.error()};
  ProcessSpec spec;
  spec.program = *program;
  // Each value is its own list element, so content with spaces stays one argument.
  spec.args = {"message", "send", "-t", payload.WechatID, "-m", payload.Content, "--channel", openclawChannel(payload)};
  spec.dir = cwd;
  spec.killGrace = std::chrono::seconds(2);
  Result<ProcessResult> r = RunProcess(ctx, spec);
  if (!r) {
    OpenclawRun run;
    run.err = r.error();
    // A run that broke off may still have printed something; that text is kept for the log and the
    // result frame.
    if (const auto* pe = As<ProcessError>(r.error())) run.output = pe->Partial().out + pe->Partial().err;
    return run;
  }
  OpenclawRun run{r->out + r->err, {}};
  // A program that ran but did not succeed is not an error of RunProcess, so its exit status is
  // turned into one here, beside the full output.
  if (!r->Success()) run.err = NewError(ExitStatus{r->exitCode, r->termSignal, false}.String());
  return run;
}

Result<std::string> resolveOpenclawNotificationCWD(const Env& env) {
  std::string ws = TrimSpace(env.Get("OPENCLAW_WORKSPACE"));
  if (!ws.empty() && IsDir(ws)) return ws;
  std::string home = env.Get("HOME");
  // HOME is trimmed only for the blank test; the path itself is used as given.
  if (!TrimSpace(home).empty()) {
    std::string dir = (std::filesystem::path(home) / ".openclaw" / "workspace").string();
    if (!IsDir(dir)) {
      // With the error code, a failed creation does not throw, and the search goes on to the home
      // directory. The chmod is needed because the umask can take bits from a new directory; one
      // that already existed keeps its mode.
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (!ec) ::chmod(dir.c_str(), 0755);
    }
    if (IsDir(dir)) return dir;
    if (IsDir(home)) return home;
  }
  std::string tmp = env.Get("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  if (IsDir(tmp)) return tmp;
  return Fail(NewError("no stable cwd available for openclaw notification"));
}

void NotificationDelivery::handle(const Context& ctx, const Json& raw, const wsResultWriter& writer) const {
  NotificationDeliverPayload p;
  // Without a parsed payload there is no delivery id to answer with, so this failure is only
  // logged.
  if (Error err = FromJSON(raw, p)) {
    logger.Warn("notification:deliver: invalid payload", {{"error", err}});
    return;
  }
  if (p.WechatID.empty() || p.Content.empty()) {
    logger.Debug("notification:deliver: missing wechat_id or content", {{"delivery_id", p.DeliveryID}});
    sendNotificationDeliveryResult(writer, false, "missing wechat_id or content", "", p);
    return;
  }
  Result<std::string> cwd = resolveOpenclawNotificationCWD(env);
  if (!cwd) {
    logger.Warn("notification:deliver: resolve cwd failed", {{"delivery_id", p.DeliveryID}, {"error", cwd.error()}});
    sendNotificationDeliveryResult(writer, false, cwd.error().Message(), "", p);
    return;
  }
  // Derived from the connection's context, so the run ends at 30 s or with the connection,
  // whichever comes first.
  auto [runCtx, cancel] = WithTimeout(ctx, kOpenclawMessageTimeout);
  OpenclawRun run = runCommand ? runCommand(runCtx, *cwd, p) : runOpenclawMessageCommand(runCtx, *cwd, p, env);
  cancel();
  if (run.err) {
    logger.Warn("notification:deliver: openclaw message send failed",
                {{"delivery_id", p.DeliveryID}, {"wechat_id", p.WechatID}, {"cwd", *cwd}, {"error", run.err},
                 {"output", run.output}});
    sendNotificationDeliveryResult(writer, false, run.err.Message(), run.output, p);
    return;
  }
  logger.Info("notification:deliver: openclaw_weixin message sent",
              {{"delivery_id", p.DeliveryID}, {"wechat_id", p.WechatID}, {"cwd", *cwd}, {"title", p.Title}});
  sendNotificationDeliveryResult(writer, true, "", run.output, p);
}

void NotificationDelivery::sendNotificationDeliveryResult(const wsResultWriter& writer, bool success,
                                                          std::string_view errorText, std::string_view output,
                                                          const NotificationDeliverPayload& payload) const {
  // A blank id gives the server nothing to match the result to, and calling an empty std::function
  // would throw.
  if (TrimSpace(payload.DeliveryID).empty() || !writer) return;
  NotificationDeliveryResultPayload r;
  r.DeliveryID = payload.DeliveryID;
  r.Channel = "openclaw_weixin";
  r.Success = success;
  r.Error = Cut(errorText, kDeliveryResultTextLimit);
  r.Output = Cut(output, kDeliveryResultTextLimit);
  Result<std::string> frame = EncodeFrameOf(kFrameNotificationDeliveryResult, r);
  if (!frame) {
    logger.Debug("notification:deliver: result marshal failed",
                 {{"delivery_id", payload.DeliveryID}, {"error", frame.error()}});
    return;
  }
  // False means the frame was not queued; it is logged and not retried.
  if (!writer(std::move(*frame))) {
    logger.Warn("notification:deliver: result dropped, writer backlog full", {{"delivery_id", payload.DeliveryID}});
  }
}

}  // namespace tavix::daemon
