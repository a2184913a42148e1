// Claude Code transcripts (JSON Lines) of a local run: any bytes, appended in two
// parts, are followed, mapped to messages and usage and reported without fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "localrun/providers/claude_transcript.h"
#include "localrun_sinks.h"
#include "transcript_files.h"

using namespace tavix;
using namespace tavix::localrun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string root = tavix::fuzz::FreshHome() + "/.claude";
  std::string path = claudeProjectDir(root, "/work/app") + "/s1.jsonl";
  tavix::fuzz::Append(path, "");

  tavix::fuzz::LocalRunSinks sinks;
  {
    claudeTranscriptTracker tracker(sinks.reporter, sinks.usage, "/work/app", SysTime{} + std::chrono::seconds(1),
                                    root);
    tracker.ObserveSessionHook({"s1", "", "/work/app", Json::object()});
    tavix::fuzz::FollowInTwoParts(tracker, path, input);
    (void)tracker.TotalActiveMs();
  }

  // The helpers the mapping uses on single values.
  if (Result<Json> j = ParseJSON(input)) {
    (void)claudeLineTimestamp(*j);
    (void)claudeToolResultContentString(&*j);
    (void)int64Value(*j);
  }
  std::string text(input);
  (void)claudeLocalCommandUserContent(text);
  (void)claudeTaggedContent(text, "command-name");
  return 0;
}
