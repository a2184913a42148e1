// The one-pass line decoder against the general decoding: every line it takes must
// come out exactly as ParseJSON + decodeClaudeSDKMessage + decodeClaudeMessageContent
// + claudeToolResultTexts give it, and the lines it declines are left to that way.
#include <gtest/gtest.h>

#include <string>

#include "agent/claude/claude.h"

namespace tavix::agent {
namespace {

// Runs a table of JSON lines through the one-pass decoder and checks two things for each: whether
// the decoder takes the line, and, if it does, that the event equals what the general decoding
// builds from the same text. Each line is decoded twice by one shared decoder, first as a string
// of its own and then as a view into a longer buffer whose tail would alter the document if it
// were read. The expected events are not written in the table; the comparison helper computes them
// afresh from the line, so a new row needs only its text and the expected verdict.
struct LineCase {
  const char* name;
  // Owns its text because some rows are joined at run time from raw literals and the generated
  // strings below.
  std::string line;
  bool taken;  // whether the one-pass decoder takes it
};

// Compact output with non-ASCII characters left as they are. The replace handler keeps a string
// with invalid UTF-8 from throwing inside the dump, so a mismatch shows as a failed comparison.
std::string dumped(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Rebuilds the expected event from the line and compares it with `fast` field by field. A failed
// ASSERT leaves only this function, so the calling loop goes on to its remaining checks and rows.
void expectSameAsGeneral(const std::string& line, const claudeLineEvent& fast) {
  auto parsed = ParseJSON(line);
  ASSERT_TRUE(parsed) << "taken, yet the general decoder refuses it";
  claudeSDKMessage ev;
  // The decoding functions return an error that tests true on failure, so ASSERT_FALSE here means
  // the step succeeded.
  ASSERT_FALSE(decodeClaudeSDKMessage(*parsed, ev));
  EXPECT_EQ(fast.type, ev.type);
  claudeMessageContent mc;
  // This moves the message out of `ev`, so nothing below may read `ev.message` again.
  ASSERT_FALSE(decodeClaudeMessageContent(std::move(ev.message), mc));
  const claudeMessageContent& f = fast.message;
  EXPECT_EQ(f.role, mc.role);
  EXPECT_EQ(f.model, mc.model);
  // Has to be an ASSERT: the block below dereferences both usages after testing only the general
  // one.
  ASSERT_EQ(f.usage.has_value(), mc.usage.has_value());
  if (mc.usage) {
    EXPECT_EQ(f.usage->input_tokens, mc.usage->input_tokens);
    EXPECT_EQ(f.usage->output_tokens, mc.usage->output_tokens);
    EXPECT_EQ(f.usage->cache_read_input_tokens, mc.usage->cache_read_input_tokens);
    EXPECT_EQ(f.usage->cache_creation_input_tokens, mc.usage->cache_creation_input_tokens);
  }
  // The loop indexes both lists by the general one's size, so a shorter fast list must stop here.
  ASSERT_EQ(f.content.size(), mc.content.size());
  for (std::size_t i = 0; i < mc.content.size(); ++i) {
    SCOPED_TRACE(i);
    // `a` is the one-pass decoder's block and `b` the general decoder's block at the same
    // position.
    const claudeContentBlock &a = f.content[i], &b = mc.content[i];
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.text, b.text);
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.tool_use_id, b.tool_use_id);
    // An input held as text parses back to the very document, and so to the very
    // bytes a task report sends for it.
    Json input = a.input;
    // A non-empty `inputText` marks an input left unparsed. Its document must then be null, and it
    // is parsed here so that the comparisons below work the same for both forms. `inputHasCommand`
    // is checked only in this form, against the command found in the general decoder's input.
    if (!a.inputText.empty()) {
      EXPECT_TRUE(a.input.is_null());
      auto back = ParseJSON(a.inputText);
      ASSERT_TRUE(back) << a.inputText;
      input = *back;
      EXPECT_EQ(a.inputHasCommand, !claudeCommandInput(b.input).empty());
    }
    EXPECT_EQ(input, b.input);
    // Equality alone is too weak, since the JSON library counts 1 and 1.0 as equal; their dumps,
    // "1" and "1.0", tell them apart.
    EXPECT_EQ(dumped(input), dumped(b.input));
    EXPECT_EQ(MarshalGo(OrderedJson(input)), MarshalGo(OrderedJson(b.input)));
    // A tool result's content is read from its text, and kept as a document only
    // where it may report a background launch.
    EXPECT_EQ(claudeToolResultHasAsyncLaunch(a.content), claudeToolResultHasAsyncLaunch(b.content));
    // Only a tool result may leave its content null where the general decoder has one. For other
    // block types a null must be matched by a null.
    if (b.type != "tool_result" || !a.content.is_null()) {
      EXPECT_EQ(a.content, b.content);
      EXPECT_EQ(dumped(a.content), dumped(b.content));
    }
  }
  // Compares the texts of the whole line at once, which also covers the tool results whose content
  // was skipped above.
  EXPECT_EQ(fast.toolResultTexts, claudeToolResultTexts(line));
}

// An object of `n` members "k0".."k<n-1>", each holding its index.
std::string manyMembers(int n) {
  std::string out = "{";
  // The comma goes before each member but the first, so n = 3 gives {"k0":0,"k1":1,"k2":2}, and n
  // = 0 gives an empty object.
  for (int i = 0; i < n; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  return out + "}";
}

// A JSON string body whose escapes fall at every offset within a 16-byte step, between
// runs of plain ASCII and of multi-byte UTF-8.
std::string escapesAtEveryOffset() {
  std::string out;
  const char* escapes[] = {"\\n", "\\\"", "\\\\", "\\u001f", "\\t"};
  for (int k = 0; k < 40; ++k) out += std::string(k, 'a') + escapes[k % 5] + (k % 3 ? "\\u00e9\x7f" : "\xc3\xa9~");
  return out;
}

TEST(ClaudeLineDecoderTest, TakesTheCommonLinesExactlyAsTheGeneralDecoderAndDeclinesTheRest) {
  // False means declined, not malformed: a result event is good JSON and still false. Where an
  // oddity sits matters too: a repeated key inside a tool input is taken, while a repeated
  // top-level "type" is not. Likewise 1.5 inside an input is taken, but 1.0 as a token count is
  // declined.
  const LineCase cases[] = {
      {"assistant text with usage",
       R"({"type":"assistant","message":{"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"caf\u00e9 \/ \"q\" \n tab\t"}],"usage":{"input_tokens":12,"output_tokens":-3,"cache_read_input_tokens":0,"cache_creation":{"x":1}}},"parent_tool_use_id":null,"session_id":"s1","uuid":"u"})",
       true},
      {"thinking and tool use with mixed numbers and a repeated input key",
       R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"thinking","text":"hm"},{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls","n":1,"neg":-2,"f":1.5,"e":1e2,"small":0.1,"big":18446744073709551615,"zero":-0,"a":1,"a":2,"nested":[true,false,null,{"z":1,"b":[]}]}}]}})",
       true},
      {"tool results: string, ordered array, missing, background launch",
       R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"out\u0001 <b>&amp; \u2028 \ud83d\ude00 \b\f\r\t\n\\\"\u001f\u007f\/ é"},{"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","z":1,"a":{"y":2,"b":3},"text":"x"}]},{"type":"tool_result","tool_use_id":"t3"},{"type":"tool_result","tool_use_id":"t4","content":{"status":"async_launched","n":2.50}}]}})",
       true},
      {"tool result contents written straight out: nesting, escapes in keys, every scalar",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"a\nb","k\"\u0001":[true,false,null,0,-7,18446744073709551615,{},[]],"z":{"y":"\u00e9"}},"x",3]},{"type":"tool_result","tool_use_id":"t2","content":{}},{"type":"tool_result","tool_use_id":"t3","content":[]}]}})",
       true},
      {"tool result contents the general way: doubles, repeated keys, many members",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":[{"n":-0,"f":2.50,"e":1E3}]},{"type":"tool_result","tool_use_id":"t2","content":[{"a":1,"b":2,"a":{"c":3}}]},{"type":"tool_result","tool_use_id":"t3","content":{"m":)" +
           manyMembers(40) + "}}]}}",
       true},
      {"background launches in every place the check looks, and near misses",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"x"},{"status":"async_launched"}]},{"type":"tool_result","tool_use_id":"t2","content":{"content":[{"status":"async_launched"}]}},{"type":"tool_result","tool_use_id":"t3","content":{"status":"queued","status":"async_launched"}},{"type":"tool_result","tool_use_id":"t4","content":[{"status":"done"}]},{"type":"tool_result","tool_use_id":"t5","content":[[{"status":"async_launched"}]]},{"type":"tool_result","tool_use_id":"t6","content":{"x":{"status":"async_launched"}}}]}})",
       true},
      {"tool inputs held as text: escapes in keys and values, nesting, every integer, blank and non-blank commands",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"z":"<a&b>","k\"\u0001":"\u00e9\n\t\\","command":"  ","cmd":"\u00a0ls","n":[0,-7,18446744073709551615,{"b":{},"a":[]}],"t":true,"f":false,"x":null}},{"type":"tool_use","id":"t2","name":"Bash","input":{"command":7,"script":" \u3000 "}},{"type":"tool_use","id":"t3","name":"Edit","input":{}}]}})",
       true},
      {"tool inputs kept as documents: fractions, repeated keys, many members, not an object",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls","n":1.5}},{"type":"tool_use","id":"t2","name":"Bash","input":{"command":"","command":"ls"}},{"type":"tool_use","id":"t3","name":"X","input":)" +
           manyMembers(40) + R"(},{"type":"tool_use","id":"t4","name":"X","input":[1,2]},{"type":"tool_use","id":"t5","name":"X","input":"s"}]}})",
       true},
      {"long texts and inputs with escapes at every offset",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":")" +
           escapesAtEveryOffset() + R"("},{"type":"tool_result","tool_use_id":"t2","content":[{"type":"text","text":")" +
           escapesAtEveryOffset() + R"("}]}]}})",
       true},
      {"a long tool input with escapes at every offset",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":")" +
           escapesAtEveryOffset() + R"("}}]}})",
       true},
      {"user text block",
       R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"hi"}]}})",
       true},
      {"blanks around members",
       " {\"type\" : \"assistant\" , \"message\" : { \"content\" : [ ] } } ", true},
      {"result event", R"({"type":"result","result":"done","is_error":false,"session_id":"s"})",
       false},
      {"system event", R"({"type":"system","subtype":"init","session_id":"s"})", false},
      {"no message", R"({"type":"assistant"})", false},
      {"null message", R"({"type":"assistant","message":null})", false},
      {"key matched only by case", R"({"Type":"assistant","message":{"content":[]}})", false},
      {"member matched only by case", R"({"type":"user","message":{"Content":[]}})", false},
      {"non-ASCII key that may fold",
       "{\"type\":\"user\",\"message\":{\"content\":[],\"\xe2\x84\xaa\":1}}", false},
      {"repeated type", R"({"type":"user","type":"assistant","message":{"content":[]}})", false},
      {"usage token as a float",
       R"({"type":"assistant","message":{"usage":{"input_tokens":1.0},"content":[]}})", false},
      {"null text", R"({"type":"assistant","message":{"content":[{"type":"text","text":null}]}})",
       false},
      {"null block", R"({"type":"assistant","message":{"content":[null]}})", false},
      {"string content", R"({"type":"assistant","message":{"content":"hi"}})", false},
      {"invalid UTF-8 in text",
       "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"a\xff\"}]}"
       "}",
       false},
      {"lone surrogate",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"\ud800"}]}})", false},
      {"raw control character",
       "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"a\x01\"}]}"
       "}",
       false},
      {"number out of range",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","input":{"x":1e400}}]}})",
       false},
      {"trailing garbage", R"({"type":"assistant","message":{"content":[]}} x)", false},
      {"control request",
       R"({"type":"control_request","request_id":"r","request":{"subtype":"can_use_tool"}})",
       false},
      {"not an object", R"(["type","assistant"])", false},
  };
  // Shared by all rows and both calls, so state left over from one line, taken or declined, can
  // show up as a wrong result in a later one.
  claudeLineDecoder decoder;
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    claudeLineEvent ev;
    bool taken = decoder.Decode(c.line, ev);
    EXPECT_EQ(taken, c.taken);
    // Follows the actual verdict, not the expected one, so a line taken by mistake is still
    // compared. The event of a declined line is never looked at.
    if (taken) expectSameAsGeneral(c.line, ev);
    // Read where it lies, followed by bytes that would change the document if they
    // were taken as part of it.
    std::string lying = c.line + std::string(claudeLineDecoder::kDecodeSlack / 4, '"') + "1,\"x\":[{" +
                        std::string(claudeLineDecoder::kDecodeSlack, '}');
    // A fresh event, so that nothing filled in by the first call can pass for a result of this
    // one.
    claudeLineEvent inPlace;
    // The view ends where the line ends, though the buffer goes on; `lying` has to stay alive and
    // unchanged until the comparison is done.
    taken = decoder.DecodeInPlace(std::string_view(lying.data(), c.line.size()), inPlace);
    EXPECT_EQ(taken, c.taken) << "in place";
    // Compared against the row's own text, not the longer buffer, so any byte taken from the tail
    // shows as a difference.
    if (taken) expectSameAsGeneral(c.line, inPlace);
  }
}

}  // namespace
}  // namespace tavix::agent
