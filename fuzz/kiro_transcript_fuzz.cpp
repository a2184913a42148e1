// Kiro session files of a local run: any bytes as the conversation (JSON Lines,
// appended in two parts) are followed, mapped to messages and usage without fault;
// any bytes as a session's metadata read or fail cleanly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "localrun/providers/kiro.h"
#include "localrun_sinks.h"
#include "transcript_files.h"

using namespace tavix;
using namespace tavix::localrun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string home = tavix::fuzz::FreshHome();
  std::string cwd = home + "/proj";
  std::string sessions = home + "/.kiro/sessions/cli";
  std::filesystem::create_directories(cwd);
  // Credits metered for two turns, for the estimate of a conversation without token
  // counts.
  tavix::fuzz::Append(sessions + "/s1.json",
                      R"({"cwd":")" + cwd + R"(","updated_at":"2099-01-01T00:00:00Z","session_state":{)"
                      R"("conversation_metadata":{"user_turn_metadatas":[{"metering_usage":[{"value":0.5,"unit":"credit"}]},)"
                      R"({"metering_usage":[{"value":1.25,"unit":" Credit "},{"value":9,"unit":"second"}]}]},)"
                      R"("rts_model_state":{"model_info":{"model_id":" claude-x ","model_name":"Claude X"}}}})");
  std::string conv = sessions + "/s1.jsonl";

  tavix::fuzz::LocalRunSinks sinks;
  {
    kiroTranscriptTracker tracker(sinks.reporter, sinks.usage, cwd, home, SysTime{} + std::chrono::seconds(1));
    tavix::fuzz::FollowInTwoParts(tracker, conv, input);
  }

  // The same bytes as another session's metadata.
  std::string meta = sessions + "/other.json";
  tavix::fuzz::Append(meta, input);
  (void)readKiroSessionMeta(meta);
  (void)readKiroMeteringUsage(meta);
  (void)snapshotKiroSessionLines(sessions, cwd);
  if (Result<Json> j = ParseJSON(input)) {
    (void)kiroHasToolUse(*j);
    (void)kiroTextContent(*j);
    (void)kiroToolResultOutput(*j);
  }
  (void)isKiroBootstrapPrompt(std::string(input));
  return 0;
}
