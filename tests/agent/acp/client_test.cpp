// The ACP client against lines fed to it directly: what it writes, how it matches
// replies, how it answers the agent's requests and what it makes of session updates.
#include <gtest/gtest.h>

#include <thread>

#include "agent/acp/acp.h"
#include "support/captured_log.h"

namespace tavix::agent {
namespace {

bool logHas(const testsupport::CapturedLog& log, std::string_view text) {
  for (const std::string& l : log.Lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// A client whose written lines land in a queue, with its messages and prompt results
// collected.
struct ClientRig {
  // Declared before the client, whose writer copies this pointer and so shares the queue. The
  // outcome of TrySend is ignored, so a test should leave no more than 64 lines unread.
  std::shared_ptr<Queue<std::string>> written = std::make_shared<Queue<std::string>>(64);
  hermesClient client{DefaultLogger(), [q = written](std::string_view line) {
                        q->TrySend(std::string(line));
                        return tavix::Error();
                      }};
  std::vector<Message> messages;
  std::vector<hermesPromptResult> prompts;
  int activity = 0;
  // The callbacks hold `this`, so a rig has to stay at the address where it was built.
  ClientRig() {
    client.onMessage = [this](Message m) { messages.push_back(std::move(m)); };
    client.onPromptDone = [this](hermesPromptResult r) { prompts.push_back(std::move(r)); };
    client.onActivity = [this] { ++activity; };
  }
  // Waits without a deadline until the client writes a line, so call it only where a line is due.
  // For a line that is not JSON it records a failure and returns null.
  Json nextWritten() {
    auto line = written->Recv(Context::Background());
    EXPECT_TRUE(line);
    auto j = ParseJSON(line ? *line : "");
    EXPECT_TRUE(j) << (line ? *line : "");
    return j ? *j : Json();
  }
  void update(const Json& u) {
    client.handleLine(Json{{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"update", u}}}}.dump());
  }
};

TEST(ACPClient, IdsCountFromZeroAndOnlyNumericIdsMatch) {
  ClientRig rig;
  std::vector<Json> results;
  // request() returns only after its reply has been handled, so it runs on this thread while the
  // test thread plays the agent through nextWritten() and handleLine().
  std::jthread worker([&] {
    for (int i = 0; i < 3; ++i) {
      auto r = rig.client.request(Context::Background(), "m" + std::to_string(i), Json::object());
      results.push_back(r ? *r : Json("error: " + r.error().Message()));
    }
  });
  // Reading the written line first makes sure the request is out before its reply is fed in.
  Json first = rig.nextWritten();
  EXPECT_EQ(first.dump(), R"({"id":0,"jsonrpc":"2.0","method":"m0","params":{}})");
  rig.client.handleLine(R"({"jsonrpc":"2.0","id":0,"result":{"n":0}})");
  EXPECT_EQ(rig.nextWritten()["id"], 1);
  rig.client.handleLine(R"({"jsonrpc":"2.0","id":1,"result":{"n":1}})");
  EXPECT_EQ(rig.nextWritten()["id"], 2);
  // A string id never completes request 2; the float 2.0 does.
  rig.client.handleLine(R"({"jsonrpc":"2.0","id":"2","result":{"n":"string"}})");
  rig.client.handleLine(R"({"jsonrpc":"2.0","id":2.0,"result":{"n":"float"}})");
  // `results` has no lock; it may be read once the worker has ended.
  worker.join();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["n"], 0);
  EXPECT_EQ(results[1]["n"], 1);
  EXPECT_EQ(results[2]["n"], "float");
}

TEST(ACPClient, ErrorRepliesAndTheEndOfOutput) {
  ClientRig rig;
  tavix::Error got, huge, afterClose;
  // The worker sends the three requests one after another; each nextWritten() below returns when
  // the next one has been written. Two get error replies and the third gets none, so
  // closeAllPending() ends it.
  std::jthread worker([&] {
    auto r = rig.client.request(Context::Background(), "session/set_model", Json::object());
    if (!r) got = r.error();
    auto r1 = rig.client.request(Context::Background(), "session/load", Json::object());
    if (!r1) huge = r1.error();
    auto r2 = rig.client.request(Context::Background(), "session/prompt", Json::object());
    if (!r2) afterClose = r2.error();
  });
  rig.nextWritten();
  rig.client.handleLine(
      R"({"jsonrpc":"2.0","id":0,"error":{"code":-32602,"message":"Session Not Found","data":{"id":"x"}}})");
  rig.nextWritten();
  // 1e300 does not fit an int64, and converting it directly would be undefined; the expected code
  // is the int64 maximum.
  rig.client.handleLine(R"({"jsonrpc":"2.0","id":1,"error":{"code":1e300,"message":"odd"}})");
  rig.nextWritten();
  rig.client.closeAllPending(NewError("kimi process exited"));
  worker.join();
  // The text is built from the method, the agent's message, the code and the data as compact JSON;
  // the data part is left out when there is none, as in the session/load error.
  EXPECT_EQ(got.Message(), R"(session/set_model: Session Not Found (code=-32602, data={"id":"x"}))");
  EXPECT_TRUE(isACPSessionNotFound(got));
  EXPECT_EQ(huge.Message(), "session/load: odd (code=9223372036854775807)") << "a code past int64 is held at its bound";
  // The code matters as well as the words: -32000 with the same message does not count. A match in
  // the message with -32602 does, and so does one in the data with -32603, even when the error is
  // wrapped in another.
  EXPECT_FALSE(isACPSessionNotFound(MakeError<acpRPCError>("m", -32000, "session not found", "")));
  EXPECT_TRUE(isACPSessionNotFound(Wrap(MakeError<acpRPCError>("m", -32603, "x", "No session found"), "outer")));
  EXPECT_EQ(afterClose.Message(), "kimi process exited");
  // Once the output has ended a new request fails at once instead of waiting.
  auto late = rig.client.request(Context::Background(), "x", Json::object());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "kimi process exited");
}

