// Copilot's ACP client fed lines directly (its approvals, buffered text, tool calls,
// usage and error texts), and the Copilot backend against the scenario-driven
// stand-in installed as its program.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "agent/acp/copilot.h"
#include "support/replay_agent.h"
#include "support/temp_home.h"

namespace tavix::agent {
namespace {

using namespace std::chrono_literals;

// Drives the client without a process: handleLine plays the agent's side on the calling thread,
// lines the client writes land in a queue, and callbacks collect messages, prompt results and
// display events for the test to compare. The callbacks hold this pointer, so a rig must stay
// where it was built; a copy's client would still report into the first rig.
struct CopilotRig {
  // Declared ahead of client because client's initialiser copies this pointer; members are
  // initialised in declaration order. The queue holds 64 lines and TrySend's outcome is not looked
  // at, so a test should take lines out as it goes.
  std::shared_ptr<Queue<std::string>> written = std::make_shared<Queue<std::string>>(64);
  copilotACPClient client{DefaultLogger(), [q = written](std::string_view line) {
                            q->TrySend(std::string(line));
                            return tavix::Error();
                          }};
  std::vector<Message> messages;
  std::vector<copilotPromptResult> prompts;
  std::vector<Json> display;  // the display events, in order
  CopilotRig() {
    client.onMessage = [this](Message m) { messages.push_back(std::move(m)); };
    client.onPromptDone = [this](copilotPromptResult r) { prompts.push_back(std::move(r)); };
    client.traceCallback = [this](const std::string& channel, const std::string& content, const std::string&) {
      // Other trace channels are dropped here, so tests can compare the whole display list.
      if (channel == "display_event") display.push_back(Json::parse(content));
    };
  }
  // Does not wait, so it suits replies written inside handleLine on the same thread. With nothing
  // written it records a failure and returns null, which the caller can still index: the lookups
  // give nulls and the test fails on its expectations instead of throwing.
  Json nextWritten() {
    auto line = written->TryRecv();
    EXPECT_TRUE(line) << "nothing was written";
    auto j = ParseJSON(line ? *line : "");
    return j ? *j : Json();
  }
  // Wraps the update in a notification: without an id, the client owes no reply that a later
  // nextWritten could pick up by mistake.
  void update(const Json& u) {
    client.handleLine(
        Json{{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"sessionId", "s"}, {"update", u}}}}.dump());
  }
  void chunk(const char* kind, const char* text) {
    update({{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}});
  }
  // Sends a permission request and returns the option id of the reply.
  std::string permission(const Json& params) {
    // The approver, if one is set, runs inside this call, so the reply is already in the queue
    // when handleLine returns.
    client.handleLine(Json{{"jsonrpc", "2.0"}, {"id", "p1"}, {"method", "session/request_permission"}, {"params", params}}
                          .dump());
    Json reply = nextWritten();
    EXPECT_EQ(reply["id"], "p1");
    EXPECT_EQ(reply["result"]["outcome"]["outcome"], "selected") << reply.dump();
    // The default is text no case expects, so a reply without an option id shows up as a plain
    // mismatch.
    return reply["result"]["outcome"].value("optionId", "<none>");
  }
};

// The ids use hyphens and the kinds underscores, so an expected "allow-once" proves that the reply
// carries the offered id and not its kind.
const Json kOptions = Json::parse(R"([{"optionId":"allow-session","name":"Always","kind":"allow_always"},
  {"optionId":"allow-once","name":"Once","kind":"allow_once"},
  {"optionId":"reject-once","name":"No","kind":"reject_once"}])");

// The returned callback owns a copy of the answer but only points at seen, so the vector must
// outlive the client's use of the callback.
ApprovalCallback answering(tavix::Result<ApprovalAnswer> answer, std::vector<ApprovalRequest>* seen) {
  return [answer, seen](const Context&, const ApprovalRequest& req) {
    seen->push_back(req);
    return answer;
  };
}

