// The agents that speak the Agent Client Protocol: JSON-RPC 2.0, one object per line,
// over the child's standard input and output. `hermesClient` is the protocol state of
// one run; `acpConnection` owns the child, the client and the reader thread that feeds
// it, so a run (or anything else that wants to open a session, such as a probe of the
// models an agent offers) only sends requests. The four backends here share one run
// (`runACPBackend`) and differ in the few points `acpVariant` names.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/agent_process.h"
#include "agent/capability.h"
#include "agent/diagnostics.h"
#include "agent/rpc_calls.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/queue.h"

namespace tavix::agent {

// --- the client -------------------------------------------------------------------------

// The error of a request the agent answered with an error object.
class acpRPCError final : public ErrorValue {
 public:
  acpRPCError(std::string method, std::int64_t code, std::string message, std::string data)
      : Method(std::move(method)), Code(code), Msg(std::move(message)), Data(std::move(data)) {}
  std::string Message() const override;
  std::string Method;
  std::int64_t Code;
  std::string Msg;
  std::string Data;
};

struct hermesPromptResult {
  std::string stopReason;
  TokenUsage usage;
};

struct pendingToolCall {
  std::string toolName;
  ToolInput input;  // an object, or null
  std::string argsText;
  bool emitted = false;
};

// The names under which a run grants a permission request on its own: one policy, so
// that a later approval rule has one place to tighten. Each grant is logged.
struct acpPermissionChoice {
  std::string optionID;
  bool grant = false;
  bool found = false;
};
inline constexpr std::string_view acpAutoGrantPolicy = "unattended-auto-grant";

// What reads an ACP agent's output: the connection's reader hands it every trimmed
// line and, at the end of the output, fails the requests still waiting.
class acpLineHandler {
 public:
  using LineWriter = std::function<tavix::Error(std::string_view line)>;
  virtual ~acpLineHandler() = default;
  // `padded`: the line lies in a LineReader's buffer, whose padding lets a parser take
  // it where it lies.
  virtual void handleLine(std::string_view line, bool padded) = 0;
  void handleLine(std::string_view line) { handleLine(line, false); }
  virtual void closeAllPending(const tavix::Error& err) = 0;
};

// The request table an ACP client is built on: ids, the requests waiting for their
// replies, and the routing of every output line to a reply, an agent request or a
// notification. What a client does with the agent's requests and updates, and how it
// reads an error reply, is its own. Threads: the worker (request) and the reader
// (handleLine, closeAllPending; it runs the subclass's handlers and every callback in
// line order). The calls waiting for replies are jsonRPCCalls' (its own lock, ids from
// 0); usageMu_ guards usage_; toolMu_ guards pendingTools_; none is held while a
// handler or callback runs. Writing is serialised by the writer (PipeEnd's own write
// lock), one whole line per write. The callbacks are set before the reader starts and
// never change.
class acpRPCClient : public acpLineHandler {
 public:
  // Takes the message it is handed (a callback taking `Message` by value fits).
  std::function<void(Message&&)> onMessage;
  std::function<void(hermesPromptResult)> onPromptDone;

  // Sends one request and waits for its reply, for closeAllPending or for ctx.
  tavix::Result<Json> request(const Context& ctx, const std::string& method, const Json& params);
  // One trimmed output line of the agent.
  using acpLineHandler::handleLine;
  void handleLine(std::string_view line, bool padded) final;
  // Fails every waiting request with `err`; later requests fail with it at once.
  void closeAllPending(const tavix::Error& err) final;
  // Every line is read the general way (nlohmann's document), never the one-pass way
  // of a client that has one; set before the first line, by tests that hold the two
  // readings side by side.
  bool generalReadingOnly = false;

  std::string sessionID;  // the worker's
  TokenUsage usage() const;

 protected:
  acpRPCClient(tavix::Logger log, LineWriter write) : log_(std::move(log)), write_(std::move(write)) {}
  // The one-pass reading of a client's usual lines: true when the line was taken and
  // handled as the general reading would; false (nothing done) for a line that takes
  // the general way.
  virtual bool handleLineFast(std::string_view, bool /*padded*/) { return false; }
  // A line with an id and a method: the agent asks something of us.
  virtual void handleAgentRequest(const Json& msg) = 0;
  // A line with a method and no id.
  virtual void handleNotification(const Json& msg) = 0;
  // The error a reply to `method` carries; none when it carries a result.
  virtual tavix::Error replyError(const std::string& method, const Json& msg) const = 0;
  // The result of a "session/prompt" request (or a turn end among the updates).
  virtual void extractPromptResult(const Json& raw) = 0;
  void emit(Message&& m);
  void updateUsage(const std::function<void(TokenUsage&)>& change);

