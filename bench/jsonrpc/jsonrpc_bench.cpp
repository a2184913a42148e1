// The JSON-RPC agents reading recorded sessions. The Codex backend end to end: a
// stand-in app-server (rpc_feeder.cpp) answers the handshake, the thread and the turn,
// then prints one turn of 100,000 notifications in the published program's own shapes
// (commands with their streamed output, usage and rate-limit updates, reasoning,
// commentary in deltas) through the pipe, and the backend reads them into messages
// that a consumer drains, as the task runner does, until the result is delivered. The
// ACP client in process: 100,000 "session/update" lines of a session (thought and text
// chunks, tool calls and their updates), already in memory and split, handed one by one
// to the client that makes the messages. In process, each line is handed where it lies
// with the padding after it, and each message is moved from as the run's reader and
// consumer do, so that neither pays a copy the run does not.
//
// Anchors: bench/compare sets python3's json.loads on each line of the same recording
// beside each figure (bench/compare.d/jsonrpc.py). For Codex the two do not do the same
// work: ours is end to end (spawn, handshake, pipe, parse, messages made and drained),
// python's is json.loads alone on lines already in memory; for ACP both start from
// lines in memory, and ours also makes the messages.
//
// Counters: events_per_second (recorded lines per second of wall time), messages (what
// the consumer received per run), expected_messages (what the recording holds), and for
// Codex dropped (messages a queue refused per run: zero, since a full queue holds the
// reader back) and peak_rss_mib. The *General variants read every line the general way, for the share the
// one-pass reading has in the figure.
//
// The process asks for the daemon's short scheduler slice first, as the daemon does
// (stream_support.h).
//
// TAVIX_BENCH_KEEP names a directory that keeps each recording ("codex.jsonl",
// "acp.jsonl") after the run, so that bench/compare can time its anchor on the very
// same bytes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../stream_support.h"
#include "agent/acp/acp.h"
#include "agent/agent.h"
#include "agent/codex/codex.h"
#include "agent/pipe_io.h"
#include "base/log.h"

namespace {

using namespace tavix;

// Keeps `recording` under `name` in TAVIX_BENCH_KEEP, when it is set.
void keep(const std::string& name, const std::string& recording) {
  const char* dir = std::getenv("TAVIX_BENCH_KEEP");
  if (dir && *dir) std::ofstream(std::string(dir) + "/" + name, std::ios::binary) << recording;
}

// The recording with the padding a line reader keeps after what it read, so that each
// line can be parsed where it lies, as the runs' own readers hand their lines.
std::string padded(const std::string& recording) { return recording + std::string(agent::LineReader::kPadding, ' '); }

// The lines of `recording`, which ends in its padding.
std::vector<std::string_view> splitLines(std::string_view recording) {
  recording.remove_suffix(agent::LineReader::kPadding);
  std::vector<std::string_view> lines;
  std::string_view rest = recording;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl == rest.npos ? rest.size() : nl + 1);
  }
  return lines;
}

// --- Codex ------------------------------------------------------------------------------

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

// The messages each line of the cycle makes: a command's start and its result, and the
// commentary once complete.
constexpr int kCodexMessagesPerLine[] = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
static_assert(std::size(kCodexMessagesPerLine) == std::size(kCodexLines));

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

// The messages of codexTurn(lines): "running" at the turn's start, those of the cycle
// lines, and the final answer.
std::size_t codexTurnMessages(std::size_t lines) {
  std::size_t n = 2;
  for (std::size_t i = 0; i + 3 < lines; ++i) n += static_cast<std::size_t>(kCodexMessagesPerLine[i % std::size(kCodexLines)]);
  return n;
}

constexpr std::size_t kLinesInSession = 100000;