TEST(ACPClient, PermissionChoices) {
  struct Case {
    const char* name;
    Json options;
    Json wantResult;  // null: an error reply
    int wantCode;
  };
  // The order of choice is a session-wide grant under one of the two known ids, then allow_once,
  // then reject_once, and otherwise an error reply. An allow_always under an id such as "x" is not
  // taken, and neither is reject_always. An option with an empty id is passed over, so the fifth
  // row falls through to "r".
  const std::vector<Case> cases = {
      {"session grant first",
       Json::parse(R"([{"optionId":"once","kind":"allow_once"},{"optionId":"allow_session","kind":"allow_always"}])"),
       "allow_session", 0},
      {"second session id",
       Json::parse(R"([{"optionId":"approve_for_session","kind":"allow_always"},{"optionId":"o","kind":"allow_once"}])"),
       "approve_for_session", 0},
      {"allow_always under another id is not granted; reject offered",
       Json::parse(R"([{"optionId":"x","kind":"allow_always"},{"optionId":"r","kind":"reject_once"}])"), "r", 0},
      {"kind compared trimmed and in any case",
       Json::parse(R"([{"optionId":"o","kind":"  Allow_Once "}])"), "o", 0},
      {"allow_once without an id is skipped",
       Json::parse(R"([{"optionId":"","kind":"allow_once"},{"optionId":"r","kind":"reject_once"}])"), "r", 0},
      {"no options", Json::array(), nullptr, -32603},
      {"only reject_always", Json::parse(R"([{"optionId":"ra","kind":"reject_always"}])"), nullptr, -32603},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRig rig;
    rig.client.handleLine(Json{{"jsonrpc", "2.0"},
                               {"id", "req-7"},
                               {"method", "session/request_permission"},
                               {"params", {{"options", c.options}}}}
                              .dump());
    Json reply = rig.nextWritten();
    EXPECT_EQ(reply["id"], "req-7") << "the agent's id is echoed as it came";
    if (c.wantResult.is_null()) {
      EXPECT_EQ(reply["error"]["code"], c.wantCode);
      EXPECT_EQ(reply["error"]["message"], "no auto-selectable permission option offered");
    } else {
      EXPECT_EQ(reply["result"]["outcome"], (Json{{"outcome", "selected"}, {"optionId", c.wantResult}}));
    }
  }
  ClientRig rig;
  // A request for a method the client does not implement gets an error reply rather than silence;
  // the id is a number here and comes back as a number.
  rig.client.handleLine(R"({"jsonrpc":"2.0","id":5,"method":"fs/read_text_file","params":{"path":"/etc/passwd"}})");
  Json reply = rig.nextWritten();
  EXPECT_EQ(reply["id"], 5);
  EXPECT_EQ(reply["error"], (Json{{"code", -32601}, {"message", "method not found: fs/read_text_file"}}));
}

