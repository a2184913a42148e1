// The meeting model gateway against a loopback stand-in: the environment it is built
// from (and the key's transport rule), the endpoint, the request body, the retries on
// a fake clock, redirects, and the two answer shapes.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "daemon/capabilities/meeting_gateway.h"
#include "support/fake_clock.h"
#include "support/fake_server.h"

namespace tavix::daemon::meetingprocessing {
namespace {

using namespace std::chrono_literals;
using testsupport::Reply;

// Checks how a Gateway is built from environment variables, how it forms its URL and request, and
// how it reads an answer. The first three tests need no network: they feed tables to
// GatewayFromEnv, requestURL and parseGatewayResponse. The fixture then builds gateways against a
// loopback server, calls Complete and inspects the requests that arrived. The gateways of one test
// share a fake clock, so their waits collect in one growing list instead of being slept through.
// Failures are compared by their short error words; errText returns an empty string on success.
std::string errText(const tavix::Result<Gateway>& g) { return g ? "" : g.error().Message(); }

TEST(GatewayFromEnvTest, PairsSchemesAndHeaders) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string base;  // "" unavailable
  };
  // A URL and a key count as a pair: in the second row the first URL has no key, so the other pair
  // is used. An empty key is no better than a missing one. The ftp scheme and an https URL without
  // a host are refused even with a key.
  const Case cases[] = {
      {{{"TAVIX_CODEX_GATEWAY_BASE_URL", "https://codex.example"}, {"TAVIX_CODEX_GATEWAY_KEY", "k"}},
       "https://codex.example"},
      {{{"TAVIX_CODEX_GATEWAY_BASE_URL", "https://codex.example"},
        {"TAVIX_CLAUDE_GATEWAY_BASE_URL", "https://claude.example"},
        {"TAVIX_CLAUDE_GATEWAY_KEY", "k"}},
       "https://claude.example"},
      {{{"TAVIX_CODEX_GATEWAY_BASE_URL", "https://codex.example"}, {"TAVIX_CODEX_GATEWAY_KEY", ""}}, ""},
      {{{"TAVIX_CLAUDE_GATEWAY_BASE_URL", "ftp://gw.example"}, {"TAVIX_CLAUDE_GATEWAY_KEY", "k"}}, ""},
      {{{"TAVIX_CLAUDE_GATEWAY_BASE_URL", "https://"}, {"TAVIX_CLAUDE_GATEWAY_KEY", "k"}}, ""},
      // The key is never sent in the clear off this machine; the loopback router may.
      {{{"TAVIX_CLAUDE_GATEWAY_BASE_URL", "http://gw.example"}, {"TAVIX_CLAUDE_GATEWAY_KEY", "k"}}, ""},
      {{{"TAVIX_CLAUDE_GATEWAY_BASE_URL", "http://127.0.0.1:47820"}, {"TAVIX_CLAUDE_GATEWAY_KEY", "k"}},
       "http://127.0.0.1:47820"},
  };
  for (const Case& c : cases) {
    tavix::Result<Gateway> g = GatewayFromEnv(c.env);
    if (c.base.empty()) {
      EXPECT_EQ(errText(g), "meeting_gateway_unavailable");
    } else {
      ASSERT_TRUE(g) << c.base;
      EXPECT_EQ(g->BaseURL, c.base);
    }
  }
  // The custom headers are one text with a header on each line. Names that start with tavix_ in
  // upper or lower case are kept, and spaces around name and value are trimmed, so " tavix_run-id
  // : r2 " gives r2. X-Other and the line without a colon are dropped; the two kept lines and the
  // task id make three headers.
  tavix::Result<Gateway> g = GatewayFromEnv({{"TAVIX_CLAUDE_GATEWAY_BASE_URL", "https://gw.example"},
                                             {"TAVIX_CLAUDE_GATEWAY_KEY", "k"},
                                             {"TAVIX_GATEWAY_TASK_ID", "task-9"},
                                             {"ANTHROPIC_CUSTOM_HEADERS",
                                              "TAVIX_RUN: r1\nX-Other: no\nno colon here\n tavix_run-id : r2 \n"}});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Headers.Get("tavix_task_id"), "task-9");
  EXPECT_EQ(g->Headers.Get("Tavix_run"), "r1");
  EXPECT_EQ(g->Headers.Get("Tavix_run-Id"), "r2");
  EXPECT_FALSE(g->Headers.Has("X-Other"));
  EXPECT_EQ(g->Headers.size(), 3u);
}

