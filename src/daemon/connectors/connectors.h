// The document connectors of the daemon: the server's DingTalk and Feishu/Lark
// document requests from heartbeat acknowledgements (check, list, spaces, read)
// answered through the vendors' programs, and the connector setup jobs (connect,
// cancel, and the checks that follow them) that install a program, its skills and
// sign the user in by device code.
//
// Threads. Every request runs on the short task the server jobs started for it and
// posts its own result. A setup job runs on two short tasks of its own (its steps and
// its watchdog), started through the daemon's goAsync (Deps::services,
// daemon_services.h), under a context derived from the daemon's root context, so the
// job and its children end with the daemon.
//
// Locks:
//  - each connector's setupSlot::mu guards its slot and every field of its job that
//    changes; it is never held across a child process or a network call, and no
//    other lock is taken while it is held.
//  - connectorSkillsMu_ serialises Feishu skill synchronisations, server request and
//    installation included.
//  - the locator has its own lock (connector_cli.h); deps_ and releases are fixed at
//    construction.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "connectorskill/bundle.h"
#include "daemon/connectors/connector_cli.h"
#include "daemon/connectors/install.h"
#include "daemon/connectors/parse.h"
#include "daemon/ports/daemon_services.h"
#include "daemon/serverlink/client.h"
#include "daemon/serverlink/heartbeat.h"
#include "daemon/serverlink/registration.h"
#include "protocol/wire_records.h"

namespace tavix::daemon::connectors {

// The time bounds of setup jobs; tests shorten them.
struct setupLimits {
  Duration watchdogTick = std::chrono::seconds(5);
  Duration ownerSilence = std::chrono::seconds(120);
  Duration jobDeadline = std::chrono::minutes(15);
  Duration login = std::chrono::seconds(600);
  Duration skillSetup = std::chrono::seconds(120);
  Duration streamsAfterExit = std::chrono::seconds(2);
};

struct DocumentConnectorsDeps {
  Env env;  // PATH, HOME and SHELL of the lookups; what the programs run in
  std::shared_ptr<Clock> clock;
  Logger logger;
  std::shared_ptr<Client> client;  // the Feishu skill bundle
  // Posts one result object of a request with the job results' retry; `kind` is
  // "dingtalk_docs" or "feishu_docs".
  std::function<void(const Context& ctx, std::string_view kind, const std::string& runtimeID,
                     const std::string& requestID, const OrderedJson& result)>
      report;
  // The daemon's short tasks, joined by its stop, and its root context once it runs,
  // which the setup jobs are bound to (daemon_services.h). Outlives the connectors;
  // none: the program lookups run on the caller's thread and the jobs under the
  // request's context.
  daemonServices* services = nullptr;
  releaseTable releases = builtinReleaseTable();
  std::string platform = platformKey();
  runLimits limits;
  setupLimits setup;
  // The login-shell lookup of one program; empty: the user's login shell.
  programLocator::ShellLookup shellLookup;
};

class DocumentConnectors {
 public:
  explicit DocumentConnectors(DocumentConnectorsDeps deps);
  ~DocumentConnectors();
  DocumentConnectors(const DocumentConnectors&) = delete;
  DocumentConnectors& operator=(const DocumentConnectors&) = delete;

  // One pending request each; they post their own answer.
  void handleDingtalkDocs(const Context& ctx, const DaemonHeartbeatPendingDocs& req, const Runtime& rt);
  void handleFeishuDocs(const Context& ctx, const DaemonHeartbeatPendingDocs& req, const Runtime& rt);

  // The DingTalk program's path for an agent's PATH, from a short-lived cache; "".
  std::string cachedDwsPath();
  // Looks for it in the background (with goAsync), so the first task finds the answer.
  void primeDwsPath();

  // Brings the installed Feishu connector skills up to the server's bundle.
  Error syncFeishuSkills(const Context& ctx, const std::string& cliVersion, const Runtime& rt);

 private:
  struct setupJob;
  struct setupSlot;
  using stageSetter = std::function<void(const std::string&)>;