TEST(ACPClient, EveryGrantIsLoggedUnderTheNamedPolicy) {
  testsupport::CapturedLog log;
  hermesClient client(log.logger, [](std::string_view) { return tavix::Error(); });
  client.handleLine(
      R"({"jsonrpc":"2.0","id":1,"method":"session/request_permission","params":{"options":[{"optionId":"o","kind":"allow_once"}]}})");
  EXPECT_TRUE(logHas(log, "auto-approved agent permission request"));
  EXPECT_TRUE(logHas(log, "unattended-auto-grant"));
}

TEST(ACPClient, UpdatesBecomeMessagesWithToolUseBeforeItsResult) {
  ClientRig rig;
  rig.update(Json::parse(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":""}})"));
  EXPECT_TRUE(rig.messages.empty());
  EXPECT_EQ(rig.activity, 1) << "an empty chunk still counts as activity";
  rig.update(Json::parse(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hel"}})"));
  rig.update(Json::parse(R"({"type":"AgentThoughtChunk","content":{"type":"text","text":"hmm"}})"));
  // Start without input; the input arrives as text in progress; then the result.
  rig.update(Json::parse(R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"read: a","kind":"read"})"));
  // The two messages so far are "Hel" and "hmm"; the call's start is held back because it has no
  // rawInput.
  EXPECT_EQ(rig.messages.size(), 2u) << "no tool use before its input is known";
  // This update names no kind and sits under "toolCallUpdate". Its text block holds the arguments
  // as JSON, which become the Input {"path": "a"} of the tool use.
  rig.update(Json::parse(
      R"({"toolCallUpdate":{"toolCallId":"t1","status":"in_progress","content":[{"type":"content","content":{"type":"text","text":"{\"path\": \"a\"}"}}]}})"));
  rig.update(Json::parse(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"completed","rawOutput":"ok"})"));
  // A result for a call never announced still gets its tool use first.
  rig.update(Json::parse(
      R"({"sessionUpdate":"tool_call_update","toolCallId":"t2","status":"failed","title":"x","kind":"execute","content":[{"type":"diff","path":"a.txt","oldText":"abc","newText":"abcd"}]})"));
  // A start with input goes out at once.
  rig.update(Json::parse(
      R"({"sessionUpdate":"tool_call","toolCallId":"t3","title":"terminal: ls","rawInput":{"command":"ls"}})"));
  // A payload of the wrong shape is ignored whole.
  rig.update(Json::parse(R"({"sessionUpdate":"tool_call","toolCallId":"t4","rawInput":"ls"})"));
  rig.update(Json::parse(R"({"sessionUpdate":"plan","entries":[]})"));

  // The seven are the text, the thought, a use and a result each for t1 and t2, and the use for
  // t3. ASSERT, because the checks below index the list.
  ASSERT_EQ(rig.messages.size(), 7u) << "nothing for the malformed start or the plan";
  EXPECT_EQ(rig.messages[0].Type, "text");
  EXPECT_EQ(rig.messages[0].Content, "Hel");
  EXPECT_EQ(rig.messages[1].Type, "thinking");
  EXPECT_EQ(rig.messages[2].Type, "tool-use");
  EXPECT_EQ(rig.messages[2].Tool, "read_file");
  EXPECT_EQ(rig.messages[2].CallID, "t1");
  EXPECT_EQ(rig.messages[2].Input, (Json{{"path", "a"}}));
  EXPECT_EQ(rig.messages[3].Type, "tool-result");
  EXPECT_EQ(rig.messages[3].Output, "ok");
  EXPECT_EQ(rig.messages[3].Status, "completed");
  EXPECT_EQ(rig.messages[4].Type, "tool-use");
  EXPECT_EQ(rig.messages[4].Tool, "terminal");
  EXPECT_EQ(rig.messages[5].Type, "tool-result");
  EXPECT_EQ(rig.messages[5].Status, "failed");
  // "abc" has 3 bytes and "abcd" 4; the diff block is reduced to a header and the sizes.
  EXPECT_EQ(rig.messages[5].Output, "--- a.txt\n+++ a.txt\n(edited: 3 \u2192 4 bytes)");
  EXPECT_EQ(rig.messages[6].Tool, "terminal");
  EXPECT_EQ(rig.messages[6].Input, (Json{{"command", "ls"}}));
}

