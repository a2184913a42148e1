// The Claude backend reading a recorded stream end to end: a stand-in program prints
// the recording on its standard output, the backend parses every line into messages
// (drained by a consumer, as the task runner does) and delivers the result. Two
// recordings: a 100,000-line session of assistant text, thinking, tool calls and tool
// results, and a session whose one assistant message is a single 9 MiB line. The
// Codex backend reads a recorded app-server notification stream the same way: one
// turn of 100,000 notifications in the published program's own shapes (commands with
// their streamed output, usage and rate-limit updates, reasoning, commentary in
// deltas), after a scripted handshake.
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
// parsing has in the whole.
//
// Counters: events_per_second (output lines per second of wall time), messages (what
// the consumer received per run), dropped (messages the backend's queue refused per
// run: zero, since a full queue holds the reader back instead), and peak_rss_mib, the
// process's peak resident memory after the run (run each benchmark in a process of its
// own, --benchmark_filter, to read it for that recording alone).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "agent/agent.h"
#include "agent/claude/claude.h"
#include "agent/codex/codex.h"
#include "base/log.h"

namespace {

using namespace tavix;

std::string tempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavix-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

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
  std::string program = dir + "/claude";
  {
    std::ifstream feeder(TAVIX_STREAM_FEEDER, std::ios::binary);
    std::ofstream out(program, std::ios::binary | std::ios::trunc);
    out << feeder.rdbuf();
    if (!feeder || !out) std::abort();
  }
  ::chmod(program.c_str(), 0755);
  return program;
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

double peakRSSMiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // KiB on Linux
}