// Installs the stand-in app-server (a copy of the feeder, which reads the files in its
// own directory) with the handshake's replies (ids 1 to 3, as the backend numbers them)
// and the recording; the program's path.
std::string installCodex(const std::string& dir, const std::string& recording) {
  std::ofstream(dir + "/replies.jsonl", std::ios::binary)
      << R"({"id":1,"result":{}})" "\n"
         R"({"id":2,"result":{"thread":{"id":"th-b"}}})" "\n"
         R"({"id":3,"result":{"turn":{"id":"tu-b"}}})" "\n";
  std::ofstream(dir + "/stream.jsonl", std::ios::binary) << recording;
  return bench::installFeeder(dir, TAVIX_RPC_FEEDER, "codex");
}

void runCodex(benchmark::State& state) {
  static const std::string recording = codexTurn(kLinesInSession);
  keep("codex.jsonl", recording);
  std::string dir = bench::tempDir();
  agent::Config cfg;
  cfg.ExecutablePath = installCodex(dir, recording);
  // The turn reports no usage, so the run looks for the thread's session file: in a
  // Codex home of the benchmark's own, never the user's.
  cfg.Env = {{"CODEX_HOME", dir}};
  cfg.Logger = Logger();  // drops records: the benchmark measures the stream, not logging
  std::size_t messages = 0, dropped = 0;
  for (auto _ : state) {
    agent::codexBackend backend(cfg);
    bench::drainedRun r = bench::drainRun(backend, messages, dropped);
    if (r.error.empty() && r.result.Output != "done") r.error = "the run's output is not the turn's answer";
    if (!r.error.empty()) {
      state.SkipWithError(r.error.c_str());
      return;
    }
  }
  bench::streamCounters(state, kLinesInSession, recording.size(), messages, dropped);
  state.counters["expected_messages"] = static_cast<double>(codexTurnMessages(kLinesInSession));
  std::string cleanup = "rm -rf " + dir;
  (void)!std::system(cleanup.c_str());
}

void BM_CodexNotifications100k(benchmark::State& state) { runCodex(state); }
BENCHMARK(BM_CodexNotifications100k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// The client alone, in process, on the same lines: what reading them costs before any
// queue or thread, each way.
void codexInProcess(benchmark::State& state, bool general) {
  static const std::string recording = padded(codexTurn(kLinesInSession));
  static const std::vector<std::string_view> lines = splitLines(recording);
  std::size_t messages = 0;
  // The consumer's buffer, kept from run to run as a steady consumer keeps its own.
  std::vector<agent::Message> got;
  got.reserve(lines.size() / 4);
  for (auto _ : state) {
    got.clear();
    agent::codexClientOptions o;
    o.log = Logger();
    o.write = [](std::string_view) { return tavix::Error(); };
    o.runCtx = Context::Background();
    o.generalReadingOnly = general;
    o.hooks.onMessage = [&got](agent::Message&& m) { got.push_back(std::move(m)); };
    std::size_t activity = 0;
    o.hooks.onSemanticActivity = [&activity](const std::string&) { ++activity; };
    agent::codexClient client(std::move(o));
    client.setThreadID("th-b");
    for (std::string_view l : lines) client.handleLine(l, true);
    messages += got.size();
    benchmark::DoNotOptimize(activity);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["lines_per_second"] =
      benchmark::Counter(static_cast<double>(lines.size()) * runs, benchmark::Counter::kIsRate);
  state.counters["messages"] = static_cast<double>(messages) / runs;
}
void BM_CodexLines100kInProcess(benchmark::State& state) { codexInProcess(state, false); }
BENCHMARK(BM_CodexLines100kInProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);
void BM_CodexLines100kInProcessGeneral(benchmark::State& state) { codexInProcess(state, true); }
BENCHMARK(BM_CodexLines100kInProcessGeneral)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);

// --- ACP --------------------------------------------------------------------------------

// One cycle of a session in the protocol's shapes: the agent thinks in chunks, runs a
// command (announced with its input, then in progress, then completed with its output
// and content), writes a file (completed with a diff as its only content) and answers
// in text chunks.
const char* const kACPLines[] = {
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-b","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"The test feeds an empty record; "}}}})",
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-b","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"Parse should reject it before splitting fields."}}}})",
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-b","update":{"sessionUpdate":"tool_call","toolCallId":"call_1","title":"terminal: go test ./internal/parser/...","kind":"execute","status":"pending","rawInput":{"command":"go test ./internal/parser/... -run TestParse -count=1","timeout":120}}}})",
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-b","update":{"sessionUpdate":"tool_call_update","toolCallId":"call_1","status":"in_progress"}}})",
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-b","update":{"sessionUpdate":"tool_call_update","toolCallId":"call_1","status":"completed","rawOutput":"--- FAIL: TestParseEmpty (0.00s)\n    parser_test.go:42: got <nil>, want error\nFAIL\nexit status 1\nFAIL\tgithub.example/app/internal/parser\t0.012s\n","content":[{"type":"content","content":{"type":"text","text":"--- FAIL: TestParseEmpty (0.00s)\n    parser_test.go:42: got <nil>, want error\nFAIL"}}]}}})",
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-b","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"Trim the input first."}}}})",
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-b","update":{"sessionUpdate":"tool_call","toolCallId":"call_2","title":"patch: internal/parser/parser.go","kind":"edit","status":"pending","rawInput":{"path":"internal/parser/parser.go","old_string":"if s == \"\" {","new_string":"if strings.TrimSpace(s) == \"\" {"}}}})",
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-b","update":{"sessionUpdate":"tool_call_update","toolCallId":"call_2","status":"completed","content":[{"type":"diff","path":"internal/parser/parser.go","oldText":"if s == \"\" {","newText":"if strings.TrimSpace(s) == \"\" {"}]}}})",
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-b","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"The parser now rejects "}}}})",
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-b","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"blank records; "}}}})",
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess-b","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"the failing test passes."}}}})",
};
// The messages each line makes: every chunk one, a tool call with its input its use, a
// completed update its result.
constexpr int kACPMessagesPerLine[] = {1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1};
static_assert(std::size(kACPMessagesPerLine) == std::size(kACPLines));

