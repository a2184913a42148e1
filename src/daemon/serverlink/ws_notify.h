// Notification deliveries that the server hands to the daemon over the WebSocket
// ("notification:deliver"): a WeChat message sent through the local OpenClaw
// program, answered with "notification:delivery_result" when the delivery carries
// an id.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "daemon/serverlink/ws_frames.h"
#include "daemon/serverlink/ws_outbound.h"

namespace tavix::daemon {

inline constexpr Duration kOpenclawMessageTimeout = std::chrono::seconds(30);
inline constexpr std::size_t kDeliveryResultTextLimit = 500;

// The program's standard output and standard error (in that order) and how the run
// ended (a non-zero exit, a missing program, the context's end).
struct OpenclawRun {
  std::string output;
  Error err;
};

// The default message command: `openclaw message send -t <wechat id> -m <content>
// --channel <channel>` in `cwd`, the program found through the PATH of `env`, bound
// to the context.
OpenclawRun runOpenclawMessageCommand(const Context& ctx, const std::string& cwd,
                                      const NotificationDeliverPayload& payload, const Env& env);

// The channel given to the program: "openclaw_channel", else "channel" (trimmed);
// "openclaw-weixin" when that is empty or "openclaw_weixin".
std::string openclawChannel(const NotificationDeliverPayload& payload);

// OPENCLAW_WORKSPACE when it names a directory; else <home>/.openclaw/workspace
// (created 0755), else the home directory; else TMPDIR (or /tmp).
Result<std::string> resolveOpenclawNotificationCWD(const Env& env);

struct NotificationDelivery {
  Logger logger;
  Env env = Env::FromProcess();
  // Replaceable in tests; the defaults above when empty.
  std::function<OpenclawRun(const Context&, const std::string&, const NotificationDeliverPayload&)> runCommand;

  // One delivery (handleNotificationDeliverWithWriter); runs on a thread of the
  // connection's and ends with the connection's context.
  void handle(const Context& ctx, const Json& payload, const wsResultWriter& writer) const;
  // Queues the result frame; nothing for a delivery without id.
  void sendNotificationDeliveryResult(const wsResultWriter& writer, bool success, std::string_view errorText,
                                      std::string_view output, const NotificationDeliverPayload& payload) const;
};

}  // namespace tavix::daemon