// Runs one request with the same three options through a table of approver answers. A grant needs
// both the approval flag and an id that, once tidied, equals an offered one exactly; whatever
// falls short ends in the offered reject option.
TEST(CopilotClient, PermissionAnswersFromTheApprover) {
  struct Case {
    const char* name;
    bool approver;
    tavix::Result<ApprovalAnswer> answer;
    const char* want;
  };
  // Traced: "allow-once\x1f go ahead" is cut at the \x1f separator and gives "allow-once", and "
  // allow-session " is trimmed. "ALLOW-ONCE" matches no offered id because case counts, so it is
  // rejected, as is a valid id sent with false. The answer in the first row is a filler, since
  // that row installs no approver.
  const Case cases[] = {
      {"no approver grants for the session", false, ApprovalAnswer{}, "allow-session"},
      {"allow once", true, ApprovalAnswer{"allow-once", true}, "allow-once"},
      {"allow once with a free-text reply", true, ApprovalAnswer{"allow-once\x1f go ahead", true}, "allow-once"},
      {"padded id", true, ApprovalAnswer{" allow-session ", true}, "allow-session"},
      {"capitalised answer", true, ApprovalAnswer{"ALLOW-ONCE", true}, "reject-once"},
      {"refusal", true, ApprovalAnswer{"allow-once", false}, "reject-once"},
      {"approver error", true, Fail(NewError("approver gone")), "reject-once"},
      {"an id not offered", true, ApprovalAnswer{"accept_similar", true}, "reject-once"},
      {"empty answer", true, ApprovalAnswer{"", true}, "reject-once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CopilotRig rig;
    std::vector<ApprovalRequest> seen;
    // Leaving onApproval unset is what makes the client choose by itself, and it then takes the
    // allow_always option.
    if (c.approver) rig.client.onApproval = answering(c.answer, &seen);
    const Json params = {{"options", kOptions},
                         {"toolCall", {{"toolCallId", "t1"}, {"title", "Run ls"}, {"rawInput", {{"command", "ls -l"}}}}}};
    EXPECT_EQ(rig.permission(params), c.want);
    // Stops the case here if the count is off, since seen[0] is read below.
    ASSERT_EQ(seen.size(), c.approver ? 1u : 0u);
    if (c.approver) {
      const ApprovalRequest& req = seen[0];
      EXPECT_EQ(req.Type, "permission_request");
      EXPECT_EQ(req.Title, "Run ls");
      // The detail is the whole raw input as compact JSON, not just the command string.
      EXPECT_EQ(req.Detail, R"({"command":"ls -l"})");
      EXPECT_EQ(req.DefaultOption, "reject-once");
      ASSERT_EQ(req.Options.size(), 3u);
      EXPECT_EQ(req.Options[0].ID, "allow-session");
      EXPECT_EQ(req.Options[0].Label, "Always");
    }
  }
}

TEST(CopilotClient, FallbackChoicesWhenTheOffersSayLittle) {
  {
    SCOPED_TRACE("no options: the approver sees the fall-back pair, the reply is deny");
    CopilotRig rig;
    std::vector<ApprovalRequest> seen;
    rig.client.onApproval = answering(ApprovalAnswer{"allow_once", true}, &seen);
    // The approver's allow_once does match the pair it was shown, but the agent offered no such
    // id, so the grant cannot be sent back. The kind "execute" does not stand in for the missing
    // title either.
    EXPECT_EQ(rig.permission(Json{{"toolCall", {{"kind", "execute"}}}}), "deny");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Title, "Copilot permission request");
    EXPECT_EQ(seen[0].Detail, "");
    ASSERT_EQ(seen[0].Options.size(), 2u);
    EXPECT_EQ(seen[0].Options[0].ID, "allow_once");
    EXPECT_EQ(seen[0].Options[0].Label, "Allow once");
    EXPECT_EQ(seen[0].Options[1].ID, "deny");
    EXPECT_EQ(seen[0].Options[1].Label, "Deny");
  }
  {
    SCOPED_TRACE("nothing denies: the reject choice is deny, not an offered id");
    CopilotRig rig;
    std::vector<ApprovalRequest> seen;
    rig.client.onApproval = answering(Fail(NewError("no")), &seen);
    // The single offer allows, so a failing approver leaves no reject option to pick and the
    // literal "deny" goes out. The offer has a label in place of a name, and " Go " reaches the
    // approver trimmed.
    EXPECT_EQ(rig.permission(Json::parse(R"({"options":[{"optionId":"go","kind":"allow_once","label":" Go "}]})")),
              "deny");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Options[0].Label, "Go");
  }
  {
    SCOPED_TRACE("unreadable params without an approver");
    CopilotRig rig;
    // The params are a bare string, so there are no options to grant from; the request still gets
    // a reply, so the agent is not left waiting.
    EXPECT_EQ(rig.permission(Json("not an object")), "deny");
  }
}

