// How the Codex backend reads the app-server's output: the one-pass reading of the
// usual notifications against the general one on lines chosen to tell them apart, and
// the reader's hand-over of what it read (order, back-pressure, the end of the output,
// cancellation) end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "agent/codex/harness.h"
#include "agent/pipe_io.h"
#include "base/fs.h"
#include "base/strings.h"

namespace tavix::agent {
namespace {

using namespace std::chrono_literals;

// What a client did with the lines it was given, in a form two clients compare by.
struct readingRecord {
  std::vector<std::string> messages, activity, trace;
  std::vector<bool> turnsDone;
  std::string turnError;
  std::size_t onePass = 0;
};

std::string describe(const Message& m) {
  return m.Type + "|" + m.Content + "|" + m.Tool + "|" + m.CallID + "|" + m.Input.Doc().dump() + "|" + m.Output +
         "|" + m.Status + "|" + m.SessionID;
}

readingRecord readLines(const std::vector<std::string>& lines, bool general, bool traced) {
  readingRecord rec;
  codexClientOptions o;
  o.log = Logger();
  o.write = [](std::string_view) { return tavix::Error(); };
  o.runCtx = Context::Background();
  o.generalReadingOnly = general;
  if (traced) {
    o.trace = [&rec](const std::string& ch, const std::string& content, const std::string& raw) {
      rec.trace.push_back(ch + "|" + content + "|" + raw);
    };
  }
  o.hooks.onMessage = [&rec](Message m) { rec.messages.push_back(describe(m)); };
  o.hooks.onSemanticActivity = [&rec](const std::string& d) { rec.activity.push_back(d); };
  o.hooks.onTurnDone = [&rec](bool aborted) { rec.turnsDone.push_back(aborted); };
  codexClient client(std::move(o));
  client.setThreadID("th");
  for (const std::string& l : lines) client.handleLine(l);
  rec.turnError = client.getTurnError();
  rec.onePass = client.onePassLines();
  return rec;
}

// Lines of a turn, the usual ones and those where a one-pass reading could go wrong:
// repeated and case-folded members (the general reading keeps the last, and finds the
// exact name only), members of another type, text that the parsers must read alike or
// refuse alike, the thread filter and the dialects.
const std::vector<std::string> kTrickyLines = {
    R"({"method":"thread/tokenUsage/updated","params":{"threadId":"th","tokenUsage":{}}})",
    R"({"method":"item/agentMessage/delta","params":{"threadId":"th","itemId":"m","delta":"before the turn"}})",
    R"({"method":"turn/started","params":{"threadId":"th","turn":{"id":"t1"}}})",
    R"({"method":"item/started","params":{"threadId":"th","item":{"type":"commandExecution","id":"c1","command":"ls \"a b\"\n\u0001 é 😀 \/"}}})",
    R"({"method":"item/commandExecution/outputDelta","params":{"threadId":"th","itemId":"c1","delta":""}})",
    R"({"method":"item/commandExecution/outputDelta","params":{"threadId":"th","itemId":"c1","delta":7}})",
    R"({"method":"item/commandExecution/outputDelta","params":{"threadId":"th","itemId":"c1","delta":"x\n"}})",
    R"({"method":"item/completed","params":{"threadId":"th","item":{"type":"commandExecution","id":"c1","aggregatedOutput":"out\ttab"}}})",
    R"({"method":"item/completed","params":{"threadId":"th","item":{"type":"commandExecution","id":"c2","aggregatedOutput":null}}})",
    R"({"method":"item/completed","params":{"threadId":"other","item":{"type":"agentMessage","id":"m0","text":"not ours"}}})",
    R"({"method":"item/completed","params":{"threadId":5,"item":{"type":"agentMessage","id":"m1","text":"thread not a string"}}})",
    R"({"method":"item/completed","params":{"item":{"type":"agentMessage","text":"first","text":"second"}}})",
    R"({"method":"item/completed","params":{"item":{"type":"agentMessage","Text":"folded","text":"exact"}}})",
    R"({"method":"item/completed","params":{"item":{"TYPE":"agentMessage","text":"no type"}}})",
    R"({"method":"item/completed","params":{"item":{"type":"agentMessage","text":"phase number","phase":3}}})",
    R"({"method":"item/completed","params":{"item":{"type":"agentMessage","text":"phase null","phase":null}}})",
    R"({"method":"item/completed","params":{"item":{"type":"agentMessage","text":"final","phase":"final_answer"}}})",
    R"({"method":"item/completed","params":{"item":{"type":"agentMessage","id":7,"text":"","phase":"commentary"}}})",
    R"({"method":"item/completed","params":{"item":"not an object"}})",
    R"({"method":"item/completed","params":"not an object"})",
    R"({"method":"item/completed"})",
    R"({"method":5,"params":{}})",
    R"({"method":"item/started","params":{"item":{"type":"fileChange","id":"f1","changes":[{"path":"a"}]}}})",
    "{\"method\":\"item/completed\",\"params\":{\"item\":{\"type\":\"agentMessage\",\"text\":\"bad \xff byte\"}}}",
    R"({"method":"item/completed","params":{"item":{"type":"agentMessage","text":"lone \ud800 surrogate"}}})",
    R"({"method":"item/completed","params":{"item":{"type":"agentMessage","text":"lone \udc00 low"}}})",
    R"({"method":"item/completed","params":{"item":{"type":"agentMessage","text":"pair \ud83d\ude00 nul \u0000"}}})",
    R"({"method":"item/completed","params":{"item":{"type":"agentMessage","text":"huge","n":1e400}}})",
    R"({"method":"item/completed","params":{"item":{"type":"agentMessage","text":"big","n":123456789012345678901234567890}}})",
    R"({"method":"item/completed","params":{"item":{"type":"agentMessage","text":"trailing"}}} x)",
    R"({"method":"item/completed","params":{"item":{"type":"agentMessage","text":"non-ASCII key","ıd":1}}})",
    R"({"id":99,"result":{}})",
    R"({"method":"error","params":{"message":"blip","willRetry":true}})",
    R"({"method":"turn/completed","params":{"threadId":"th","turn":{"id":"t1","status":"completed"}}})",
    R"({"method":"codex/event/agent_message","params":{"msg":{"type":"agent_message","message":"legacy"}}})",
    R"({"method":"item/completed","params":{"item":{"type":"agentMessage","text":"after legacy"}}})",
};

