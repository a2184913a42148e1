// The meeting engine over a 10-minute recording beside ffmpeg and ffprobe alone on the
// same cuts. The recording is generated speech (espeak-ng, looped and trimmed by sox);
// the engine runs against a loopback gateway stand-in that answers every transcription
// and the one minutes call at once, so its time is the media tools' plus what the
// engine itself adds: its way of starting and reaping children, reading the chunks,
// the gateway requests with their Base64 audio, the checkpoints, the minutes and the
// validation. The anchor starts the very same commands (same arguments, same order,
// one at a time) with posix_spawnp and waits for each, and nothing else.
//
// TAVIX_BENCH_MEETING_DIR names a directory to keep the recording in across runs (the
// comparison's module sets it); without it the recording is made in a temporary
// directory and removed at the end. The anchor runs first, the engine first with
// TAVIX_BENCH_ENGINE_FIRST=1 (alternating from iteration to iteration either way).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "daemon/capabilities/meeting_engine.h"
#include "net/http_server.h"

extern char** environ;

namespace {

namespace mp = tavix::daemon::meetingprocessing;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRecordingSeconds = 600;
const char* const kFormats = "wav,mp3,mov,matroska,webm,ogg,flac,aac";
const char* const kSpeech =
    "Good morning everyone. Let us go through the status of the release. The build is green on every platform, "
    "and the new importer passed its review yesterday. Anna will send the notes to the team by Friday, and we "
    "agreed to move the launch to the second week of March.";

// Runs argv to its end with its standard output read (as the engine reads it) and its
// standard error dropped; whether it exited 0.
bool Spawn(const std::vector<std::string>& argv, std::string* out = nullptr) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return false;
  }
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (out) out->append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> Probe(const std::string& file) {
  return {"ffprobe", "-v", "error", "-protocol_whitelist", "file,pipe", "-format_whitelist", kFormats,
          "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1", file};
}