TEST(ACPClient, UsageKeepsThePerCounterMaximumAndTurnEndsGiveResults) {
  ClientRig rig;
  rig.update(Json::parse(R"({"sessionUpdate":"usage_update","usage":{"input_tokens":100,"output_tokens":5}})"));
  rig.update(Json::parse(R"({"sessionUpdate":"usage_update","usage":{"input_tokens":80,"output_tokens":7}})"));
  rig.update(Json::parse(R"({"sessionUpdate":"usage_update","usage":{}})"));
  // Input is max(100, 80) = 100 and output max(5, 7) = 7; the empty usage object changes nothing.
  EXPECT_EQ(rig.client.usage(), (TokenUsage{100, 7, 0, 0}));
  // An update can end a turn too: it reaches onPromptDone with its own stop reason and usage. The
  // counter is spelled in camel case here and in snake case above, and both are read.
  rig.update(Json::parse(R"({"sessionUpdate":"end_turn","stopReason":"end_turn","usage":{"inputTokens":3}})"));
  ASSERT_EQ(rig.prompts.size(), 1u);
  EXPECT_EQ(rig.prompts[0].stopReason, "end_turn");
  EXPECT_EQ(rig.prompts[0].usage.InputTokens, 3);
  EXPECT_EQ(rig.client.usage().InputTokens, 100) << "a prompt result's usage is the backend's to merge";
}

TEST(ACPClient, GateDropsUpdatesBeforeAnyHandling) {
  ClientRig rig;
  // With the gate closed, the text reaches no callback, the usage is not counted and even
  // onActivity stays silent, though an empty chunk would trigger it with the gate open.
  rig.client.acceptNotification = [](std::string_view) { return false; };
  rig.update(Json::parse(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"old"}})"));
  rig.update(Json::parse(R"({"sessionUpdate":"usage_update","usage":{"input_tokens":9}})"));
  EXPECT_TRUE(rig.messages.empty());
  EXPECT_EQ(rig.activity, 0);
  EXPECT_EQ(rig.client.usage(), TokenUsage{});
}

TEST(ACPProtocol, UpdateKindsAndSessionResults) {
  for (const char* k : {"agent_message_chunk", "AgentMessageChunk", "agent-message-chunk", " AGENT_MESSAGE_CHUNK "}) {
    EXPECT_EQ(normalizeACPUpdateType(k), "agent_message_chunk") << k;
  }
  // A different name for the end of a turn is brought to one normal form; a kind that is not
  // handled, like "plan", gives an empty string.
  EXPECT_EQ(normalizeACPUpdateType("TurnCompleted"), "turn_end");
  EXPECT_EQ(normalizeACPUpdateType("plan"), "");
  EXPECT_EQ(extractACPCurrentModelID(Json::parse(R"({"models":{"currentModelId":" m1 "},"currentModelId":"m2"})")),
            "m1");
  EXPECT_EQ(extractACPCurrentModelID(Json::parse(R"({"current_model_id":"m3"})")), "m3");
  EXPECT_EQ(extractACPAuthMethods(Json::parse(R"({"authMethods":[{"id":" a "},{"id":""},{"id":"b"}]})")),
            (std::vector<std::string>{"a", "b"}));
  // The flag tells whether the reply replaced the requested id. With {"sessionId":"s2"} the
  // agent's id wins; with {} the requested "s1" stays.
  EXPECT_EQ(resolveResumedSessionID("s1", Json::parse(R"({"sessionId":"s2"})")), std::make_pair(std::string("s2"), true));
  EXPECT_EQ(resolveResumedSessionID("s1", Json::parse(R"({})")), std::make_pair(std::string("s1"), false));
  // Text that is not JSON is trimmed and kept under "text", so a tool's input is not lost; blank
  // text gives null.
  EXPECT_EQ(parseToolArgsJSON("  not json "), (Json{{"text", "not json"}}));
  EXPECT_TRUE(parseToolArgsJSON("  ").is_null());
  const Json blocks = Json::parse(R"([{"type":"diff","path":"n.txt","newText":"abcd"},{"type":"terminal"}])");
  EXPECT_EQ(extractACPToolCallText(&blocks),
            "--- n.txt\n+++ n.txt\n(new file, 4 bytes)");
}

