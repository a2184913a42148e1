// The ACP client's one-pass reading of the usual session updates against the general
// reading, on lines chosen to tell them apart: everything the client does (messages,
// prompt results, the gate and activity calls, what it writes) must be the same.
#include <gtest/gtest.h>

#include "agent/acp/acp.h"

namespace tavix::agent {
namespace {

// Each list of lines is fed to two fresh clients, one of them held to the general reading, and the
// callbacks write what they receive into a readingRecord. The tests compare the two records, so a
// difference in any recorded effect fails. Agreement alone would also pass if both readings were
// wrong in the same way, so selected texts from the general record are checked as well. A client
// remembers its tool calls between lines, which makes the order of lines within a list part of the
// test.
struct readingRecord {
  std::vector<std::string> messages, gated, written, prompts;
  int activity = 0;
};

// The callbacks hold references to rec, so rec is declared before the client and outlives it. A
// new client for each call keeps tool calls remembered in one reading from leaking into the other.
readingRecord readLines(const std::vector<std::string>& lines, bool general) {
  readingRecord rec;
  // The writer stores the line and returns an empty error, which means success, so the client
  // carries on as if its peer had received the answer.
  hermesClient client(Logger(), [&rec](std::string_view line) {
    rec.written.emplace_back(line);
    return tavix::Error();
  });
  // This has to be set before the first line is handled, or the record would mix the two readings.
  client.generalReadingOnly = general;
  // A message becomes one string of seven parts: type, content, tool, call id, input, output and
  // status. Empty parts leave bars side by side and an absent input prints as null, as in
  // "tool-result|||t1|null|one\ntwo|completed". The expectations further down depend on this
  // order, so a new part would mean changing them too.
  client.onMessage = [&rec](Message m) {
    rec.messages.push_back(m.Type + "|" + m.Content + "|" + m.Tool + "|" + m.CallID + "|" + m.Input.Doc().dump() +
                           "|" + m.Output + "|" + m.Status);
  };
  // A prompt result is reduced to its stop reason and input tokens, so a difference in its other
  // members would not be seen here.
  client.onPromptDone = [&rec](hermesPromptResult r) {
    rec.prompts.push_back(r.stopReason + "|" + std::to_string(r.usage.InputTokens));
  };
  client.onActivity = [&rec] { ++rec.activity; };
  // The gate refuses one kind, so that a refused update is seen to do nothing.
  client.acceptNotification = [&rec](std::string_view kind) {
    // The kind is recorded before the verdict is given, so a refused usage_update still appears in
    // gated. That lets the comparison show that both readings ask the gate the same questions in
    // the same order.
    rec.gated.emplace_back(kind);
    return kind != "usage_update";
  };
  for (const std::string& l : lines) client.handleLine(l);
  return rec;
}

// The update is pasted in as raw JSON, not as a quoted string. This is what lets a line carry
// null, a bare string, repeated members or invalid bytes in place of a proper update.
std::string update(const std::string& u, const std::string& method = "session/update") {
  return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":{"sessionId":"s","update":)" + u + "}}";
}

// The ids c1 to c10 keep the tool calls apart, and the lines sharing an id must stay in their
// order. For c3 the call first brings {"path":"b"} as text, the in_progress update replaces it
// with "not json", and completion then brings the diff. A line added here is compared in both
// readings without further work, but its meaning is checked only if an expectation is added below.
const std::vector<std::string> kTrickyLines = {
    update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi \"there\"\n é 😀"}})"),
    update(R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"thinking"}})"),
    update(R"({"sessionUpdate":"AgentMessageChunk","content":{"type":"text","text":"camel kind"}})"),
    update(R"({"type":"agent_message_chunk","content":{"text":"kind under type"}})"),
    update(R"({"sessionUpdate":"","type":"agent_thought_chunk","content":{"text":"empty sessionUpdate"}})"),
    update(R"({"sessionUpdate":5,"type":"agent_message_chunk","content":{"text":"numeric sessionUpdate"}})"),
    update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":5}})"),
    update(R"({"sessionUpdate":"agent_message_chunk","content":{"type":7,"text":"numeric type"}})"),
    update(R"({"sessionUpdate":"agent_message_chunk","content":null})"),
    update(R"({"sessionUpdate":"agent_message_chunk","content":"not an object"})"),
    update(R"({"sessionUpdate":"agent_message_chunk","content":{"Text":"folded"}})"),
    update(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"first","text":"second"}})"),
    update(R"({"sessionUpdate":"agent_message_chunk","content":{"text":""}})"),
    update(R"({"agentMessageChunk":{"content":{"text":"wrapped"}}})"),
    update(R"({"sessionupdate":"agent_message_chunk","content":{"text":"folded kind"}})"),
    update(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"other method"}})", "_vendor.example/session/update"),
    update(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"notification"}})", "session/notification"),
    update(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"not an update"}})", "session/other"),
    update(R"({"sessionUpdate":"plan","entries":[]})"),
    update("null"),
    update(R"("a string")"),
    R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s"}})",
    R"({"jsonrpc":"2.0","method":"session/update","params":"x"})",
    update(R"({"sessionUpdate":"usage_update","usage":{"inputTokens":5}})"),
    update(R"({"sessionUpdate":"turn_end","stopReason":"end_turn","usage":{"inputTokens":9}})"),
    // Tool calls: with an input (in the line's member order, with a fraction, folded),
    // without one (its arguments from the content, replaced by a later update), never
    // announced, and payloads that do not decode.
    update(R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"terminal: ls","kind":"execute","rawInput":{"z":1,"a":[true,null,"x",-3],"o":{}}})"),
    update(R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"in_progress"})"),
    update(R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","rawOutput":{"z":1,"a":2},"content":[]})"),
    update(R"({"sessionUpdate":"tool_call","toolCallId":"c2","title":"read: a.txt","kind":"read","input":{"path":"a.txt","n":1.5}})"),
    update(R"({"sessionUpdate":"tool_call_update","toolCallId":"c2","status":"failed","rawOutput":null,"output":"no such file"})"),
    update(R"({"sessionUpdate":"tool_call","toolCallId":"c3","title":"write","kind":"edit","content":[{"type":"content","content":{"type":"text","text":"{\"path\":\"b\"}"}}]})"),
    update(R"({"sessionUpdate":"tool_call_update","toolCallId":"c3","status":"in_progress","content":[{"type":"content","content":{"type":"text","text":"not json"}}]})"),
    update(R"({"sessionUpdate":"tool_call_update","toolCallId":"c3","status":"completed","content":[{"type":"diff","path":"b","oldText":"x","newText":"yz"},{"type":"terminal"}]})"),
    update(R"({"sessionUpdate":"tool_call_update","toolCallId":"c4","title":"","name":"grep","kind":"search","status":"completed","parameters":{"q":"x"},"rawOutput":"found"})"),
    update(R"({"sessionUpdate":"tool_call","toolCallId":"c5","title":"t","rawInput":"not an object"})"),
    update(R"({"sessionUpdate":"tool_call","toolCallId":"c6","title":"t","status":5,"rawInput":{}})"),
    update(R"({"sessionUpdate":"tool_call","toolCallId":"c7","title":"t","content":"not a list"})"),
    update(R"({"sessionUpdate":"tool_call","toolCallId":"c8","title":"t","rawinput":{"folded":true}})"),
    update(R"({"sessionUpdate":"tool_call","toolCallId":"c9","title":"t","rawInput":{"a":1,"a":2}})"),
    update(R"({"sessionUpdate":"tool_call","toolCallId":"c10","kind":"fetch","rawInput":null,"input":{"url":"u"},"parameters":{"x":1}})"),
    update(R"({"sessionUpdate":"tool_call_update","toolCallId":"c10","status":"completed","output":{"b":[1,2]}})"),
    // Text the parsers must read alike or refuse alike, and lines that are no update.
    update("{\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"text\":\"bad \xff byte\"}}"),
    update(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"lone \ud800 surrogate"}})"),
    update(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"nul \u0000 pair \ud83d\ude00"}})"),
    update(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"non-ASCII key"},"ſessionUpdate":"x"})"),
    update(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"huge"},"n":1e400})"),
    update(R"({"sessionUpdate":"agent_message_chunk","content":{"text":"trailing"}})") + " x",
    R"({"jsonrpc":"2.0","id":0,"result":{}})",
    R"({"jsonrpc":"2.0","id":3,"method":"fs/read_text_file","params":{}})",
};

