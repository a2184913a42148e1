// Cursor agent transcripts (JSON Lines) of a local run: any bytes, appended in two
// parts to this project's session transcript, are followed and mapped to messages
// without fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "localrun/providers/cursor.h"
#include "localrun/providers/transcript_follow.h"
#include "localrun_sinks.h"
#include "transcript_files.h"

using namespace tavix;
using namespace tavix::localrun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string home = tavix::fuzz::FreshHome();
  std::string path =
      home + "/.cursor/projects/" + escapedProjectDirName("/work/app") + "/agent-transcripts/sess-1/sess-1.jsonl";

  tavix::fuzz::LocalRunSinks sinks;
  {
    cursorTranscriptTracker tracker(sinks.reporter, "/work/app", home, SysTime{} + std::chrono::seconds(1));
    tavix::fuzz::FollowInTwoParts(tracker, path, input);
  }
  std::string text(input);
  (void)cursorExtractUserContent(text);
  return 0;
}