TEST(ACPProtocol, ToolNameTables) {
  struct Case {
    std::string title, kind, hermes;
  };
  // The part of the title before the colon decides, trimmed: known names are mapped ("patch_apply"
  // gives "patch") and others keep their case ("Custom"). Where the title settles nothing, the
  // kind does: "ls" with "execute" gives "terminal", and ":x" with "edit" gives "write_file". With
  // kind "other" the title "something" is kept, and an empty title yields the kind.
  for (const Case& c : std::vector<Case>{{"execute code", "", "execute_code"},
                                         {"ls", "execute", "terminal"},
                                         {":x", "edit", "write_file"},
                                         {"something", "other", "something"},
                                         {"", "other", "other"},
                                         {" Patch : a", "", "Patch"},
                                         {"patch_apply: a", "", "patch"},
                                         {"web search: q", "", "web_search"},
                                         {"analyze image: p", "", "vision_analyze"},
                                         {"Custom: a", "", "Custom"}}) {
    EXPECT_EQ(hermesToolNameFromTitle(c.title, c.kind), c.hermes) << c.title;
  }
  struct Named {
    std::string title, kimi, kiro;
  };
  for (const Named& c : std::vector<Named>{{"Read: src/main.go", "read_file", "read_file"},
                                           {"Run Command: ls -la", "terminal", "terminal"},
                                           {"  Web Search  ", "web_search", "web_search"},
                                           {"Shell:", "terminal", "terminal"},
                                           {":X", ":x", ":x"},
                                           {"Custom Tool X", "custom_tool_x", "custom_tool_x"},
                                           {"", "", ""},
                                           {"Todo List", "todo_list", "todo_write"},
                                           {"todo_list", "todo_list", "todo_write"},
                                           {"Code: main.go", "code", "code"},
                                           {"Goal Complete", "goal_complete", "goal_complete"}}) {
    EXPECT_EQ(kimiToolNameFromTitle(c.title), c.kimi) << c.title;
    EXPECT_EQ(zcodeToolNameFromTitle(c.title), c.kimi) << c.title;
    EXPECT_EQ(kiroToolNameFromTitle(c.title), c.kiro) << c.title;
  }
}