std::string acpSession(std::size_t lines) {
  std::string out;
  for (std::size_t i = 0; i < lines; ++i) {
    out += kACPLines[i % std::size(kACPLines)];
    out += '\n';
  }
  return out;
}

std::size_t acpSessionMessages(std::size_t lines) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < lines; ++i) n += static_cast<std::size_t>(kACPMessagesPerLine[i % std::size(kACPLines)]);
  return n;
}

void acpInProcess(benchmark::State& state, bool general) {
  static const std::string plain = acpSession(kLinesInSession);
  static const std::string recording = padded(plain);
  static const std::vector<std::string_view> lines = splitLines(recording);
  keep("acp.jsonl", plain);
  std::size_t messages = 0;
  // The consumer's buffer, kept from run to run as a steady consumer keeps its own (and
  // touched once before, so that no run pays for its first touch).
  std::vector<agent::Message> got(lines.size());
  for (auto _ : state) {
    got.clear();
    agent::hermesClient client(Logger(), [](std::string_view) { return tavix::Error(); });
    client.generalReadingOnly = general;
    client.onMessage = [&got](agent::Message&& m) { got.push_back(std::move(m)); };
    client.acceptNotification = [](std::string_view) { return true; };
    for (std::string_view l : lines) client.handleLine(l, true);
    messages += got.size();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["events_per_second"] =
      benchmark::Counter(static_cast<double>(lines.size()) * runs, benchmark::Counter::kIsRate);
  state.counters["messages"] = static_cast<double>(messages) / runs;
  state.counters["expected_messages"] = static_cast<double>(acpSessionMessages(kLinesInSession));
  state.SetBytesProcessed(static_cast<std::int64_t>(plain.size()) * state.iterations());
}
void BM_ACPUpdates100k(benchmark::State& state) { acpInProcess(state, false); }
BENCHMARK(BM_ACPUpdates100k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
void BM_ACPUpdates100kGeneral(benchmark::State& state) { acpInProcess(state, true); }
BENCHMARK(BM_ACPUpdates100kGeneral)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);

}  // namespace

int main(int argc, char** argv) { return tavix::bench::mainAsTheDaemon(argc, argv); }
