// The Claude backend reading a recorded stream end to end: a stand-in program prints
// the recording on its standard output, the backend parses every line into messages
// (drained by a consumer, as the task runner does) and delivers the result. Two
// recordings: a 100,000-line session of assistant text, thinking, tool calls and tool
// results, and a session whose one assistant message is a single 9 MiB line. (The
// JSON-RPC agents, Codex and ACP, have theirs in bench/jsonrpc.)
//
// What the end-to-end figure includes, and why it is fair to us and to the anchor: the
// time of each run is all of our side, from the spawn of the stand-in through the pipe
// to the last message drained and the result delivered. The stand-in is a static
// program (stream_feeder.cpp) that prints the recording as cat would, at pipe speed;
// it starts in about a millisecond, where `sh` running `cat` took about five on a
// virtual machine whose every exec is slow. So the figure is our reading, parsing and
// hand-over rate, not the stand-in's start. The anchor that
// bench/compare sets beside it (python3's json.loads per line of the same recording,
// already in memory and split) does less: no process, no pipe, no messages.
// BM_DecodeLines100k times the line decoding alone, in process, for the share that
// parsing has in the whole. The process asks for the daemon's short scheduler slice
// first, as the daemon does (stream_support.h): on a busy machine the reader's
// hand-offs then wait as they wait in the daemon.
//
// Counters: events_per_second (output lines per second of wall time), messages (what
// the consumer received per run), dropped (messages the backend's queue refused per
// run: zero, since a full queue holds the reader back instead), and peak_rss_mib, the
// process's peak resident memory after the run (run each benchmark in a process of its
// own, --benchmark_filter, to read it for that recording alone).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "../proc_status.h"
#include "../stream_support.h"
#include "agent/agent.h"
#include "agent/claude/claude.h"
#include "base/log.h"

namespace {

using namespace tavix;

const char* const kLines[] = {
    R"({"type":"assistant","message":{"role":"assistant","model":"claude-sonnet-4-6","content":[{"type":"text","text":"I'll look at the failing test first, then check how the parser handles empty input and white space."}],"usage":{"input_tokens":1200,"output_tokens":40}}})",
    R"({"type":"assistant","message":{"role":"assistant","model":"claude-sonnet-4-6","content":[{"type":"thinking","text":"The test feeds an empty record; Parse should reject it before splitting fields."}]}})",
    R"({"type":"assistant","message":{"role":"assistant","model":"claude-sonnet-4-6","content":[{"type":"tool_use","id":"toolu_01","name":"Bash","input":{"command":"go test ./internal/parser/... -run TestParse -count=1","description":"Run the parser tests"}}]}})",
    R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_01","content":"--- FAIL: TestParseEmpty (0.00s)\n    parser_test.go:42: got <nil>, want error\nFAIL\nexit status 1\nFAIL\tgithub.example/app/internal/parser\t0.012s"}]}})",
    R"({"type":"assistant","message":{"role":"assistant","model":"claude-sonnet-4-6","content":[{"type":"tool_use","id":"toolu_02","name":"Edit","input":{"file_path":"internal/parser/parser.go","old_string":"if s == \"\" {","new_string":"if strings.TrimSpace(s) == \"\" {"}}]}})",
    R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_02","content":[{"type":"text","text":"The file internal/parser/parser.go has been updated."}]}]}})",
};

// Writes the recording and a stand-in "claude" beside it that prints it (a copy of
// the feeder, which reads the "stream.jsonl" in its own directory); the program's path.
std::string install(const std::string& dir, const std::string& recording) {
  std::ofstream(dir + "/stream.jsonl", std::ios::binary) << recording;
  return bench::installFeeder(dir, TAVIX_STREAM_FEEDER, "claude");
}

std::string session(std::size_t lines) {
  std::string out = R"({"type":"system","subtype":"init","session_id":"bench","model":"claude-sonnet-4-6"})"
                    "\n";
  for (std::size_t i = 0; i + 2 < lines; ++i) {
    out += kLines[i % std::size(kLines)];
    out += '\n';
  }
  out += R"({"type":"result","session_id":"bench","result":"done","is_error":false,"usage":{"input_tokens":10,"output_tokens":10}})"
         "\n";
  return out;
}

std::string bigLineSession() {
  std::string out = R"({"type":"system","subtype":"init","session_id":"bench"})"
                    "\n";
  out += R"({"type":"assistant","message":{"role":"assistant","model":"m","content":[{"type":"text","text":")";
  out += std::string(9 << 20, 'x');
  out += "\"}]}}\n";
  out += R"({"type":"result","session_id":"bench","result":"","is_error":false})"
         "\n";
  return out;
}