TEST(CodexReading, OnePassAndGeneralReadingsAgree) {
  for (bool traced : {false, true}) {
    SCOPED_TRACE(traced ? "traced" : "untraced");
    readingRecord fast = readLines(kTrickyLines, false, traced);
    readingRecord general = readLines(kTrickyLines, true, traced);
    EXPECT_EQ(fast.messages, general.messages);
    EXPECT_EQ(fast.activity, general.activity);
    EXPECT_EQ(fast.trace, general.trace);
    EXPECT_EQ(fast.turnsDone, general.turnsDone);
    EXPECT_EQ(fast.turnError, general.turnError);
    EXPECT_EQ(general.onePass, 0u);
    // The usual lines did take the one-pass way, so the comparison is not of one
    // reading with itself.
    EXPECT_GE(fast.onePass, 12u);
  }
  // What the general reading makes of the lines that tell the two apart.
  readingRecord r = readLines(kTrickyLines, true, false);
  auto has = [&](std::string_view content) {
    for (const std::string& m : r.messages) {
      if (m.find(content) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("|second|")) << "a repeated member keeps its last value";
  EXPECT_TRUE(has("|exact|"));
  EXPECT_TRUE(has("bad \xef\xbf\xbd byte")) << "an invalid byte reads as U+FFFD";
  EXPECT_TRUE(has("lone \xef\xbf\xbd surrogate")) << "a lone surrogate reads as U+FFFD";
  EXPECT_TRUE(has("lone \xef\xbf\xbd low"));
  EXPECT_FALSE(has("not ours"));
  EXPECT_FALSE(has("after legacy"));
  EXPECT_TRUE(has(R"({"command":"ls \"a b\"\n\u0001 é 😀 /"})"));
}

// Lines taken where they lie in a LineReader's buffer (parsed in place, with the
// buffer's padding after them) read as the same lines copied do: lines split across
// reads of a few bytes, a buffer that grows for a long line, and lines with blanks or
// bytes outside ASCII around them, which are trimmed into a copy.
TEST(CodexReading, LinesInTheReadersBufferReadAsCopies) {
  std::vector<std::string> lines = kTrickyLines;
  lines.push_back(R"({"method":"item/completed","params":{"item":{"type":"agentMessage","text":")" +
                  std::string(300000, 'x') + R"("}}})");
  lines.push_back("  " + lines[3] + "\t");
  lines.push_back("\u00a0" + lines[7]);
  std::string stream;
  for (const std::string& l : lines) stream += l + "\n";
  for (std::size_t chunk : {std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE(chunk);
    std::size_t at = 0;
    LineReader reader(
        [&](char* b, std::size_t n) -> tavix::Result<std::size_t> {
          const std::size_t k = std::min({n, chunk, stream.size() - at});
          std::memcpy(b, stream.data() + at, k);
          at += k;
          return k;
        },
        256, kStreamLineMaxBytes);
    readingRecord inPlace;
    codexClientOptions o;
    o.log = Logger();
    o.write = [](std::string_view) { return tavix::Error(); };
    o.runCtx = Context::Background();
    o.hooks.onMessage = [&inPlace](Message m) { inPlace.messages.push_back(describe(m)); };
    o.hooks.onSemanticActivity = [&inPlace](const std::string& d) { inPlace.activity.push_back(d); };
    codexClient client(std::move(o));
    client.setThreadID("th");
    std::string scratch;
    std::size_t held = 0;
    for (;;) {
      auto next = reader.Next();
      ASSERT_TRUE(next);
      if (!*next) break;
      std::string_view line = trimmedStreamLine(**next, scratch);
      if (line.empty()) continue;
      held += reader.Holds(line);
      client.handleLine(line, reader.Holds(line));
    }
    std::vector<std::string> trimmed;
    for (const std::string& l : lines) trimmed.push_back(TrimSpace(l));
    readingRecord copied = readLines(trimmed, false, false);
    EXPECT_EQ(inPlace.messages, copied.messages);
    EXPECT_EQ(inPlace.activity, copied.activity);
    EXPECT_EQ(held, lines.size() - 1) << "all but the line trimmed of a non-ASCII blank lie in the buffer";
    EXPECT_GE(client.onePassLines(), 12u);
  }
}