  void handleDocs(const Context& ctx, const vendorSpec& v, DaemonHeartbeatPendingDocs req, const Runtime& rt);
  void runEnvironmentCheck(const Context& ctx, const vendorSpec& v, const std::string& requestID, const Runtime& rt,
                           const std::string& path);
  void runList(const Context& ctx, const vendorSpec& v, const std::string& requestID, const Runtime& rt,
               const std::string& path, const std::vector<commandPlan>& plans, listMode mode,
               const std::string& workspace, std::string_view what);
  void runRead(const Context& ctx, const vendorSpec& v, const DaemonHeartbeatPendingDocs& req, const Runtime& rt,
               const std::string& path);
  void reportEnvironment(const Context& ctx, const vendorSpec& v, const Runtime& rt, const std::string& requestID,
                         OrderedJson environment);
  void reportFailure(const Context& ctx, const vendorSpec& v, const Runtime& rt, const std::string& requestID,
                     const Error& err);
  void reportResult(const Context& ctx, const vendorSpec& v, const Runtime& rt, const std::string& requestID,
                    const OrderedJson& result);
  commandRun run(const Context& ctx, const vendorSpec& v, const std::string& path,
                 const std::vector<commandPlan>& plans) const;

  // Setup jobs (setup.cpp).
  setupSlot& slotOf(const vendorSpec& v);
  void startSetup(const Context& ctx, const vendorSpec& v, const DaemonHeartbeatPendingDocs& req, const Runtime& rt);
  bool reportActiveSetup(const Context& ctx, const vendorSpec& v, const DaemonHeartbeatPendingDocs& req,
                         const Runtime& rt);
  void cancelSetup(const Context& ctx, const vendorSpec& v, const DaemonHeartbeatPendingDocs& req, const Runtime& rt);
  OrderedJson setupEnvironment(const vendorSpec& v, const setupJob& job, const std::string& runtimeID) const;
  bool updateSetup(const vendorSpec& v, const std::shared_ptr<setupJob>& job, const std::function<void(setupJob&)>& fn);
  void runSetup(const Context& jobCtx, const vendorSpec& v, const std::shared_ptr<setupJob>& job);
  void watchSetup(const Context& jobCtx, const vendorSpec& v, const std::shared_ptr<setupJob>& job);
  Result<std::string> locateOrInstall(const Context& ctx, const vendorSpec& v, const stageSetter& setStage,
                                      std::string_view installFailure);
  Error prepareAndAuthorizeDingtalk(const Context& ctx, const std::shared_ptr<setupJob>& job,
                                    const stageSetter& setStage);
  Result<bool> readDwsAuthentication(const Context& ctx, const std::string& path);
  Error loginDingtalkDevice(const Context& ctx, const std::shared_ptr<setupJob>& job, const std::string& path);

  // Feishu authorization (feishu_authorize.cpp).
  Error prepareAndAuthorizeFeishu(const Context& ctx, const std::shared_ptr<setupJob>& job,
                                  const stageSetter& setStage);
  Result<larkAuthState> readFeishuAuthentication(const Context& ctx, const std::string& path, bool verify);
  Error runFeishuAuthorization(const Context& ctx, const std::shared_ptr<setupJob>& job, const std::string& path,
                               std::vector<std::string> args, bool configuration);

  const DocumentConnectorsDeps deps_;
  const Logger& logger_;
  programLocator locator_;
  std::unique_ptr<setupSlot> dingtalk_, feishu_;
  std::mutex connectorSkillsMu_;
};

// The state of a setup in progress as read from the device login's error output of
// `dws`: the published address, code and expiry carry over from line to line.
struct dwsLoginState {
  std::string verificationURL;
  std::string userCode;
  std::string expiresAt;
};
void parseDwsAuthorizationLine(std::string_view line, dwsLoginState& state, SysTime now);

// One device-authorization event of `lark-cli`: an address (empty: none), a code and a
// lifetime in seconds.
struct feishuAuthorizationEvent {
  std::string url;
  std::string userCode;
  std::int64_t lifetime = 0;
};
feishuAuthorizationEvent parseFeishuAuthorizationEvent(std::string_view line, bool configuration);

// Splits a stream into lines for a callback. A line may collect at most `maxLine`
// bytes before its newline; one more is the error "authorization output line too
// long" and nothing more is taken.
class lineSplitter {
 public:
  lineSplitter(std::size_t maxLine, bool dropCR, std::function<void(std::string)> onLine)
      : maxLine_(maxLine), dropCR_(dropCR), onLine_(std::move(onLine)) {}
  Error Write(std::string_view bytes);
  // What is left without a newline, as a last line (when `deliver`).
  void Finish(bool deliver);

 private:
  std::size_t maxLine_;
  bool dropCR_;
  std::function<void(std::string)> onLine_;
  std::string pending_;
};

// The Feishu skill files in the three agent roots, with a roll-back of every root when
// one step fails, and the manifest replaced last.
Error installConnectorSkills(const std::string& home, const connectorskill::Bundle& next,
                             const connectorskill::Bundle& previous);
std::string connectorSkillMarker(const std::string& home);

}  // namespace tavix::daemon::connectors