  tavix::Logger log_;
  LineWriter write_;
  std::mutex toolMu_;
  std::map<std::string, pendingToolCall, std::less<>> pendingTools_;

 private:
  void handleResponse(const Json& msg);

  jsonRPCCalls calls_{0};
  mutable std::mutex usageMu_;
  TokenUsage usage_;
};

class acpToolPayload;
struct acpFastReader;

// One run's protocol state: permission requests answered by the unattended grant
// policy, every other agent request refused, updates emitted as they come. The usual
// session updates (text and thought chunks, tool calls and their updates) are read in
// one pass from simdjson's document of the line (handleLineFast); every other line,
// and any of those that pass could not be sure to read alike, the general way.
class hermesClient final : public acpRPCClient {
 public:
  hermesClient(tavix::Logger log, LineWriter write);
  ~hermesClient() override;

  std::function<void()> onActivity;
  std::function<bool(std::string_view kind)> acceptNotification;

  void mergeUsage(const TokenUsage& u);

 private:
  void handleAgentRequest(const Json& msg) override;
  void handleNotification(const Json& msg) override;
  tavix::Error replyError(const std::string& method, const Json& msg) const override;
  void extractPromptResult(const Json& raw) override;
  bool handleLineFast(std::string_view line, bool padded) override;
  void handleText(const Json& payload, std::string_view type);
  void emitText(std::string_view type, std::string text);
  void handleToolCallStart(acpToolPayload& t);
  void handleToolCallUpdate(acpToolPayload& t);
  void handleUsageUpdate(const Json& payload);
  void writeReply(const std::string& method, Json reply);

  std::shared_ptr<acpFastReader> fast_;  // the reader thread's
};

// --- pure helpers of the protocol ---------------------------------------------------------

// One message as written on the wire: compact JSON (members in sorted order) and a
// line feed.
std::string acpWireLine(const Json& v);
// Decoding of one member of an object as a typed field is: absent or null leaves `out`
// as it is; another JSON type than the one asked for fails (the whole payload).
bool acpReadString(const Json& obj, std::string_view key, std::string& out);
bool acpReadObject(const Json& obj, std::string_view key, Json& out);
bool acpReadList(const Json& obj, std::string_view key, Json& out);

acpPermissionChoice selectACPPermissionOption(const Json* params);
bool isACPGrantKind(std::string_view kind);
bool isACPSessionNotFound(const tavix::Error& err);
// (canonical kind or "", payload)
std::pair<std::string, Json> normalizeACPUpdate(const Json& update);
std::string normalizeACPUpdateType(std::string_view kind);
Json parseToolArgsJSON(std::string_view text);
std::string acpRawText(const Json* value);
std::string extractACPToolCallText(const Json* content);
// The text of a "diff" block of a tool call's content: empty without a path.
std::string acpDiffText(std::string_view path, std::string_view oldText, std::string_view newText);
std::string hermesToolNameFromTitle(std::string_view title, std::string_view kind);
std::vector<std::string> extractACPAuthMethods(const Json& result);
std::string extractACPCurrentModelID(const Json& result);
std::string extractACPSessionID(const Json& result);
// (session id to use, changed)
std::pair<std::string, bool> resolveResumedSessionID(const std::string& requested, const Json& result);

// The tool-name tables of the backends.
std::string kimiToolNameFromTitle(std::string_view title);
std::string zcodeToolNameFromTitle(std::string_view title);
std::string kiroToolNameFromTitle(std::string_view title);
bool isKiroGoalCompleteCloseError(const tavix::Error& err);
bool isKiroIssueCommentAddCommand(std::string_view command);
bool isEnvAssignment(std::string_view word);

// --- MCP server list ---------------------------------------------------------------------

tavix::Result<std::vector<Json>> buildACPMcpServers(std::string_view raw, const tavix::Logger* log);
tavix::Result<Json> convertACPMcpServer(const std::string& name, const Json& entry);
struct acpMcpTransportCapabilities {
  bool HTTP = false;
  bool SSE = false;
};
acpMcpTransportCapabilities extractACPMcpCapabilities(const Json& initializeResult);
std::vector<Json> filterACPMcpServersByCapability(std::vector<Json> servers, bool http, bool sse,
                                                  std::string_view backend, const tavix::Logger* log);

// --- provider-error sniffer --------------------------------------------------------------

// Watches an agent's standard error for failures of its model provider. Written by the
// standard-error copier, read by the worker; mu_ guards everything.
class acpProviderErrorSniffer final : public Writer {
 public:
  explicit acpProviderErrorSniffer(std::string provider) : provider_(std::move(provider)) {}
  tavix::Error Write(std::string_view data) override;
  std::string message() const;
  std::string terminalMessage() const;
  const std::string& providerName() const { return provider_; }

