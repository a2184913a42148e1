// The Codex app-server mapper of a local run: every JSON-RPC text message between the
// Codex terminal program and its app-server passes through it (from the proxy's two
// relay threads). It follows threads, turns and models, collects streamed text, and
// turns the conversation into run messages and per-model token usage. It also holds
// the developer instructions and the managed configuration that the proxy writes into
// every thread request (rewriteClientMessage, codex_proxy.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "localrun/questions.h"
#include "localrun/reporter.h"
#include "localrun/usage.h"

namespace tavix::localrun {

class localDiscussionController;

enum class codexAppServerDirection { clientToServer, serverToClient };

// The text of an item: its text, message or content string, else the texts of a
// content list joined with line feeds.
std::string codexAppServerItemText(const Json& item);
// params.itemId, else params.item.id.
std::string codexAppServerParamItemID(const Json& params);
// input minus cached, never below zero.
std::int64_t codexUncachedInputTokens(std::int64_t input, std::int64_t cached);

// mu_ guards every table and both active ids. Messages are posted, usage reported and
// the controller told with mu_ released; the reporters take them without waiting.
class codexAppServerMapper {
 public:
  // The usage reporter and the controller may be absent (usage is then not tracked).
  codexAppServerMapper(localRunReporter reporter, localRunUsageReporter usageReporter,
                       std::string developerInstructions, Json managedConfig,
                       localDiscussionController* controller);

  void Observe(codexAppServerDirection direction, std::string_view payload);
  // The bytes to forward for one client text message: thread start, resume and fork
  // requests carry the developer instructions and the managed configuration, every
  // other message goes on byte for byte.
  std::string rewriteClientMessage(std::string_view payload) const;

  const std::string& developerInstructions() const { return developerInstructions_; }
  const Json& managedConfig() const { return managedConfig_; }

 private:
  struct pendingRequest {
    std::string method;
    Json params;
  };
  struct pendingUserInput {
    std::vector<localRunStructuredUserInputQuestion> questions;
    std::string sourceKey;
  };

  void observeClientMessage(const std::string& id, const Json& msg);
  void observeServerMessage(const std::string& id, const Json& msg);
  void handleNotification(const std::string& method, const Json& params);
  void handleItem(const std::string& method, const Json& params);
  void handleThreadResult(const Json& result);
  bool isEphemeralThread(const Json& threadObj, const std::string& thread,
                         const std::string* model);
  bool inEphemeralThread(const Json& params);
  void recordUserMessage(const std::string& thread, const std::string& turn,
                         const std::string& item, const Json& obj);
  void recordAgentMessage(const std::string& thread, const std::string& turn,
                          const std::string& item, const Json& obj);
  void recordPlanMessage(const std::string& thread, const std::string& turn,
                         const std::string& item, const Json& obj);
  void recordUserInputRequest(const std::string& id, const Json& params);
  void recordUserInputResponse(const std::string& id, const Json& msg);
  void recordFailedTurn(const Json& params);
  void recordError(const std::string& text);
  void recordModelReroute(const Json& params);
  void recordThreadTokenUsage(const Json& params);
  void trackTurn(const Json& params);
  void setActiveThread(const std::string& thread, const std::string* model);
  void post(localCLIMessage m);

  std::string threadID(const Json& params);
  std::string turnID(const Json& params);
  std::string textOrDeltas(const Json& item, const std::string& itemID);
  std::string modelForTurnLocked(const std::string& thread, const std::string& turn) const;
  std::vector<localCLIUsage> recomputeUsageTotalsLocked();

  const localRunReporter reporter_;
  const localRunUsageReporter usageReporter_;
  const std::string developerInstructions_;
  const Json managedConfig_;
  localDiscussionController* const controller_;

  std::mutex mu_;
  std::map<std::string, pendingRequest> pending_;
  std::map<std::string, pendingUserInput> pendingUserInput_;
  std::map<std::string, bool> turnComment_;
  std::map<std::string, std::string> deltas_;
  std::map<std::string, localCLIUsage> turnUsage_;    // thread NUL turn
  std::map<std::string, localCLIUsage> usageTotals_;  // provider NUL model
  std::map<std::string, std::string> threadModel_;
  std::map<std::string, std::string> turnModel_;  // thread NUL turn
  std::set<std::string> ephemeralThreads_;
  std::string activeThreadID_;
  std::string activeTurnID_;
};

}  // namespace tavix::localrun