// Runs the backend on the installed stand-in `program` until the state's iterations
// are done, and sets the counters; false (with the error set) when a run failed.
bool runProgram(benchmark::State& state, const std::string& program, std::size_t lines, std::size_t bytes) {
  agent::Config cfg;
  cfg.ExecutablePath = program;
  cfg.Env = {{"IS_SANDBOX", "1"}};
  cfg.Logger = Logger();  // drops records: the benchmark measures the stream, not logging
  std::size_t messages = 0, dropped = 0;
  for (auto _ : state) {
    agent::claudeBackend backend(cfg);
    if (bench::drainedRun r = bench::drainRun(backend, messages, dropped); !r.error.empty()) {
      state.SkipWithError(r.error.c_str());
      return false;
    }
  }
  bench::streamCounters(state, lines, bytes, messages, dropped);
  return true;
}

// TAVIX_BENCH_KEEP names a directory that keeps the recording (stream.jsonl) after the
// run, so that bench/compare can time its anchor on the very same bytes.
void runRecording(benchmark::State& state, const std::string& recording, std::size_t lines) {
  const char* keep = std::getenv("TAVIX_BENCH_KEEP");
  const bool kept = keep && *keep;
  std::string dir = kept ? std::string(keep) : bench::tempDir();
  std::string program = install(dir, recording);
  if (!runProgram(state, program, lines, recording.size()) || kept) return;
  std::string cleanup = "rm -rf " + dir;
  (void)!std::system(cleanup.c_str());
}

void BM_Stream100kLines(benchmark::State& state) {
  constexpr std::size_t kLinesInSession = 100000;
  static const std::string recording = session(kLinesInSession);
  runRecording(state, recording, kLinesInSession);
}
BENCHMARK(BM_Stream100kLines)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// A short turn of ten lines: what a run that writes little pays for the reader's
// threads, beside the long stream above (the spawn dominates it).
void BM_Stream10Lines(benchmark::State& state) {
  static const std::string recording = session(10);
  runRecording(state, recording, 10);
}
BENCHMARK(BM_Stream10Lines)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);

// The decoding alone, in process, of the same recording's lines: what reading one line
// costs us before any message is made, beside the end-to-end figure above.
void BM_DecodeLines100k(benchmark::State& state) {
  constexpr std::size_t kLinesInSession = 100000;
  static const std::string recording = session(kLinesInSession);
  agent::claudeLineDecoder decoder;
  agent::claudeLineEvent ev;
  std::size_t taken = 0;
  for (auto _ : state) {
    std::string_view rest = recording;
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == rest.npos ? rest.size() : nl + 1);
      if (decoder.Decode(line, ev)) ++taken;
      benchmark::DoNotOptimize(ev);
    }
  }
  state.counters["lines_per_second"] = benchmark::Counter(
      static_cast<double>(kLinesInSession) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  state.counters["taken"] = static_cast<double>(taken) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DecodeLines100k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);

void BM_StreamOne9MiBLine(benchmark::State& state) {
  static const std::string recording = bigLineSession();
  runRecording(state, recording, 3);
}
BENCHMARK(BM_StreamOne9MiBLine)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// The process's peak resident memory since the last resetPeakRSS, in MiB (VmHWM). The
// peak that getrusage reports also holds the pages of whatever process this one was
// forked from (a Python driver's, say), which exec carries over.
double peakSinceResetMiB() { return bench::statusMiB("VmHWM"); }
void resetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

// How the backend's cost grows with a stream's length: the session of BM_Stream100kLines
// at state.range(0) lines, written to its file a line at a time and never held by this
// process, so that peak_rss_mib is the backend's own (with the benchmark's few MiB):
// a stream's memory should stay flat in its length. Run each length in a process of
// its own (--benchmark_filter=^BM_StreamLength/N/).
void BM_StreamLength(benchmark::State& state) {
  resetPeakRSS();
  const auto lines = static_cast<std::size_t>(state.range(0));
  const std::string dir = bench::tempDir();
  std::size_t bytes = 0;
  {
    std::ofstream out(dir + "/stream.jsonl", std::ios::binary);
    const std::string head = session(2);  // the init and result lines alone
    const std::size_t cut = head.find('\n') + 1;
    out << head.substr(0, cut);
    for (std::size_t i = 0; i + 2 < lines; ++i) out << kLines[i % std::size(kLines)] << '\n';
    out << head.substr(cut);
    bytes = static_cast<std::size_t>(out.tellp());
  }
  const std::string program = bench::installFeeder(dir, TAVIX_STREAM_FEEDER, "claude");
  if (runProgram(state, program, lines, bytes)) state.counters["peak_rss_mib"] = peakSinceResetMiB();
  std::string cleanup = "rm -rf " + dir;
  (void)!std::system(cleanup.c_str());
}
BENCHMARK(BM_StreamLength)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return tavix::bench::mainAsTheDaemon(argc, argv); }