TEST(ACPMcpServers, BuildAndFilter) {
  struct Case {
    const char* name;
    const char* raw;
    const char* want;  // the list as JSON, or an error text
    bool wantErr;
  };
  // Servers come out sorted by name. A command wins over a url, so "l" carries no url. Local
  // entries get args and env lists and remote ones a headers list, even if empty. A bad entry
  // costs just itself: "none" has neither command nor url, and "badenv" has a number as a
  // variable's value.
  const std::vector<Case> cases = {
      {"null", "null", "[]", false},
      {"blank", "  \n ", "[]", false},
      {"no servers", R"({"other":1})", "[]", false},
      {"sorted, local trimmed with empty lists",
       R"({"mcpServers":{"b":{"command":" run "},"a":{"url":" http://x ","type":"SSE"}}})",
       R"([{"headers":[],"name":"a","type":"sse","url":"http://x"},{"args":[],"command":"run","env":[],"name":"b"}])",
       false},
      {"unknown transport is http; env and headers sorted",
       R"({"mcpServers":{"w":{"url":"u","type":"websocket","headers":{"b":"2","a":"1"}},"l":{"command":"c","args":["x"],"env":{"Z":"1","A":"2"},"url":"ignored"}}})",
       R"([{"args":["x"],"command":"c","env":[{"name":"A","value":"2"},{"name":"Z","value":"1"}],"name":"l"},{"headers":[{"name":"a","value":"1"},{"name":"b","value":"2"}],"name":"w","type":"http","url":"u"}])",
       false},
      {"invalid entries are skipped",
       R"({"mcpServers":{"none":{},"badenv":{"command":"c","env":{"N":1}},"ok":{"command":"c"}}})",
       R"([{"args":[],"command":"c","env":[],"name":"ok"}])", false},
      {"not json", "{", "parse mcp_config json", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = buildACPMcpServers(c.raw, nullptr);
    if (c.wantErr) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Message().find(c.want), std::string::npos) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Json(*got).dump(), Json::parse(c.want).dump());
  }
  auto neither = convertACPMcpServer("x", Json::object());
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().Message(), "entry has neither command nor url");

  testsupport::CapturedLog log;
  auto all = buildACPMcpServers(
      R"({"mcpServers":{"h":{"url":"u"},"s":{"url":"u","type":"sse"},"l":{"command":"c"}}})", nullptr);
  ASSERT_TRUE(all);
  // A reply without agentCapabilities means that neither http nor sse is supported. Local servers
  // need no capability, so "l" stays.
  auto none = extractACPMcpCapabilities(Json::parse(R"({"protocolVersion":1})"));
  auto kept = filterACPMcpServersByCapability(*all, none.HTTP, none.SSE, "kimi", &log.logger);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["name"], "l");
  EXPECT_TRUE(logHas(log, "dropping sse MCP server: runtime did not advertise mcpCapabilities.sse"));
  auto caps = extractACPMcpCapabilities(Json::parse(R"({"agentCapabilities":{"mcpCapabilities":{"http":true}}})"));
  EXPECT_EQ(filterACPMcpServersByCapability(*all, caps.HTTP, caps.SSE, "kimi", nullptr).size(), 2u);
}

TEST(ACPProviderErrors, SnifferTable) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string status, output;
    std::string wantStatus, wantError;
  };
  // A final failure turns a completed run into a failed one even with an answer, while a retried
  // warning does so only when the output is empty. The answer itself is searched too, as in the
  // fifth row, where nothing was written.
  const std::vector<Case> cases = {
      {"final headline with detail", {"\xE2\x9D\x8C BadRequestError: model not found\n"}, "completed", "answer",
       "failed", "hermes provider error: model not found"},
      {"final headline without detail", {"[ERROR] HTTP 429 Too Many Requests\n"}, "completed", "answer", "failed",
       "hermes provider error: [ERROR] HTTP 429 Too Many Requests"},
      {"retried warning with an answer", {"\xE2\x9A\xA0\xEF\xB8\x8F RateLimitError, retrying\n"}, "completed",
       "answer", "completed", ""},
      {"retried warning without an answer", {"\xE2\x9A\xA0\xEF\xB8\x8F RateLimitError, retrying\n"}, "completed",
       "", "failed", "hermes provider error: \xE2\x9A\xA0\xEF\xB8\x8F RateLimitError, retrying"},
      {"final failure in the answer", {}, "completed", "Sorry: API call failed after 3 retries.", "failed",
       "hermes provider error: API call failed after 3 retries"},
      {"headline split over two writes", {"\xE2\x9D\x8C BadReq", "uestError: gone\n"}, "completed", "x", "failed",
       "hermes provider error: gone"},
      {"unfinished last line is never read", {"\xE2\x9D\x8C BadRequestError: gone"}, "completed", "x", "completed",
       ""},
      {"other statuses stay", {"\xE2\x9D\x8C BadRequestError: x\n"}, "timeout", "", "timeout", "orig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    acpProviderErrorSniffer s("hermes");
    for (const std::string& w : c.writes) s.Write(w);
    // "orig" stands for an error the run already had; a timeout keeps it, though a final headline
    // was seen.
    auto [status, err] = promoteACPResultOnProviderError(c.status, c.status == "timeout" ? "orig" : "", c.output, s);
    EXPECT_EQ(status, c.wantStatus);
    EXPECT_EQ(err, c.wantError);
  }
  acpProviderErrorSniffer s("kimi");
  // Eighteen lines with nine different texts. Repeats take no place, so e0 to e8 push out just e0,
  // and message() names the oldest left, e1. If repeats counted, the last eight lines would start
  // at e5.
  for (int i = 0; i < 9; ++i) s.Write("Error: e" + std::to_string(i) + "\nError: e" + std::to_string(i) + "\n");
  EXPECT_EQ(s.message(), "kimi provider error: e1") << "eight lines kept, each once, the oldest pushed out";
}