TEST(GatewayTest, Endpoints) {
  // A base without /v1 gets it added, and a trailing slash makes no difference to the result. A
  // base that already names an endpoint, here chat/completions or responses, is used unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"https://gw.example/v1/", "https://gw.example/v1/chat/completions"},
      {"https://gw.example/v1", "https://gw.example/v1/chat/completions"},
      {"https://gw.example", "https://gw.example/v1/chat/completions"},
      {"https://gw.example/x/chat/completions", "https://gw.example/x/chat/completions"},
      {"https://gw.example/responses", "https://gw.example/responses"},
  };
  for (const auto& [base, want] : cases) {
    Gateway g;
    g.BaseURL = base;
    EXPECT_EQ(g.requestURL(), want) << base;
  }
}

TEST(GatewayAnswerTest, BothShapes) {
  struct Case {
    const char* body;
    const char* answer;  // nullptr: error
    const char* err;
  };
  // A null content is a valid empty answer, while an object with neither shape is an error of its
  // own and an array as message content is malformed. In the output shape the non-empty texts are
  // joined by a newline, so "a", "" and "b" give "a\nb". A direct output_text is used even beside
  // an empty choices list.
  const Case cases[] = {
      {R"({"choices":[{"message":{"content":"hi"}}]})", "hi", ""},
      {R"({"choices":[{"index":0,"finish_reason":"stop","message":{"content":null}}]})", "", ""},
      {R"({"choices":[{"message":{"content":[{"type":"text","text":"hi"}]}}]})", nullptr,
       "meeting_gateway_invalid_response"},
      {R"({"output":[{"type":"message","content":[{"text":"a"},{"text":""},{"text":"b"}]}]})", "a\nb", ""},
      {R"({"output_text":"direct","choices":[]})", "direct", ""},
      {R"({})", nullptr, "meeting_gateway_empty_response"},
      {R"({"choices":"x"})", nullptr, "meeting_gateway_invalid_response"},
      {R"([1])", nullptr, "meeting_gateway_invalid_response"},
      {R"(not json)", nullptr, "meeting_gateway_invalid_response"},
  };
  for (const Case& c : cases) {
    tavix::Result<std::string> r = parseGatewayResponse(c.body);
    // A null pointer marks the expected errors because an empty string is itself an expected
    // answer in the second row.
    if (c.answer != nullptr) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().Message();
      EXPECT_EQ(*r, c.answer) << c.body;
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().Message(), c.err) << c.body;
    }
  }
  // The error must also be recognised by Is, so code can test for the error value instead of
  // comparing message text.
  EXPECT_TRUE(Is(parseGatewayResponse("{").error(), errInvalidGatewayResponse));
}

class GatewayServerTest : public ::testing::Test {
 protected:
  // The base URL ends in a slash, so the requests also show that the slash is not doubled in the
  // path. The fake clock must be set before Complete is called, or retries would not show up in
  // its list of sleeps.
  Gateway gateway() {
    tavix::Result<Gateway> g =
        GatewayFromEnv({{"TAVIX_CLAUDE_GATEWAY_BASE_URL", server.URL() + "/"}, {"TAVIX_CLAUDE_GATEWAY_KEY", "sk-gw"}});
    EXPECT_TRUE(g);
    g->clock = clock;
    return *g;
  }
  static Json answer(const std::string& text) {
    return Json{{"choices", Json::array({Json{{"message", Json{{"content", text}}}}})}};
  }

  testsupport::FakeServer server;
  std::shared_ptr<testsupport::FakeClock> clock = std::make_shared<testsupport::FakeClock>();
};

