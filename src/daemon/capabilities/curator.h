// Knowledge-curator drafts: a job the server hands an idle runtime, turned into one
// prompt for an OpenAI-style chat-completions service, whose JSON answer becomes the
// draft reported back.
//
// The API key (TAVIX_CURATOR_CHAT_API_KEY) goes only to an https service (or one on
// loopback) and never across a redirect. A job runs on the claim loop's thread, so it
// is bounded as a whole (the configured draft timeout, 120 s by default): a hanging
// service delays the next claim by no more than that. Outside text quoted in a failure
// (the service's answer, a decoder's quote of it) is cut to a few hundred bytes, so a
// huge answer makes neither a huge report nor a huge log line.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "daemon/serverlink/client.h"
#include "daemon/serverlink/gc_records.h"
#include "net/http_client.h"

namespace tavix::daemon {

inline constexpr std::string_view kCuratorSystemPrompt =
    "You are Tavix's Knowledge Curator. Produce concise, structured, auditable operational knowledge.";
inline constexpr std::size_t kCuratorAnswerLimit = std::size_t{4} << 20;

// The text trimmed and, when longer than max bytes (max > 0), cut to max bytes,
// trimmed again and followed by "...".
std::string excerpt(std::string_view text, std::size_t maxBytes);
std::string curatorOutputLanguageInstruction(std::string_view language);
std::string buildCuratorEvidenceText(const Json& input);
std::string buildCuratorDraftPrompt(const Json& input);
// The model's answer as a JSON object, a Markdown code fence around it allowed.
Result<Json> parseCuratorDraftJSON(std::string_view text);
// One chat completion; the trimmed content of the first choice. The key is sent only
// to https or loopback http, and redirects are not followed.
Result<std::string> callLLMAPI(const Context& ctx, const net::HttpClient& http, const std::string& baseURL,
                               const std::string& apiKey, const std::string& model, std::string_view systemPrompt,
                               const std::string& userPrompt);

struct CuratorDraftDeps {
  std::shared_ptr<Client> client;
  std::string apiKey;
  Duration timeout{std::chrono::seconds(120)};
  Logger logger;
  // Extra certificate authorities for the chat service (tests); empty: the system's.
  std::string extraCAFile;
};

// Threads: handle runs on the claim loop's thread, one job at a time; the deps are
// fixed at construction.
class CuratorDrafts {
 public:
  explicit CuratorDrafts(CuratorDraftDeps deps);
  // Handles one job to its end: one complete or one fail report, within the bound.
  void handleCuratorDraft(const Context& ctx, const std::string& runtimeID, const CuratorDraftTask& job);

 private:
  const CuratorDraftDeps deps_;
  net::HttpClient http_;
};

}  // namespace tavix::daemon