TEST(CopilotClient, OurOwnProgramIsGrantedWithoutAsking) {
  // Here the running program is the test binary itself, so its resolved path is the one a command
  // must start with to be granted unasked.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  struct Case {
    std::string command;
    bool asked;
  };
  // The second command starts with the same path, yet the "; rm -rf x" after it sends it to the
  // approver: a matching start is not enough.
  const Case cases[] = {{self + " issue list", false}, {self + " issue list; rm -rf x", true}, {"ls", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    CopilotRig rig;
    std::vector<ApprovalRequest> seen;
    // The approver always refuses, so the reply shows who decided: "allow-session" can only have
    // come from the client's own grant. The command sits under "input" here, where other tests use
    // "rawInput".
    rig.client.onApproval = answering(ApprovalAnswer{"reject-once", true}, &seen);
    const std::string got =
        rig.permission({{"options", kOptions}, {"toolCall", {{"input", {{"command", c.command}}}}}});
    EXPECT_EQ(seen.size(), c.asked ? 1u : 0u);
    EXPECT_EQ(got, c.asked ? "reject-once" : "allow-session");
  }
}

// Text is held until the kind of chunk changes, a permission request arrives or flushText is
// called. Traced: "C" pushes out "AB", "D" pushes out "C", and the request pushes out "D", which
// makes three messages before the approver runs.
TEST(CopilotClient, TextIsBufferedPerRunOfChunksAndFlushedBeforeAQuestion) {
  CopilotRig rig;
  rig.chunk("agent_message_chunk", "A");
  rig.chunk("agent_message_chunk", "B");
  EXPECT_TRUE(rig.messages.empty()) << "a run of chunks is one message";
  rig.chunk("agent_thought_chunk", "C");
  rig.chunk("agent_message_chunk", "D");
  // A permission request: what was said is out before the approver is asked.
  std::vector<std::string> seenBeforeAsking;
  // Copies what has been delivered at the moment of asking; checking after the call could not tell
  // a flush before the question from one after it.
  rig.client.onApproval = [&](const Context&, const ApprovalRequest&) -> tavix::Result<ApprovalAnswer> {
    for (const Message& m : rig.messages) seenBeforeAsking.push_back(m.Type + ":" + m.Content);
    return ApprovalAnswer{"allow-once", true};
  };
  EXPECT_EQ(rig.permission({{"options", kOptions}}), "allow-once");
  EXPECT_EQ(seenBeforeAsking, (std::vector<std::string>{"text:AB", "thinking:C", "text:D"}));
  rig.chunk("agent_message_chunk", "E");
  rig.client.handleLine(R"({"jsonrpc":"2.0","method":"other/notice","params":{}})");  // flushes nothing
  EXPECT_EQ(rig.messages.size(), 3u);
  rig.client.flushText();
  // The second flush finds an empty buffer and must add nothing, so the count goes from 3 to 4 and
  // not to 5.
  rig.client.flushText();
  ASSERT_EQ(rig.messages.size(), 4u);
  EXPECT_EQ(rig.messages[3].Content, "E");
  std::vector<std::string> shown;
  // One display event per flushed run, four in all; the permission request adds none of its own.
  for (const Json& d : rig.display) shown.push_back(d.value("type", "") + "/" + d.value("title", ""));
  EXPECT_EQ(shown, (std::vector<std::string>{"assistant_text/Copilot", "thinking/Thinking", "assistant_text/Copilot",
                                             "assistant_text/Copilot"}));
}