// --- the reader end to end ------------------------------------------------------------------

class CodexReaderTest : public CodexFixture {
 protected:
  // Starts a run of `script` without draining it.
  std::shared_ptr<Session> start(const std::string& script, const Context& ctx = Context::Background()) {
    const std::string path = home.Join("reader.script");
    EXPECT_FALSE(WriteFileAtomic(path, script, 0644));
    Config cfg = config();
    cfg.Env["FAKE_AGENT_SCRIPT"] = path;
    cfg.Logger = Logger();
    codexBackend backend(cfg);
    auto s = backend.Execute(ctx, "go", ExecOptions{});
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    return s ? *s : nullptr;
  }
  static std::vector<Message> drain(Session& s) {
    std::vector<Message> out;
    while (auto runs = s.Messages->RecvRuns(Context::Background())) {
      for (std::vector<Message>& run : *runs) {
        for (Message& m : run) out.push_back(std::move(m));
      }
    }
    return out;
  }
  // The commentary line of message `i`; every `generalEvery`-th one is a file change,
  // which the general reading handles, between the one-pass ones.
  static std::string numbered(int i, int generalEvery) {
    if (generalEvery > 0 && i % generalEvery == 0) {
      return R"({"method":"item/started","params":{"threadId":"th-1","item":{"type":"fileChange","id":"m)" +
             std::to_string(i) + R"(","changes":[]}}})" "\n";
    }
    return R"({"method":"item/completed","params":{"threadId":"th-1","item":{"type":"agentMessage","id":"m)" +
           std::to_string(i) + R"(","text":"m)" + std::to_string(i) + R"(","phase":"commentary"}}})" "\n";
  }
  // Whether `got` (after the turn's "running") is messages 0, 1, ... in order.
  static ::testing::AssertionResult inOrder(const std::vector<Message>& got, int generalEvery) {
    for (std::size_t i = 1; i < got.size(); ++i) {
      const int n = static_cast<int>(i - 1);
      const std::string want = "m" + std::to_string(n);
      const std::string& have = generalEvery > 0 && n % generalEvery == 0 ? got[i].CallID : got[i].Content;
      if (have != want) return ::testing::AssertionFailure() << "message " << i << " is " << have << ", want " << want;
    }
    return ::testing::AssertionSuccess();
  }
};