// The engine's cuts, as the engine makes them: probe the recording, the playback MP3,
// the chunking, then per chunk a probe and, for a chunk that starts before the end, its
// MP3. Whether every command succeeded; `children` counts them.
bool CutsAlone(const std::string& recording, const std::string& dir, int& children) {
  children = 0;
  auto run = [&](const std::vector<std::string>& argv, std::string* out = nullptr) {
    ++children;
    return Spawn(argv, out);
  };
  const std::string playback = dir + "/playback.mp3";
  const std::string chunks = dir + "/chunks";
  std::string total;
  if (!run(Probe(recording)) ||
      !run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-protocol_whitelist", "file,pipe", "-format_whitelist",
            kFormats, "-i", recording, "-vn", "-ac", "1", "-ar", "16000", "-b:a", "64k", playback}) ||
      !run(Probe(playback), &total)) {
    return false;
  }
  fs::create_directories(chunks);
  if (!run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", playback, "-acodec", "pcm_s16le", "-f", "segment",
            "-segment_time", "30", chunks + "/%06d.wav"})) {
    return false;
  }
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(chunks)) {
    if (e.path().extension() == ".wav") files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  const double D = std::strtod(total.c_str(), nullptr);
  double start = 0;
  for (const std::string& chunk : files) {
    std::string len;
    if (!run(Probe(chunk), &len)) return false;
    const double end = std::min(start + std::strtod(len.c_str(), nullptr), D);
    if (!(start < end)) break;
    if (!run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", chunk, "-b:a", "64k", chunk + ".mp3"})) return false;
    start = end;
  }
  return !files.empty();
}

// Answers every gateway request at once: a line of text for a chunk, minutes citing the
// first segment for a text-only prompt.
class GatewayStandIn {
 public:
  GatewayStandIn() {
    server_.Handle("POST", "/v1/chat/completions", [](const tavix::net::ServerRequest& req) {
      const bool audio = req.body.find("\"input_audio\"") != std::string::npos;
      const std::string content =
          audio ? "Good morning everyone, the build is green and the notes go out on Friday."
                : R"({"summary":"Release status","chapters":[{"title":"Status","summary":"The build is green.",)"
                  R"("sources":["s000000"]}],"decisions":[{"text":"Move the launch to March.","sources":["s000000"]}],)"
                  R"("actions":[{"id":"","text":"Send the notes","owner":"Anna","due":"Friday","sources":["s000000"]}]})";
      tavix::Json choice = tavix::Json::object();
      choice["index"] = 0;
      choice["message"]["content"] = content;
      choice["finish_reason"] = "stop";
      tavix::Json answer = tavix::Json::object();
      answer["choices"] = tavix::Json::array({choice});
      tavix::net::ServerResponse r;
      r.headers.Set("Content-Type", "application/json");
      r.body = answer.dump();
      return r;
    });
    if (!server_.Start()) std::abort();
  }
  std::string BaseURL() const { return server_.BaseURL(); }

 private:
  tavix::net::HttpServer server_;
};

double CPUSeconds(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// The recording, made once per directory.
std::string Recording(const std::string& dir) {
  const std::string recording = dir + "/recording.wav";
  if (fs::exists(recording)) return recording;
  const std::string speech = dir + "/speech.wav";
  if (!Spawn({"espeak-ng", "-v", "en", "-s", "165", "-w", speech, kSpeech}) ||
      !Spawn({"sox", speech, dir + "/recording.tmp.wav", "repeat", "60", "trim", "0",
              std::to_string(kRecordingSeconds)})) {
    return {};
  }
  fs::rename(dir + "/recording.tmp.wav", recording);
  return recording;
}

void BM_MeetingEngineVersusFFmpeg(benchmark::State& state) {
  if (mp::Preflight()) {
    state.SkipWithError("ffmpeg and ffprobe are not installed (scripts/install-deps installs them)");
    return;
  }
  const char* keep = std::getenv("TAVIX_BENCH_MEETING_DIR");
  char pattern[] = "/tmp/tavix-meeting-bench-XXXXXX";
  const char* made = keep && *keep ? keep : ::mkdtemp(pattern);
  if (!made) {
    state.SkipWithError("cannot make a scratch directory");
    return;
  }
  const std::string dir = made;
  fs::create_directories(dir);
  const std::string recording = Recording(dir);
  if (recording.empty()) {
    state.SkipWithError("cannot make the recording (espeak-ng and sox)");
    return;
  }
  GatewayStandIn gateway;
  auto model = mp::GatewayFromEnv(
      {{"TAVIX_CLAUDE_GATEWAY_BASE_URL", gateway.BaseURL()}, {"TAVIX_CLAUDE_GATEWAY_KEY", "bench-key"}});
  if (!model) std::abort();
  mp::Engine engine;
  engine.Model = std::make_shared<mp::Gateway>(*model);
  const mp::Input input{"meeting-bench", "media-bench", "run-bench", "en"};
  Spawn(Probe(recording));  // the tools' files in the page cache before either side is timed

  const char* first = std::getenv("TAVIX_BENCH_ENGINE_FIRST");
  const bool engineFirstEven = first && std::string(first) == "1";
  double engineS = 0, aloneS = 0, engineCPU = 0, engineChildrenCPU = 0, aloneChildrenCPU = 0;
  int children = 0, segments = 0, run = 0;
  for (auto _ : state) {
    const int index = run++;
    const std::string alone = dir + "/alone-" + std::to_string(index);
    const std::string scratch = dir + "/engine-" + std::to_string(index);
    fs::create_directories(alone);
    auto cutsAlone = [&] {
      const double childStart = CPUSeconds(RUSAGE_CHILDREN);
      const Clock::time_point t = Clock::now();
      const bool ok = CutsAlone(recording, alone, children);
      aloneS += Seconds(t);
      aloneChildrenCPU += CPUSeconds(RUSAGE_CHILDREN) - childStart;
      return ok;
    };
    // Whichever side runs second finds the recording warmer; the comparison's module
    // alternates the order from run to run.
    const bool engineFirst = (index % 2 == 0) == engineFirstEven;
    if (!engineFirst && !cutsAlone()) {
      state.SkipWithError("ffmpeg alone failed");
      break;
    }

    std::size_t reported = 0;
    const double childStart = CPUSeconds(RUSAGE_CHILDREN);
    const double selfStart = CPUSeconds(RUSAGE_SELF);
    const Clock::time_point t = Clock::now();
    mp::processOutcome out =
        engine.Process(tavix::Context::Background(), input, recording, scratch, {},
                       [&](const tavix::Context&, const mp::Progress& p) {
                         reported += mp::Marshal(p).size();  // what the executor would post
                         return tavix::Error{};
                       });
    engineS += Seconds(t);
    engineCPU += CPUSeconds(RUSAGE_SELF) - selfStart;
    engineChildrenCPU += CPUSeconds(RUSAGE_CHILDREN) - childStart;
    if (out.err || !out.result.Segments) {
      state.SkipWithError(("engine: " + (out.err ? out.err.Message() : std::string("no segments"))).c_str());
      break;
    }
    segments = static_cast<int>(out.result.Segments->size());
    if (engineFirst && !cutsAlone()) {
      state.SkipWithError("ffmpeg alone failed");
      break;
    }
    benchmark::DoNotOptimize(reported);
    fs::remove_all(alone);
    fs::remove_all(scratch);
  }
  if (!keep || !*keep) fs::remove_all(dir);
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["engine_s"] = engineS / n;
  state.counters["ffmpeg_alone_s"] = aloneS / n;
  state.counters["ratio"] = aloneS > 0 ? engineS / aloneS : 0;
  // The engine's own processor time (the gateway stand-in's threads included) against
  // the children's: what "adds little" means apart from waiting.
  state.counters["engine_self_cpu_s"] = engineCPU / n;
  state.counters["engine_children_cpu_s"] = engineChildrenCPU / n;
  state.counters["alone_children_cpu_s"] = aloneChildrenCPU / n;
  state.counters["children"] = children;
  state.counters["segments"] = segments;
}
BENCHMARK(BM_MeetingEngineVersusFFmpeg)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
