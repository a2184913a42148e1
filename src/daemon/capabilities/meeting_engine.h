// The meeting processing engine: a recording becomes a mono playback MP3, 30-second
// chunks, one transcription per chunk (reusing the chunks an earlier attempt of the
// run already transcribed), minutes made over size-bounded batches that are merged
// step by step, content-derived action ids and a validated result.
//
// ffmpeg and ffprobe run as children bound to the run's context, each with a time
// limit; a cancel ends the child's process group at once. Everything runs on the
// caller's thread, one child or one model call at a time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "daemon/capabilities/meeting_contract.h"
#include "daemon/capabilities/meeting_gateway.h"

namespace tavix::daemon::meetingprocessing {

class Transcriber {
 public:
  virtual ~Transcriber() = default;
  virtual tavix::Result<std::string> Transcribe(const Context& ctx, const std::string& audio,
                                                const std::string& locale) = 0;
};
class Summarizer {
 public:
  virtual ~Summarizer() = default;
  virtual tavix::Result<std::string> Summarize(const Context& ctx, const std::string& prompt) = 0;
};

// A progress report; an error stops the run.
using Checkpoint = std::function<Error(const Context&, const Progress&)>;

inline constexpr Duration kMediaCommandTimeout = std::chrono::minutes(30);

// nil when ffmpeg and ffprobe are on the search path, else "meeting_media_tools_missing".
Error Preflight();

struct processOutcome {
  Result result;
  std::string playback;  // the playback MP3
  Error err;             // a final validation failure comes with the built result
};

struct Engine {
  std::shared_ptr<ModelClient> Model;
  std::shared_ptr<Transcriber> transcriber;
  std::shared_ptr<Summarizer> summarizer;
  std::string ffmpeg = "ffmpeg";
  std::string ffprobe = "ffprobe";
  Duration mediaTimeout = kMediaCommandTimeout;  // per child

  processOutcome Process(const Context& ctx, const Input& input, const std::string& recording,
                         const std::string& dir, const std::vector<Segment>& earlier,
                         const Checkpoint& checkpoint) const;

  // Inside the engine, open for tests.
  tavix::Result<double> duration(const Context& ctx, const std::string& file) const;
  tavix::Result<Minutes> generateMinutes(const Context& ctx, const Input& input, const Result& r) const;
  tavix::Result<Minutes> minutesFromData(const Context& ctx, const Input& input, const Result& r,
                                         const std::string& data) const;

 private:
  Error mediaCommand(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                     std::string* out = nullptr) const;
  tavix::Result<std::string> transcribe(const Context& ctx, const std::string& audio, const std::string& locale) const;
  tavix::Result<std::string> summarize(const Context& ctx, const std::string& prompt) const;
};

// Gives every action the id of its meeting, text and sources; drops repeats.
void normalizeActions(Result& r, const std::string& meetingID);

}  // namespace tavix::daemon::meetingprocessing