// Follows tool calls, usage and turn ends through one client whose state carries over from step to
// step, so the order of the updates matters to the later counts.
TEST(CopilotClient, ToolCallsUsageAndPromptResults) {
  CopilotRig rig;
  rig.update(Json::parse(
      R"({"sessionUpdate":"tool_call","toolCallId":"c1","name":"bash","title":"Run Command: ls","kind":"execute","rawInput":{"command":"ls"}})"));
  // A progress update yields no message; the result goes out with the final status.
  rig.update(Json::parse(R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"in_progress"})"));
  rig.update(Json::parse(
      R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"failed","rawOutput":{"message":"boom"}})"));
  // A finishing update without a start: the use goes out first.
  rig.update(Json::parse(
      R"({"sessionUpdate":"tool_call_update","toolCallId":"c2","status":"completed","title":"Read file","rawInput":{"path":"a"},"output":"text"})"));
  // This call has no start, name, title or input, and its output is a number, so it adds no
  // message. The four counted below are a use and a result each for c1 and c2.
  rig.update(Json::parse(R"({"sessionUpdate":"tool_call_update","toolCallId":"c3","status":"completed","output":7})"));
  ASSERT_EQ(rig.messages.size(), 4u);
  EXPECT_EQ(rig.messages[0].Type, "tool-use");
  EXPECT_EQ(rig.messages[0].Tool, "bash") << "the agent's own name wins over the title";
  EXPECT_EQ(rig.messages[0].Input, Json::parse(R"({"command":"ls"})"));
  EXPECT_EQ(rig.messages[1].Type, "tool-result");
  EXPECT_EQ(rig.messages[1].Output, "boom");
  EXPECT_EQ(rig.messages[1].Status, "") << "a failed call is not marked";
  EXPECT_EQ(rig.messages[2].Type, "tool-use");
  EXPECT_EQ(rig.messages[2].CallID, "c2");
  EXPECT_EQ(rig.messages[2].Input, Json::parse(R"({"path":"a"})"));
  EXPECT_EQ(rig.messages[3].Output, "text");

  rig.update(Json::parse(
      R"({"sessionUpdate":"usage_update","usage":{"inputTokens":100,"outputTokens":20,"cachedReadTokens":5}})"));
  rig.update(Json::parse(R"({"sessionUpdate":"usage_update","usage":{"input_tokens":999}})"));  // not read
  // Counts merge field by field by taking the larger, not by adding: max(100, 80) is 100, max(20,
  // 30) is 30 and max(5, 0) is 5. The fourth count, 44, is not carried over and stays 0.
  rig.client.addUsage(TokenUsage{80, 30, 0, 44});
  EXPECT_EQ(rig.client.usage(), (TokenUsage{100, 30, 5, 0}));
  // A count past int64 is held at its bound rather than wrapped below the others.
  rig.update(Json::parse(R"({"sessionUpdate":"usage_update","usage":{"outputTokens":18446744073709551615}})"));
  // 18446744073709551615 is 2^64-1, which would wrap to -1 as a signed value and lose to the 30
  // already held; at the bound of 2^63-1 it wins.
  EXPECT_EQ(rig.client.usage(), (TokenUsage{100, INT64_MAX, 5, 0}));

  // Usage in a turn end travels with the prompt result and is not merged there with the running
  // totals, hence 3 output tokens and zeros elsewhere.
  rig.update(Json::parse(R"({"sessionUpdate":"turn_end","stopReason":"end_turn","usage":{"outputTokens":3}})"));
  // A stop reason that is not a string drops the whole update, so the count of prompt results
  // stays at one.
  rig.update(Json::parse(R"({"sessionUpdate":"turn_end","stopReason":7})"));  // undecodable
  ASSERT_EQ(rig.prompts.size(), 1u);
  EXPECT_EQ(rig.prompts[0].stopReason, "end_turn");
  EXPECT_EQ(rig.prompts[0].usage, (TokenUsage{0, 3, 0, 0}));

  // None of these holds usable text: an empty string, a number, an array, and an object without a
  // known text field.
  for (const char* raw : {R"("")", "3", "[1]", R"({"other":"x"})"}) {
    const Json j = Json::parse(raw);
    EXPECT_EQ(extractCopilotRawOutput(&j), "") << raw;
  }
  EXPECT_EQ(copilotToolName("", "", ""), "tool");
  EXPECT_EQ(copilotToolName("", "", "oddkind"), "oddkind");
}

