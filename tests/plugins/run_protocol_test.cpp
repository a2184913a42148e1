/*
 * Checks how a plugin's output, one JSON event per line, is cut into lines, parsed and handed out
 * as messages, usage, session ids and handoffs. The scanner tests feed a string through scan(),
 * whose sinks gather the results in a Collected, except the last, which supplies a failing reader.
 * The message tests parse single lines and do without the scanner.
 */
#include "plugins/run_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavix::plugins {
namespace {

// Feeds `data` to the scanner in chunks of `chunk` bytes, so lines cross reads.
struct Collected {
  std::vector<localRunPluginMessage> messages;
  std::vector<localRunPluginUsage> usage;
  std::vector<std::string> sessions;
  Error err;
};

Collected scan(const std::string& data, std::size_t chunk = 7, std::function<Error(const localRunPluginEvent&)> handoff = {}) {
  Collected c;
  std::size_t pos = 0;
  PluginEventSinks sinks;
  sinks.message = [&](localRunPluginMessage m) { c.messages.push_back(std::move(m)); };
  sinks.usage = [&](const localRunPluginUsage& u) { c.usage.push_back(u); };
  sinks.session = [&](const std::string& s) { c.sessions.push_back(s); };
  // Left empty by default, and then a handoff_ready event is an error; a test of accepted handoffs
  // must pass a handler.
  sinks.handoff = std::move(handoff);
  c.err = scanLocalRunPluginEvents(
      [&](char* buf, std::size_t n) -> Result<std::size_t> {
        // Once all data is handed over this is 0, which tells the scanner that the input has
        // ended.
        std::size_t take = std::min({n, chunk, data.size() - pos});
        std::copy_n(data.data() + pos, take, buf);
        pos += take;
        return take;
      },
      sinks);
  return c;
}

TEST(PluginEventMessage, MapsEventAndTypeCombinations) {
  struct Case {
    const char* line;
    std::optional<std::string> type;  // nullopt: no message
    const char* kind;                 // the input's "kind", "" for none
  };
  // The event decides, and the type stands in when no event is given: a type of plan alone gives a
  // plan message. The pair {"event":"plan","type":"text"} yields no message, and neither do the
  // status event, the banner type or handoff_ready. Spaces around the names are ignored.
  const Case cases[] = {
      {R"({"type":"text","content":"hi"})", "text", ""},
      {R"({"event":" message ","type":" tool_use ","tool":"Bash","content":"ls"})", "tool_use", ""},
      {R"({"event":"message","type":"user_input","content":"go"})", "user_input", ""},
      {R"({"event":"plan","content":"step 1"})", "text", "localrun_proposed_plan"},
      {R"({"event":"question","content":"which?"})", "text", "user_input_request"},
      {R"({"type":"plan","content":"p"})", "text", "localrun_proposed_plan"},
      {R"({"event":"plan","type":"text","content":"p"})", std::nullopt, ""},
      {R"({"event":"message","type":"banner","content":"x"})", std::nullopt, ""},
      {R"({"event":"status","type":"text","content":"x"})", std::nullopt, ""},
      {R"({"event":" handoff_ready","request_id":"r","mode":"native_clear"})", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto event = ParseLocalRunPluginEvent(c.line);
    ASSERT_TRUE(event) << c.line << ": " << event.error().Message();
    auto m = event->Message();
    ASSERT_EQ(m.has_value(), c.type.has_value()) << c.line;
    if (!m) continue;
    EXPECT_EQ(m->Type, *c.type) << c.line;
    // An empty kind leaves the input unchecked for that case.
    if (*c.kind) {
      ASSERT_TRUE(m->Input.is_object()) << c.line;
      EXPECT_EQ(m->Input.value("kind", ""), c.kind) << c.line;
    }
  }
}

TEST(PluginEventMessage, PlanKeepsInputAndDropsToolAndOutput) {
  auto event = ParseLocalRunPluginEvent(
      R"({"event":"plan","content":"c","tool":"t","output":"o","input":{"a":1,"kind":"x"},"source":"s","source_key":"k"})");
  ASSERT_TRUE(event);
  auto m = event->Message();
  ASSERT_TRUE(m);
  // Only kind is overwritten: x becomes localrun_proposed_plan while a stays 1.
  EXPECT_EQ(m->Input, (Json{{"a", 1}, {"kind", "localrun_proposed_plan"}}));
  EXPECT_EQ(m->Tool, "");
  EXPECT_EQ(m->Output, "");
  EXPECT_EQ(m->Source, "s");
  EXPECT_EQ(m->SourceKey, "k");
}

TEST(PluginEventScan, SplitsLinesAcrossReadsAndTakesMessagesUsageAndSessions) {
  // The first two lines are blank and are skipped. The usage line gives no message, and the last
  // line gives both a message and usage, hence two of each.
  std::string out =
      "\r\n   \n"
      R"({"type":"text","content":"one","session_id":"s1"})"
      "\r\n"
      R"({"usage":{"provider":"acme","model":"m","input_tokens":5,"output_tokens":2}})"
      "\n"
      R"({"event":"message","type":"final","content":"done","usage":{"provider":"acme","model":"m","input_tokens":9,"output_tokens":4,"cache_read_tokens":1,"cache_write_tokens":3}})";
  Collected c = scan(out);
  ASSERT_FALSE(c.err) << c.err.Message();
  ASSERT_EQ(c.messages.size(), 2u);
  EXPECT_EQ(c.messages[0].Content, "one");
  EXPECT_EQ(c.messages[1].Type, "final");  // a last line without line feed counts
  ASSERT_EQ(c.usage.size(), 2u);
  EXPECT_EQ(c.usage[1].Tokens.InputTokens, 9);
  EXPECT_EQ(c.usage[1].Tokens.CacheWriteTokens, 3);
  EXPECT_EQ(c.sessions, std::vector<std::string>{"s1"});
}

TEST(PluginEventScan, StopsWithTheErrorOfTheFirstBadLine) {
  struct Case {
    std::string out;
    const char* prefix;
  };
  // Each bad line comes first or alone, so no message may arrive; after the plain text, the valid
  // second line is not reached. The 5 MiB lines exceed what the scanner takes as one line, with or
  // without a line feed at the end.
  const Case cases[] = {
      {"Starting plugin v1\n" R"({"type":"text","content":"never"})" "\n", "parse localrun plugin event: "},
      {R"({"type":5})" "\n", "parse localrun plugin event: "},
      {R"({"input":"text"})" "\n", "parse localrun plugin event: "},
      {R"({"usage":{"input_tokens":"many"}})" "\n", "parse localrun plugin event: "},
      {R"({"event":"handoff_ready","request_id":"r","mode":"current_context"})" "\n",
       "provider emitted handoff_ready without negotiated v2 native_plan_handoff"},
      {std::string(5 * 1024 * 1024, 'x') + "\n", "read localrun plugin events: "},
      {std::string(5 * 1024 * 1024, 'x'), "read localrun plugin events: "},
  };
  for (const Case& c : cases) {
    // With 7-byte chunks, a 5 MiB line would need about 749,000 reads.
    Collected got = scan(c.out, 64 * 1024);
    ASSERT_TRUE(got.err) << c.out.substr(0, 40);
    EXPECT_EQ(got.err.Message().rfind(c.prefix, 0), 0u) << got.err.Message();
    EXPECT_TRUE(got.messages.empty());
  }
}

TEST(PluginEventScan, HandoffGoesToItsHandlerAndYieldsNoMessage) {
  std::vector<std::string> requests;
  // Content and usage on a handoff line are dropped: the event goes to the handler alone.
  Collected c = scan(R"({"event":"handoff_ready","request_id":"r1","mode":"native_clear","content":"x","usage":{"provider":"p"}})"
                     "\n",
                     7, [&](const localRunPluginEvent& e) {
                       requests.push_back(e.RequestID);
                       return Error{};
                     });
  ASSERT_FALSE(c.err);
  EXPECT_EQ(requests, std::vector<std::string>{"r1"});
  EXPECT_TRUE(c.messages.empty());
  EXPECT_TRUE(c.usage.empty());
}

TEST(PluginEventScan, ReadFailureIsWrapped) {
  PluginEventSinks sinks;
  // The reader fails at its first call, so no event reaches the sinks and they may stay empty.
  Error err = scanLocalRunPluginEvents([](char*, std::size_t) -> Result<std::size_t> {
    return tl::unexpected(NewError("boom"));
  }, sinks);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "read localrun plugin events: boom");
}

}  // namespace
}  // namespace tavix::plugins