 private:
  std::string messageLocked() const;
  std::string provider_;
  mutable std::mutex mu_;
  std::string remains_;
  std::vector<std::string> lines_;
  std::set<std::string> seen_;
  bool terminal_ = false;
};
// (status, error)
std::pair<std::string, std::string> promoteACPResultOnProviderError(const std::string& status,
                                                                    const std::string& error,
                                                                    const std::string& output,
                                                                    const acpProviderErrorSniffer& sniffer);

// --- the connection: child, client, reader ------------------------------------------------

struct acpLaunch {
  std::string label;          // "kimi": the "[kimi:stderr] " prefix and "kimi process exited"
  std::string executable;     // resolved
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string cwd;
  std::shared_ptr<Writer> extraStderr;  // also receives standard error; may be null
  std::shared_ptr<Writer> traceStderr;  // likewise (a trace channel); may be null
  std::function<void(const std::string& line)> onLine;  // each line before the client; may be empty
};

// A started agent with its client. The reader thread feeds every output line to the
// client and, at the end of the output, fails the pending requests with "<label>
// process exited". The callbacks of client() must be set before startReader. The
// client is the shared hermesClient unless `makeClient` gives another line handler
// (writing through the writer it is handed); client() is then not to be called.
class acpConnection {
 public:
  using ClientFactory = std::function<std::unique_ptr<acpLineHandler>(acpLineHandler::LineWriter)>;
  static tavix::Result<std::unique_ptr<acpConnection>> Start(const Context& runCtx, const acpLaunch& launch,
                                                             const tavix::Logger& log,
                                                             const ClientFactory& makeClient = {});
  ~acpConnection();
  hermesClient& client() { return *client_; }
  pid_t Pid() const { return proc_->Pid(); }
  void startReader();
  // Waits for the reader to finish (the output ended); at most `d` for waitReaderFor,
  // which says whether it did.
  void waitReader();
  bool waitReaderFor(Duration d);
  // Ends when the reader is done.
  const Context& readerDone() const { return readerDoneCtx_; }
  // Closes the agent's input and gives it a short grace to end its output; then it is
  // stopped through `cancelRun`. Returns once the reader has handled every line.
  void shutdown(const CancelFunc& cancelRun);
  void closeInput() { proc_->Stdin().Close(); }
  // Waits for the process (after shutdown it has ended or is being stopped).
  tavix::Error closeAndWait() { return proc_->Wait(); }