// request blocks until its reply comes, so a worker thread makes the calls while this thread plays
// the agent. The worker alone writes got, and it is read after the join, so it needs no lock.
TEST(CopilotClient, RepliesErrorsAndTheAgentsOtherRequests) {
  CopilotRig rig;
  std::vector<std::string> got;
  std::jthread worker([&] {
    for (const char* method : {"session/new", "session/new", "m2", "m3"}) {
      auto r = rig.client.request(Context::Background(), method, Json::object());
      got.push_back(r ? r->dump() : r.error().Message());
    }
  });
  // Waits for the line, unlike nextWritten, because another thread writes it. Taking each request
  // before answering also keeps a reply from arriving ahead of its call.
  auto next = [&] {
    auto line = rig.written->Recv(Context::Background());
    return line ? Json::parse(*line) : Json();
  };
  // Request ids count up from 0, and the replies below rely on that.
  EXPECT_EQ(next().dump(), R"({"id":0,"jsonrpc":"2.0","method":"session/new","params":{}})");
  rig.client.handleLine(R"({"jsonrpc":"2.0","id":0,"error":{"code":-32603,"message":"bad","data":"why"}})");
  EXPECT_EQ(next()["id"], 1);
  // The error code is 2^64-1 and is held at the int64 bound in the message; a null data member is
  // left out of the text, while the string above is shown as JSON with its quotes.
  rig.client.handleLine(
      R"({"jsonrpc":"2.0","id":1,"error":{"code":18446744073709551615,"message":"bad","data":null}})");
  EXPECT_EQ(next()["id"], 2);
  // The id comes back as 2.0 and must still find the call made with the integer 2.
  rig.client.handleLine(R"({"jsonrpc":"2.0","id":2.0,"result":{"ok":true}})");
  EXPECT_EQ(next()["id"], 3);
  // Fails the call still waiting for a reply, which lets the worker leave its loop; without it the
  // join below would hang. The error is passed on without the method name in front.
  rig.client.closeAllPending(NewError("copilot process exited"));
  worker.join();
  EXPECT_EQ(got, (std::vector<std::string>{R"(session/new: bad (code=-32603, data="why"))",
                                           "session/new: bad (code=9223372036854775807)", R"({"ok":true})",
                                           "copilot process exited"}));

  // An id of an unusual shape, here an array, is echoed unchanged, because the agent needs it to
  // match the refusal to its request.
  rig.client.handleLine(R"({"jsonrpc":"2.0","id":[9],"method":"fs/read_text_file","params":{}})");
  EXPECT_EQ(rig.nextWritten().dump(),
            R"({"error":{"code":-32601,"message":"method not found: fs/read_text_file"},"id":[9],"jsonrpc":"2.0"})");
  // With no params given, the member is left out altogether rather than sent as null.
  rig.client.notify("notifications/initialized");
  EXPECT_EQ(rig.nextWritten().dump(), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

TEST(CopilotBackendArgs, BlockedArgumentsAndSessionParams) {
  // "-p" takes its value "hi" with it, and "--resume=abc" is recognised in its joined form.
  // "--model" and "x" are kept, after "--acp".
  EXPECT_EQ(buildCopilotArgs({"--model", "x", "--yolo", "-p", "hi", "--resume=abc"}, DefaultLogger()),
            (std::vector<std::string>{"--acp", "--model", "x"}));
  // An empty directory becomes "." and an empty model is left out. The last argument tells whether
  // there is an approver: with false the session asks for allow_all, with true it does not. The
  // model is sent as given, spaces included.
  EXPECT_EQ(buildCopilotSessionParams("", "", false).dump(),
            R"({"config":[{"name":"allow_all","value":"on"}],"cwd":".","mcpServers":[]})");
  EXPECT_EQ(buildCopilotSessionParams("/w", " m ", true).dump(), R"({"cwd":"/w","mcpServers":[],"model":" m "})");
}

// --- the backend against the stand-in ---------------------------------------------------------

struct RunOut {
  // Set when Execute itself refuses to start; result and messages then keep their defaults.
  tavix::Error startErr;
  agent::Result result;
  std::vector<Message> messages;
};

class CopilotBackendTest : public ::testing::Test {
 protected:
  CopilotBackendTest() : fake(home, "copilot", "fake-acp-agent") {}

  RunOut run(const std::string& script, ExecOptions opts, const Context& ctx = Context::Background()) {
    // Several runs share one fixture, so old records go first; otherwise written would also return
    // lines from earlier scenarios.
    fake.ClearRecords();
    fake.Script(script);
    Config cfg;
    cfg.ExecutablePath = fake.Path();
    cfg.Env = fake.Env();
    auto b = New("copilot", cfg);
    // A fatal assertion cannot be used in a function that returns a value, so this only records
    // the failure.
    EXPECT_TRUE(b);
    RunOut out;
    auto s = (*b)->Execute(ctx, "do it", std::move(opts));
    if (!s) {
      out.startErr = s.error();
      return out;
    }
    // Reads until the message stream ends, then takes the result. Both use a background context
    // instead of ctx, so a test that cancels ctx can still collect how the run ended.
    for (;;) {
      auto m = (*s)->Messages->Recv(Context::Background());
      if (!m) break;
      out.messages.push_back(std::move(*m));
    }
    auto r = (*s)->Result->Recv(Context::Background());
    EXPECT_TRUE(r);
    if (r) out.result = std::move(*r);
    return out;
  }
  std::vector<Json> written(std::string_view method) const {
    std::vector<Json> out;
    for (const std::string& line : fake.StdinLines()) {
      auto j = ParseJSON(line);
      if (j && j->value("method", "") == method) out.push_back(*j);
    }
    return out;
  }
  // Must stay above fake, which the constructor builds from home.
  testsupport::TempHome home;
  testsupport::ReplayAgent fake;
};

// Makes one script line. The text is pasted into the JSON as it is, so it must not hold quotes,
// backslashes or line breaks.
std::string chunk(const char* t) {
  return std::string(R"(update {"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")") + t +
         "\"}}\n";
}

// One script serves both scenarios. It sends a chunk before answering session/new, to stand for
// replayed history, and puts the permission request in the middle of the answer, so the output has
// to be joined from text on both sides of it.
TEST_F(CopilotBackendTest, ATurnWithUsageAndAPermissionRoundTrip) {
  const std::string script =
      std::string("reply initialize {\"protocolVersion\":1}\nawait session/new\n") + chunk("replayed ") +
      R"(send {"jsonrpc":"2.0","id":$ID,"result":{"sessionId":"cp-1"}})" + "\nawait session/prompt\n" + chunk("Hel") +
      chunk("lo") +
      R"(send {"jsonrpc":"2.0","id":"perm","method":"session/request_permission","params":{"options":[{"optionId":"allow-once","kind":"allow_once"},{"optionId":"reject-once","kind":"reject_once"}],"toolCall":{"title":"Run ls","rawInput":{"command":"ls"}}}}
read
update {"sessionUpdate":"usage_update","usage":{"inputTokens":12,"outputTokens":3}}
)" + chunk(" there") +
      R"(send {"jsonrpc":"2.0","id":$ID,"result":{"stopReason":"end_turn","usage":{"inputTokens":10,"outputTokens":5}}})" +
      "\n";
  {
    SCOPED_TRACE("with an approver");
    std::vector<ApprovalRequest> seen;
    ExecOptions opts;
    opts.Model = "gpt-x";
    opts.Cwd = home.Path();
    opts.OnApproval = answering(ApprovalAnswer{"allow-once", true}, &seen);
    RunOut r = run(script, opts);
    ASSERT_FALSE(r.startErr) << r.startErr.Message();
    EXPECT_EQ(r.result.Status, "completed") << r.result.Error;
    EXPECT_EQ(r.result.Output, "Hello there") << "the replay while the session opened is dropped";
    EXPECT_EQ(r.result.SessionID, "cp-1");
    // The update reports 12 and 3, the prompt's reply 10 and 5; the larger of each gives 12 and 5,
    // where adding would count the same turn twice.
    EXPECT_EQ(r.result.Usage["gpt-x"], (TokenUsage{12, 5, 0, 0}));
    EXPECT_EQ(seen.size(), 1u);
    ASSERT_EQ(written("session/new").size(), 1u);
    // There is an approver, so the request has no config member asking for allow_all.
    EXPECT_EQ(written("session/new")[0]["params"].dump(),
              Json({{"cwd", home.Path()}, {"mcpServers", Json::array()}, {"model", "gpt-x"}}).dump());
    EXPECT_EQ(written("notifications/initialized").size(), 1u);
    EXPECT_EQ(written("session/prompt")[0]["params"]["prompt"][0]["text"], "do it");
    // The reply to a permission request has an id but no method, so written cannot find it and the
    // raw lines are searched.
    bool answered = false;
    for (const std::string& line : fake.StdinLines()) {
      if (auto j = ParseJSON(line); j && j->value("id", Json()) == "perm") {
        answered = (*j)["result"]["outcome"]["optionId"] == "allow-once";
      }
    }
    EXPECT_TRUE(answered);
    // The model goes in the session parameters, not on the command line.
    EXPECT_EQ(fake.Args(), (std::vector<std::string>{"--acp"}));
  }
  {
    SCOPED_TRACE("without an approver: allow-all asked for, usage under the provider's name");
    RunOut r = run(script, {});
    EXPECT_EQ(r.result.Status, "completed") << r.result.Error;
    EXPECT_EQ(r.result.Usage.count("copilot"), 1u);
    EXPECT_EQ(written("session/new")[0]["params"]["config"],
              Json::parse(R"([{"name":"allow_all","value":"on"}])"));
  }
}

TEST_F(CopilotBackendTest, ResumeAndTheWaysARunEnds) {
  // The handshake shared by the scenarios that need an open session.
  const std::string open = "reply initialize {}\nreply session/new {\"sessionId\":\"s\"}\n";
  {
    SCOPED_TRACE("resume sends only cwd and the session id");
    ExecOptions opts;
    opts.ResumeSessionID = "old";
    opts.Model = "m";
    // The resume reply is empty, so the session id in the result is the one asked for. The model
    // is set but not sent, and as no usage is reported, the usage map has no entry for it.
    RunOut r = run("reply initialize {}\nreply session/resume {}\nreply session/prompt {\"stopReason\":\"end_turn\"}\n",
                   opts);
    EXPECT_EQ(r.result.Status, "completed") << r.result.Error;
    EXPECT_EQ(r.result.SessionID, "old");
    ASSERT_EQ(written("session/resume").size(), 1u);
    EXPECT_EQ(written("session/resume")[0]["params"].dump(), R"({"cwd":".","sessionId":"old"})");
    EXPECT_TRUE(r.result.Usage.empty());
  }
  {
    SCOPED_TRACE("the agent cancels the prompt");
    // The agent's spelling has one "l", while the error text uses two.
    RunOut r = run(open + "reply session/prompt {\"stopReason\":\"canceled\"}\n", {});
    EXPECT_EQ(r.result.Status, "aborted");
    EXPECT_EQ(r.result.Error, "copilot cancelled the prompt");
  }
  {
    SCOPED_TRACE("deadline during the prompt");
    ExecOptions opts;
    opts.Timeout = 1s;
    // The script hangs instead of exiting, so the deadline is what ends the run, not the loss of
    // the process.
    RunOut r = run(open + "await session/prompt\nhang\n", opts);
    EXPECT_EQ(r.result.Status, "timeout");
    EXPECT_EQ(r.result.Error, "copilot timed out after 1s");
  }
  {
    SCOPED_TRACE("session/new fails, with the standard-error tail");
    RunOut r = run("reply initialize {}\nstderr quota exceeded\nfail session/new {\"code\":-32603,\"message\":\"no\"}\n",
                   {});
    EXPECT_EQ(r.result.Status, "failed");
    // The request's own text, with method and code, is wrapped by the failing step, and the
    // standard-error tail comes last.
    EXPECT_EQ(r.result.Error, "copilot session/new failed: session/new: no (code=-32603); copilot stderr: quota exceeded");
    EXPECT_EQ(r.result.SessionID, "");
  }
  {
    SCOPED_TRACE("no session id: no tail");
    RunOut r = run("reply initialize {}\nstderr noise\nreply session/new {}\n", {});
    EXPECT_EQ(r.result.Error, "copilot session/new returned no session ID");
  }
  {
    SCOPED_TRACE("the agent exits while the prompt is pending");
    // The process ends with no reply to the prompt, so the pending call is failed with the exit as
    // its reason; nothing was written to standard error, so no tail follows.
    RunOut r = run(open + "await session/prompt\nexit 1\n", {});
    EXPECT_EQ(r.result.Status, "failed");
    EXPECT_EQ(r.result.Error, "copilot session/prompt failed: copilot process exited");
  }
  {
    SCOPED_TRACE("a cancellation while the session opens is aborted, not failed");
    // The agent asks a question before it answers initialize; the approver cancels.
    auto [ctx, cancel] = WithCancel(Context::Background());
    ExecOptions opts;
    // Cancelling from inside the approver fixes the moment: initialize is still unanswered, so the
    // run must end as cancelled and not as a failed handshake.
    opts.OnApproval = [cancel](const Context&, const ApprovalRequest&) -> tavix::Result<ApprovalAnswer> {
      cancel();
      return Fail(NewError("cancelled"));
    };
    RunOut r = run(
        "await initialize\n"
        R"(send {"jsonrpc":"2.0","id":"q","method":"session/request_permission","params":{}})"
        "\nhang\n",
        opts, ctx);
    EXPECT_EQ(r.result.Status, "aborted");
    EXPECT_EQ(r.result.Error, "execution cancelled");
  }
  {
    SCOPED_TRACE("missing program");
    Config cfg;
    cfg.ExecutablePath = home.Join("no-such-copilot");
    auto b = New("copilot", cfg);
    auto s = (*b)->Execute(Context::Background(), "p", {});
    // A missing program is reported by Execute as an error, with no session to read from, unlike
    // the failures above, which arrive as a result.
    ASSERT_FALSE(s);
    // rfind with position 0 tests for a prefix; the rest of the message is a temporary path that
    // changes between runs.
    EXPECT_EQ(s.error().Message().rfind("copilot executable not found at ", 0), 0u) << s.error().Message();
  }
}

}  // namespace
}  // namespace tavix::agent