TEST_F(CodexReaderTest, ASlowConsumerGetsEveryMessageInOrder) {
  // More messages than the session's queue holds: the reader is held back until the
  // consumer, which starts late, takes them.
  const int n = static_cast<int>(kMessageQueueCapacity) + 4000;
  std::string body;
  for (int i = 0; i < n; ++i) body += numbered(i, 97);
  std::shared_ptr<Session> s = start(codexOpening("th-1") + codexTurn(1, "th-1", body) + "@eof\n");
  ASSERT_TRUE(s);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (s->Messages->WaitingSenders() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(s->Messages->WaitingSenders(), 0u) << "the queue never filled";
  std::vector<Message> got = drain(*s);
  auto r = s->Result->Recv(Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "completed") << r->Error;
  ASSERT_EQ(got.size(), static_cast<std::size_t>(n) + 1);
  EXPECT_EQ(got[0].Status, "running");
  EXPECT_TRUE(inOrder(got, 97));
  EXPECT_EQ(s->Messages->Dropped(), 0u);
}

TEST_F(CodexReaderTest, TheEndOfTheOutput) {
  const std::string before = numbered(0, 0) + numbered(1, 0);
  struct Case {
    const char* name;
    std::string tail;  // after the turn's start and two messages
    const char* status;
    const char* errorHas;
  };
  const std::vector<Case> cases = {
      {"a last line without its newline still counts",
       R"(@partial {"method":"turn/completed","params":{"threadId":"th-1","turn":{"id":"tu-1","status":"completed"}}})"
       "\n",
       "completed", ""},
      {"a line over the size cap ends the run after what came before",
       "@garbage " + std::to_string(kStreamLineMaxBytes + 1) + "\n@eof\n", "failed", "codex process exited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = codexOpening("th-1") + "@expect turn/start\n" +
                               R"({"id":$ID,"result":{"turn":{"id":"tu-1"}}})" "\n" +
                               R"({"method":"turn/started","params":{"threadId":"th-1","turn":{"id":"tu-1"}}})" "\n" +
                               before + c.tail;
    std::shared_ptr<Session> s = start(script);
    ASSERT_TRUE(s);
    std::vector<Message> got = drain(*s);
    auto r = s->Result->Recv(Context::Background());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, c.status) << r->Error;
    EXPECT_TRUE(Contains(r->Error, c.errorHas)) << r->Error;
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(inOrder(got, 0));
  }
}

TEST_F(CodexReaderTest, CancellingWhileTheQueueIsFullEndsTheRun) {
  const int n = static_cast<int>(kMessageQueueCapacity) + 4000;
  std::string body;
  for (int i = 0; i < n; ++i) body += numbered(i, 0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The turn never ends: had the agent's own "turn/completed" been read ahead of the
  // full queue, the run would rightly end completed however the cancellation fell.
  std::string turn = codexTurn(1, "th-1", body);
  turn.erase(turn.rfind("{\"method\":\"turn/completed\""));
  std::shared_ptr<Session> s = start(codexOpening("th-1") + turn + "@hang\n", ctx);
  ASSERT_TRUE(s);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (s->Messages->WaitingSenders() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GT(s->Messages->WaitingSenders(), 0u) << "the queue never filled";
  cancel();
  std::vector<Message> got = drain(*s);
  auto r = s->Result->Recv(Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "aborted") << r->Error;
  // What was queued before the cancellation came out whole and in order.
  EXPECT_GE(got.size(), kMessageQueueCapacity);
  EXPECT_TRUE(inOrder(got, 0));
}

}  // namespace
}  // namespace tavix::agent