TEST_F(GatewayServerTest, TheRequestBodyAndHeaders) {
  server.On("POST", "/v1/chat/completions", Reply::JSON(200, answer("text back")));
  Gateway g = gateway();
  // A conflicting header set by hand must lose to the gateway's own key, which the Authorization
  // check below confirms.
  g.Headers.Set("Authorization", "Bearer other");
  EXPECT_EQ(g.Complete(Context::Background(), "say", "MP3").value_or(""), "text back");
  const auto reqs = server.RequestsTo("POST", "/v1/chat/completions");
  ASSERT_EQ(reqs.size(), 1u);
  // The body is compared as exact text, so key order matters: the keys are alphabetical at each
  // level. The audio travels as base64, where the three bytes of MP3 (4D 50 33) become TVAz, and
  // the format name is sent in lower case.
  EXPECT_EQ(reqs[0].body,
            R"({"messages":[{"content":[{"text":"say","type":"text"},{"input_audio":{"data":"TVAz","format":"mp3"},)"
            R"("type":"input_audio"}],"role":"user"}],"model":"gemini-2.5-flash","n":1,"stream":false})");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-gw");
  EXPECT_EQ(reqs[0].Header("x-api-key"), "sk-gw");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");

  EXPECT_EQ(g.Complete(Context::Background(), "only text", "").value_or(""), "text back");
  // Without audio the content array holds the text part alone, not an additional empty audio part.
  EXPECT_EQ(server.RequestsTo("POST", "/v1/chat/completions")[1].JSONBody()["messages"][0]["content"].size(), 1u);
  // Base64 turns 4,500,000 bytes into 6,000,000 characters. The call is refused before anything is
  // sent, so the request count below stays at two.
  EXPECT_EQ(g.Complete(Context::Background(), "big", std::string(4500000, 'a')).error().Message(),
            "meeting_audio_request_too_large");
  EXPECT_EQ(server.RequestsTo("POST", "/v1/chat/completions").size(), 2u);
}

TEST_F(GatewayServerTest, RetriesAndStatuses) {
  server.OnSequence("POST", "/v1/chat/completions", {Reply::Status(503), Reply::JSON(200, answer("second"))});
  EXPECT_EQ(gateway().Complete(Context::Background(), "p", "").value_or(""), "second");
  EXPECT_EQ(clock->Sleeps(), (std::vector<Duration>{2s}));

  server.On("POST", "/v1/chat/completions", Reply::Status(429));
  EXPECT_EQ(gateway().Complete(Context::Background(), "p", "").error().Message(), "meeting_gateway_retry_exhausted");
  // The list runs on from the first call: its single 2s, then the 2s and 4s of this one. The wait
  // doubles, and the call gives up after the second.
  EXPECT_EQ(clock->Sleeps(), (std::vector<Duration>{2s, 2s, 4s}));

  const std::pair<int, const char*> fatal[] = {{400, "meeting_gateway_http_400"},
                                               {401, "meeting_gateway_http_401"},
                                               {302, "meeting_gateway_http_302"}};
  for (const auto& [status, word] : fatal) {
    // The server keeps the requests of earlier calls, so the check compares with a count taken
    // just before this one. Exactly one more request means that the status was final.
    const std::size_t before = server.RequestsTo("POST", "/v1/chat/completions").size();
    server.On("POST", "/v1/chat/completions",
              Reply::Status(status).WithHeader("Location", server.URL() + "/elsewhere"));
    EXPECT_EQ(gateway().Complete(Context::Background(), "p", "").error().Message(), word);
    EXPECT_EQ(server.RequestsTo("POST", "/v1/chat/completions").size(), before + 1) << "not retried";
  }
  EXPECT_TRUE(server.RequestsTo("", "/elsewhere").empty()) << "the key never follows a redirect";

  // A cancel during a wait ends the call with the context's error.
  server.On("POST", "/v1/chat/completions", Reply::Status(500));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The fake clock runs this hook when the gateway sleeps, so the cancel lands after the 500 has
  // arrived and before another attempt. The init-capture copies cancel because C++17 does not let
  // a lambda capture a structured binding by name.
  clock->OnSleep([c = cancel](Duration, int) { c(); });
  EXPECT_TRUE(Is(gateway().Complete(ctx, "p", "").error(), ErrCanceled));
}

}  // namespace
}  // namespace tavix::daemon::meetingprocessing