// TAVIX_BENCH_KEEP names a directory that keeps the recording (stream.jsonl) after the
// run, so that bench/compare can time its anchor on the very same bytes.
void runRecording(benchmark::State& state, const std::string& recording, std::size_t lines) {
  const char* keep = std::getenv("TAVIX_BENCH_KEEP");
  const bool kept = keep && *keep;
  std::string dir = kept ? std::string(keep) : tempDir();
  std::string program = install(dir, recording);
  agent::Config cfg;
  cfg.ExecutablePath = program;
  cfg.Env = {{"IS_SANDBOX", "1"}};
  cfg.Logger = Logger();  // drops records: the benchmark measures the stream, not logging
  std::size_t messages = 0, dropped = 0;
  for (auto _ : state) {
    agent::claudeBackend backend(cfg);
    auto s = backend.Execute(Context::Background(), "benchmark", agent::ExecOptions{});
    if (!s) {
      state.SkipWithError(s.error().Message().c_str());
      return;
    }
    // Takes each batch at once, in the runs it is kept in, as the task runner's drain
    // does.
    while (auto runs = (*s)->Messages->RecvRuns(Context::Background())) {
      for (const std::vector<agent::Message>& run : *runs) messages += run.size();
    }
    dropped += (*s)->Messages->Dropped();
    auto r = (*s)->Result->Recv(Context::Background());
    if (!r || r->Status != "completed") {
      state.SkipWithError("run did not complete");
      return;
    }
  }
  state.counters["events_per_second"] =
      benchmark::Counter(static_cast<double>(lines) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["messages"] = static_cast<double>(messages) / static_cast<double>(state.iterations());
  state.counters["dropped"] = static_cast<double>(dropped) / static_cast<double>(state.iterations());
  state.counters["peak_rss_mib"] = peakRSSMiB();
  state.SetBytesProcessed(static_cast<std::int64_t>(recording.size()) * state.iterations());
  if (kept) return;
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

// One cycle of a turn in the shapes the published program (0.177.3) writes, recorded
// from it and made anonymous: a command with its streamed output, the usage and
// rate-limit updates after a model call, a reasoning summary and a commentary message
// streamed in deltas.
const char* const kCodexLines[] = {
    R"({"method":"item/started","params":{"item":{"type":"commandExecution","id":"call_1","pluginId":null,"scriptPath":null,"command":"/bin/bash -lc 'go test ./internal/parser/... -run TestParse -count=1'","cwd":"/work/app","processId":null,"source":"agent","status":"inProgress","commandActions":[{"type":"unknown","command":"go test ./internal/parser/... -run TestParse -count=1"}],"aggregatedOutput":null,"exitCode":null,"durationMs":null,"startedAtMs":1797409088083,"completedAtMs":null},"threadId":"th-b","turnId":"tu-b","startedAtMs":1797409088083},"emittedAtMs":1797409088093})",
    R"({"method":"item/commandExecution/outputDelta","params":{"threadId":"th-b","turnId":"tu-b","itemId":"call_1","delta":"--- FAIL: TestParseEmpty (0.00s)\n"},"emittedAtMs":1797409088838})",
    R"({"method":"item/commandExecution/outputDelta","params":{"threadId":"th-b","turnId":"tu-b","itemId":"call_1","delta":"    parser_test.go:42: got <nil>, want error\n"},"emittedAtMs":1797409088838})",
    R"({"method":"item/commandExecution/outputDelta","params":{"threadId":"th-b","turnId":"tu-b","itemId":"call_1","delta":"FAIL\nexit status 1\n"},"emittedAtMs":1797409088838})",
    R"({"method":"item/completed","params":{"item":{"type":"commandExecution","id":"call_1","pluginId":null,"scriptPath":null,"command":"/bin/bash -lc 'go test ./internal/parser/... -run TestParse -count=1'","cwd":"/work/app","processId":"64043","source":"unifiedExecStartup","status":"completed","commandActions":[{"type":"unknown","command":"go test ./internal/parser/... -run TestParse -count=1"}],"aggregatedOutput":"--- FAIL: TestParseEmpty (0.00s)\n    parser_test.go:42: got <nil>, want error\nFAIL\nexit status 1\nFAIL\tgithub.example/app/internal/parser\t0.012s\n","exitCode":1,"durationMs":1191,"startedAtMs":1797409088083,"completedAtMs":1797409089696},"threadId":"th-b","turnId":"tu-b","contentTokenCount":null,"completedAtMs":1797409089696},"emittedAtMs":1797409089699})",
    R"({"method":"thread/tokenUsage/updated","params":{"threadId":"th-b","turnId":"tu-b","tokenUsage":{"total":{"totalTokens":120,"inputTokens":100,"cachedInputTokens":0,"cacheWriteInputTokens":0,"outputTokens":20,"reasoningOutputTokens":0},"last":{"totalTokens":120,"inputTokens":100,"cachedInputTokens":0,"cacheWriteInputTokens":0,"outputTokens":20,"reasoningOutputTokens":0},"modelContextWindow":258400}},"emittedAtMs":1797409089724})",
    R"({"method":"account/rateLimits/updated","params":{"rateLimits":{"limitId":"codex","limitName":null,"normalModelSlug":null,"primary":null,"secondary":null,"credits":null,"individualLimit":null,"spendControlReached":null,"planType":null,"rateLimitReachedType":null}},"emittedAtMs":1797409089725})",
    R"({"method":"item/started","params":{"item":{"type":"reasoning","id":"rs_1","summary":[],"content":[],"startedAtMs":1797409089832,"completedAtMs":null},"threadId":"th-b","turnId":"tu-b","startedAtMs":1797409089832},"emittedAtMs":1797409089832})",
    R"({"method":"item/reasoning/summaryTextDelta","params":{"threadId":"th-b","turnId":"tu-b","itemId":"rs_1","delta":"The empty record must be rejected before fields are split.","summaryIndex":0},"emittedAtMs":1797409089832})",
    R"({"method":"item/completed","params":{"item":{"type":"reasoning","id":"rs_1","summary":["The empty record must be rejected before fields are split."],"content":[],"startedAtMs":1797409089832,"completedAtMs":1797409089832},"threadId":"th-b","turnId":"tu-b","contentTokenCount":null,"completedAtMs":1797409089832},"emittedAtMs":1797409089842})",
    R"({"method":"item/started","params":{"item":{"type":"agentMessage","moderation":null,"id":"msg_c","text":"","phase":"commentary","memoryCitation":null,"delivery":null,"questions":null,"startedAtMs":1797409089852,"completedAtMs":null},"threadId":"th-b","turnId":"tu-b","startedAtMs":1797409089852},"emittedAtMs":1797409089853})",
    R"({"method":"item/agentMessage/delta","params":{"threadId":"th-b","turnId":"tu-b","itemId":"msg_c","delta":"Fixing the "},"emittedAtMs":1797409089853})",
    R"({"method":"item/agentMessage/delta","params":{"threadId":"th-b","turnId":"tu-b","itemId":"msg_c","delta":"empty-input check "},"emittedAtMs":1797409089853})",
    R"({"method":"item/agentMessage/delta","params":{"threadId":"th-b","turnId":"tu-b","itemId":"msg_c","delta":"next."},"emittedAtMs":1797409089853})",
    R"({"method":"item/completed","params":{"item":{"type":"agentMessage","moderation":null,"id":"msg_c","text":"Fixing the empty-input check next.","phase":"commentary","memoryCitation":null,"delivery":null,"questions":null,"startedAtMs":1797409089852,"completedAtMs":1797409089854},"threadId":"th-b","turnId":"tu-b","contentTokenCount":null,"completedAtMs":1797409089854},"emittedAtMs":1797409089857})",
};

// A stand-in app-server: answers the handshake, the thread and the turn (ids 1 to 3,
// as the backend numbers them), prints the recording, and ends at end of input.
std::string installCodex(const std::string& dir, const std::string& recording) {
  std::string data = dir + "/notifications.jsonl";
  std::ofstream(data, std::ios::binary) << recording;
  std::string program = dir + "/codex";
  std::ofstream(program) << "#!/bin/sh\n"
                            "read l; echo '{\"id\":1,\"result\":{}}'\n"
                            "read l\n"
                            "read l; echo '{\"id\":2,\"result\":{\"thread\":{\"id\":\"th-b\"}}}'\n"
                            "read l; echo '{\"id\":3,\"result\":{\"turn\":{\"id\":\"tu-b\"}}}'\n"
                            "cat "
                         << data << "\nexec cat >/dev/null\n";
  ::chmod(program.c_str(), 0755);
  return program;
}

std::string codexTurn(std::size_t lines) {
  std::string out =
      R"({"method":"turn/started","params":{"threadId":"th-b","turn":{"id":"tu-b","clientTurnId":null,"rootTurnId":"tu-b","items":[],"itemsView":"notLoaded","status":"inProgress","error":null,"startedAt":1797409087,"completedAt":null,"durationMs":null}},"emittedAtMs":1797409087550})"
      "\n";
  for (std::size_t i = 0; i + 3 < lines; ++i) {
    out += kCodexLines[i % std::size(kCodexLines)];
    out += '\n';
  }
  out += R"({"method":"item/completed","params":{"item":{"type":"agentMessage","moderation":null,"id":"msg_1","text":"done","phase":null,"memoryCitation":null,"delivery":null,"questions":null,"startedAtMs":1797409089852,"completedAtMs":1797409089854},"threadId":"th-b","turnId":"tu-b","contentTokenCount":null,"completedAtMs":1797409089854},"emittedAtMs":1797409089857})"
         "\n";
  out += R"({"method":"turn/completed","params":{"threadId":"th-b","turn":{"id":"tu-b","clientTurnId":null,"rootTurnId":"tu-b","items":[{"type":"agentMessage","moderation":null,"id":"msg_1","text":"done","phase":null,"memoryCitation":null,"delivery":null,"questions":null,"startedAtMs":1797409089852,"completedAtMs":1797409089854}],"itemsView":"summary","status":"completed","error":null,"startedAt":1797409087,"completedAt":1797409089,"durationMs":2529}},"emittedAtMs":1797409089928})"
         "\n";
  return out;
}

void BM_CodexNotifications100k(benchmark::State& state) {
  constexpr std::size_t kLinesInTurn = 100000;
  static const std::string recording = codexTurn(kLinesInTurn);
  std::string dir = tempDir();
  agent::Config cfg;
  cfg.ExecutablePath = installCodex(dir, recording);
  // The turn reports no usage, so the run looks for the thread's session file: in a
  // Codex home of the benchmark's own, never the user's.
  cfg.Env = {{"CODEX_HOME", dir}};
  cfg.Logger = Logger();
  std::size_t messages = 0;
  for (auto _ : state) {
    agent::codexBackend backend(cfg);
    auto s = backend.Execute(Context::Background(), "benchmark", agent::ExecOptions{});
    if (!s) {
      state.SkipWithError(s.error().Message().c_str());
      return;
    }
    while (auto m = (*s)->Messages->Recv(Context::Background())) ++messages;
    auto r = (*s)->Result->Recv(Context::Background());
    if (!r || r->Status != "completed" || r->Output != "done") {
      state.SkipWithError("run did not complete");
      return;
    }
  }
  state.counters["events_per_second"] = benchmark::Counter(
      static_cast<double>(kLinesInTurn) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["messages"] = static_cast<double>(messages) / static_cast<double>(state.iterations());
  state.counters["peak_rss_mib"] = peakRSSMiB();
  state.SetBytesProcessed(static_cast<std::int64_t>(recording.size()) * state.iterations());
  std::string cleanup = "rm -rf " + dir;
  (void)!std::system(cleanup.c_str());
}
BENCHMARK(BM_CodexNotifications100k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