 private:
  acpConnection() = default;
  Context runCtx_;
  std::string label_;
  std::function<void(const std::string&)> onLine_;
  Context readerDoneCtx_;  // ends when the reader is done
  CancelFunc readerDone_;
  std::unique_ptr<agentProcess> proc_;
  std::unique_ptr<acpLineHandler> handler_;
  hermesClient* client_ = nullptr;  // handler_, when it is the shared client
  std::jthread reader_;  // last: joined before the members it uses go
};

// The requests every ACP run opens with, for the backends and for a model probe.
extern const Json acpInitializeParams;
tavix::Result<Json> acpInitialize(acpRPCClient& client, const Context& ctx);
// "session/new" with cwd (or ".") and the servers, plus "model" when given.
tavix::Result<Json> acpNewSession(acpRPCClient& client, const Context& ctx, const std::string& cwd,
                                  const std::vector<Json>& servers, const std::string& model = "");

// --- the backends -----------------------------------------------------------------------

// Where the ACP backends differ from one another.
struct acpVariant {
  std::string label;          // log and error wording: "kimi"
  std::string program;        // default executable and the "... executable not found" wording
  std::string startLabel;     // "start <startLabel>"
  std::vector<std::string> fixedArgs;
  const blockedArgTable* blocked = nullptr;
  std::string resumeMethod = "session/resume";
  enum class SystemPrompt { Ignored, Before, After } systemPrompt = SystemPrompt::Before;
  bool modelInNewSession = false;   // hermes: "model" in session/new too
  bool configOptions = false;       // zcode: model and thought through set_config_option
  bool promptUnderContent = false;  // kiro: the block list under "content" as well
  bool trimmedUsageKey = false;     // hermes: usage keyed by the trimmed model or the agent's
  std::function<std::string(std::string_view)> toolName;  // may be empty
  std::map<std::string, std::string> extraEnv;            // appended last
  bool kiroRescue = false;
  // qoder, traecli: the whole shutdown (output drain, stop, exit) within one deadline,
  // after which the gate is closed and whatever the agent still says is dropped.
  Duration boundedShutdown{};
  // grok: arguments after the custom ones; a step after initialize that returns the
  // failure text or ""; a "status" message once the session is known; a quiet period
  // after the prompt's reply in which late updates still count (capped by the second);
  // display events and trace channels under `displayTitle` when the run is traced.
  std::vector<std::string> trailingArgs;
  std::function<std::string(hermesClient&, const Context&, const Json& initResult, const std::vector<std::string>& env)>
      authenticate;
  bool statusOnSession = false;
  Duration quietPeriod{};
  Duration quietCap{};
  std::string displayTitle;
  std::string lookupLabel;  // "<lookupLabel> executable not found ..."; empty: the program
};

tavix::Result<std::shared_ptr<Session>> runACPBackend(const acpVariant& variant, const Config& cfg, const Context& ctx,
                                                      const std::string& prompt, ExecOptions opts);

class hermesBackend final : public Backend {
 public:
  explicit hermesBackend(Config cfg) : cfg(std::move(cfg)) {}
  tavix::Result<std::shared_ptr<Session>> Execute(const Context& ctx, const std::string& prompt,
                                                  ExecOptions opts) override;
  const Config& config() const { return cfg; }
  Config cfg;
};
class kimiBackend final : public Backend {
 public:
  explicit kimiBackend(Config cfg) : cfg(std::move(cfg)) {}
  tavix::Result<std::shared_ptr<Session>> Execute(const Context& ctx, const std::string& prompt,
                                                  ExecOptions opts) override;
  const Config& config() const { return cfg; }
  Config cfg;
};
class zcodeBackend final : public Backend {
 public:
  explicit zcodeBackend(Config cfg) : cfg(std::move(cfg)) {}
  tavix::Result<std::shared_ptr<Session>> Execute(const Context& ctx, const std::string& prompt,
                                                  ExecOptions opts) override;
  const Config& config() const { return cfg; }
  Config cfg;
};
class kiroBackend final : public Backend {
 public:
  explicit kiroBackend(Config cfg) : cfg(std::move(cfg)) {}
  tavix::Result<std::shared_ptr<Session>> Execute(const Context& ctx, const std::string& prompt,
                                                  ExecOptions opts) override;
  const Config& config() const { return cfg; }
  Config cfg;
};

// ZCode's app script: `ZCODE_BIN` added to the configured variables when they hold no
// non-blank value and the app is installed.
std::map<std::string, std::string> withDiscoveredZcodeBin(const std::map<std::string, std::string>& env);
std::string discoverZcodeCjs();
std::vector<std::string> zcodeBinExtraEnv();

// Hermes profile selection among a user's custom arguments.
struct HermesProfileSelection {
  std::string Name;
  bool Found = false;
  bool Inline = false;
  std::int64_t ArgFrom = -1;
  std::int64_t ArgLen = 0;
  friend bool operator==(const HermesProfileSelection&, const HermesProfileSelection&) = default;
};
HermesProfileSelection ParseHermesProfileArgs(const std::vector<std::string>& args);
std::vector<std::string> StripHermesProfileArgs(const std::vector<std::string>& args);

}  // namespace tavix::agent