TEST(ACPReading, OnePassAndGeneralReadingsAgree) {
  // The five comparisons that follow cover every field of the record, and a field added to
  // readingRecord needs its own line among them.
  readingRecord fast = readLines(kTrickyLines, false);
  readingRecord general = readLines(kTrickyLines, true);
  EXPECT_EQ(fast.messages, general.messages);
  EXPECT_EQ(fast.gated, general.gated);
  EXPECT_EQ(fast.activity, general.activity);
  EXPECT_EQ(fast.prompts, general.prompts);
  EXPECT_EQ(fast.written, general.written);
  // What the general reading makes of the lines that tell the two apart.
  auto has = [&](std::string_view text) {
    // The search looks at the general record alone. That is enough, because the comparison of
    // messages above already ties the other reading to it.
    for (const std::string& m : general.messages) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("text|folded|")) << "a member found without regard to case";
  EXPECT_TRUE(has("text|second|")) << "a repeated member keeps its last value";
  EXPECT_TRUE(has("text|wrapped|"));
  // The agent sent {"z":1,"a":2}, and the text comes out with its keys sorted, so the result does
  // not keep the order of the line.
  EXPECT_TRUE(has(R"(|{"a":2,"z":1}|completed)")) << "a raw output object as its document's text";
  // The call's title "write" is reported as the tool write_file. Its latest content is not JSON,
  // so it is wrapped as {"text":"not json"}, and the earlier {"path":"b"} is gone.
  EXPECT_TRUE(has(R"(tool-use||write_file|c3|{"text":"not json"}|)")) << "arguments from the latest content";
  EXPECT_TRUE(has(R"(|c3|null|--- b)")) << "the diff's text as the result";
  // The raw byte 0xff in the line is replaced by the three bytes of U+FFFD, and the rest of the
  // text is kept; the line is not refused.
  EXPECT_TRUE(has("bad \xef\xbf\xbd byte"));
  EXPECT_TRUE(has("lone \xef\xbf\xbd surrogate")) << "a lone surrogate reads as U+FFFD, as the peer's encoder writes it";
  // This line has the same payload as an ordinary text update and differs only in its method,
  // session/other, so the method alone must rule it out.
  EXPECT_FALSE(has("not an update"));
}