TEST(ACPKiro, FinishingCommandAndCloseError) {
  // Variable assignments in front, a path, and a shell with -c in either kind of quotes do not
  // hide the command.
  for (const char* yes : {"tavix issue comment add 42", "./tavix issue comment add 42",
                          "/usr/local/bin/tavix issue comment add 42", "FOO=1 tavix issue comment add 42",
                          "bash -c 'tavix issue comment add 42'", "sh -c 'A=1 tavix issue comment add 42'",
                          "bash -c \"tavix issue comment add 42\""}) {
    EXPECT_TRUE(isKiroIssueCommentAddCommand(yes)) << yes;
  }
  // "mytavix" shows that the program name must match whole, and "1A=2" is no assignment, since a
  // variable name cannot start with a digit.
  for (const char* no : {"tavix issue comment list", "tavix issue comment", "mytavix issue comment add 42",
                         "1A=2 tavix issue comment add 42"}) {
    EXPECT_FALSE(isKiroIssueCommentAddCommand(no)) << no;
  }
  EXPECT_TRUE(isKiroGoalCompleteCloseError(
      MakeError<acpRPCError>("session/prompt", -32603, " internal ERROR ", "Failed To Generate A Response")));
  // One condition is broken at a time: here the code, next the method. The accepted error above
  // shows that letter case and blanks around the message do not matter.
  EXPECT_FALSE(isKiroGoalCompleteCloseError(
      MakeError<acpRPCError>("session/prompt", -32602, "Internal error", "failed to generate a response")));
  EXPECT_FALSE(isKiroGoalCompleteCloseError(
      MakeError<acpRPCError>("session/new", -32603, "Internal error", "failed to generate a response")));
}

TEST(ACPHermes, ProfileArguments) {
  struct Case {
    std::vector<std::string> args;
    HermesProfileSelection want;
    std::vector<std::string> stripped;
  };
  // A default-constructed selection means that no profile was given; stripping then returns the
  // arguments unchanged.
  const HermesProfileSelection none;
  // In {"x", true, false, 1, 2} the flag sits at index 1 and takes up two arguments, so stripping
  // leaves {"-c"}. The "=" form takes up one and accepts "Work", which is refused as a separate
  // argument. A "-p" that is the value of "--model", or that comes after "--args" or "--", is no
  // profile flag. Quotes hide neither the flag nor its value, as "'dev'" gives "dev".
  const std::vector<Case> cases = {
      {{"-p", "work"}, {"work", true, false, 0, 2}, {}},
      {{"-p", "Work"}, none, {"-p", "Work"}},
      {{"--profile=Work"}, {"Work", true, true, 0, 1}, {}},
      {{"--model", "-p", "x"}, none, {"--model", "-p", "x"}},
      {{"-c", "-p", "x"}, {"x", true, false, 1, 2}, {"-c"}},
      {{"mcp", "add", "srv", "--args", "-p", "x"}, none, {"mcp", "add", "srv", "--args", "-p", "x"}},
      {{"--", "-p", "x"}, none, {"--", "-p", "x"}},
      {{"--verbose", "'--profile'", "'dev'", "--x"}, {"dev", true, false, 1, 2}, {"--verbose", "--x"}},
      {{"-p"}, none, {"-p"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(ParseHermesProfileArgs(c.args), c.want);
    EXPECT_EQ(StripHermesProfileArgs(c.args), c.stripped);
  }
}

}  // namespace
}  // namespace tavix::agent