// The text of a tool call's content list, which the one-pass reading makes from the
// line's document where it can be sure of each block and from the general document
// where not: both must give the same pieces, in order.
TEST(ACPReading, ToolContentTextsReadAlike) {
  // Both arguments go in as they are, and content must already be a JSON value. Apart from t13
  // these calls are never announced by a tool_call, so the completing update has to yield a result
  // by itself.
  auto completed = [](const std::string& id, const std::string& content) {
    return update(R"({"sessionUpdate":"tool_call_update","toolCallId":")" + id +
                  R"(","status":"completed","content":)" + content + "}");
  };
  // The texts of t1, t2, t6 and t7 are spelled out below; the other ids rest on the two readings
  // agreeing. They mix in blocks of the wrong type, missing or numeric paths, and folded or
  // non-ASCII member names, the shapes on which a quick reading could part from the general one.
  const std::vector<std::string> lines = {
      completed("t1", R"([{"type":"content","content":{"type":"text","text":"one"}},{"type":"content","content":{"type":"text","text":"two"}}])"),
      completed("t2", R"([{"type":"diff","path":"a.go","newText":"new"},{"type":"diff","path":"b.go","oldText":"o","newText":""}])"),
      completed("t3", R"([{"type":"diff","oldText":"no path"},{"type":"diff","path":"","newText":"x"},{"type":"diff","path":7}])"),
      completed("t4", R"([{"type":"content","content":{"type":"image","text":"not text"}},{"type":"content","content":"flat"},{"type":"content"}])"),
      completed("t5", R"([5,null,"s",[],{"type":"terminal","terminalId":"x"},{"type":"content","content":{"type":"text","text":""}}])"),
      completed("t6", R"([{"type":"content","content":{"type":"text","text":"first"},"content":{"type":"text","text":"last"}}])"),
      completed("t7", R"([{"Type":"content","content":{"type":"text","text":"folded type"}}])"),
      completed("t8", R"([{"type":"content","content":{"TYPE":"text","Text":"folded inner"}}])"),
      completed("t9", R"([{"type":"diff","Path":"folded.go","newText":"x"}])"),
      completed("t10", R"([{"type":"content","content":{"type":"text","text":"esc \"q\" \\ \n é"}},{"type":"diff","path":"é.go","oldText":"é","newText":"😀"}])"),
      completed("t11", R"([{"type":"content","content":{"type":"text","text":"non-ASCII key","tëxt":"x"}}])"),
      completed("t12", R"([{"type":5,"content":{"type":"text","text":"numeric type"}},{"type":"content","content":{"type":"text","text":5}}])"),
      // An update in progress keeps its content as the arguments of a use still to come.
      update(R"({"sessionUpdate":"tool_call","toolCallId":"t13","title":"run"})"),
      update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t13","status":"in_progress","content":[{"type":"content","content":{"type":"text","text":"{\"cmd\":\"ls\"}"}},{"type":"diff","path":"p","newText":""}]})"),
      update(R"({"sessionUpdate":"tool_call_update","toolCallId":"t13","status":"completed","rawOutput":"done"})"),
  };
  readingRecord fast = readLines(lines, false);
  readingRecord general = readLines(lines, true);
  EXPECT_EQ(fast.messages, general.messages);
  auto resultOf = [&](const std::string& id) {
    for (const std::string& m : general.messages) {
      // The bar after the id matters: without it, asking for t1 could also match t10 to t13. The
      // two empty parts before the id are the content and the tool name.
      if (m.starts_with("tool-result|||" + id + "|")) return m;
    }
    // A missing result comes back as a word no real message equals, so the failed comparison shows
    // plainly that nothing was found.
    return std::string("none");
  };
  // Two text blocks are joined by a single newline, with none after the last.
  EXPECT_EQ(resultOf("t1"), "tool-result|||t1|null|one\ntwo|completed");
  // Without oldText a diff counts as a new file, and "new" gives 3 bytes. With oldText it is an
  // edit, so "o" changed to an empty text reads as 1 → 0 bytes. The sizes stand in for the file
  // texts, which do not appear in the result.
  EXPECT_EQ(resultOf("t2"),
            "tool-result|||t2|null|--- a.go\n+++ a.go\n(new file, 3 bytes)\n--- b.go\n+++ b.go\n(edited: 1 \u2192 0 "
            "bytes)|completed");
  EXPECT_EQ(resultOf("t6"), "tool-result|||t6|null|last|completed") << "a repeated block member keeps its last value";
  EXPECT_EQ(resultOf("t7"), "tool-result|||t7|null|folded type|completed") << "a member found without regard to case";
}

}  // namespace
}  // namespace tavix::agent
