// A lent Codex subscription behind the endpoint: requests go to the Codex backend as
// streams with the subscription's access token, and a 401 leads to one refresh of the
// token, stored in memory and on disk, and one more send.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/fs.h"
#include "daemon/share/endpoint_fixture.h"
#include "support/temp_home.h"

namespace tavix::shareendpoint::testing_share {
namespace {

using ::testing::HasSubstr;

const std::string kCompleted =
    "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":11,"
    "\"output_tokens\":6,\"input_tokens_details\":{\"cached_tokens\":2}}}}\n\n";

class CodexUpstreamTest : public EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    backend.OnHandler("POST", "/backend-api/codex/responses", [this](const net::ServerRequest& req) {
      const std::string auth = req.headers.Get("Authorization");
      {
        std::unique_lock lock(backendMu);
        if (auth != "Bearer access-1") {
          ++stale;
          backendCv.notify_all();
          // Holds stale-token answers until as many have come as the test expects, so
          // that they fail at the same time.
          backendCv.wait_for(lock, 10s, [&] { return stale >= staleToHold; });
          return net::ServerResponse::Text(401, "expired");
        }
      }
      net::ServerResponse r;
      r.headers.Set("Content-Type", "text/event-stream");
      r.body = kCompleted;
      return r;
    });
    auth.OnHandler("POST", "/oauth/token", [](const net::ServerRequest&) {
      net::ServerResponse r = net::ServerResponse::Text(200, R"({"access_token":"access-1"})");  // no new refresh token
      r.headers.Set("Content-Type", "application/json");
      return r;
    });
  }

  Config CodexConfig() const {
    Config c = BaseConfig();
    c.Providers = {Provider{"sub", "codex://openai-chatgpt-backend", "codex",
                            R"({"tokens":{"access_token":"access-0","refresh_token":"refresh-0","account_id":"acct-7"}})",
                            {"gpt-x"}, "up-codex"}};
    return c;
  }

  void StartCodex(const Config& c, std::function<Error(const Config&)> persist) {
    Start(c, [&](Server& s) {
      s.CodexResponsesURL = backend.URL() + "/backend-api/codex/responses";
      s.CodexTokenURL = auth.URL() + "/oauth/token";
      s.CodexClientID = "client-test";
      s.PersistConfig = std::move(persist);
    });
  }

  std::size_t Refreshes() const { return auth.RequestsTo("POST", "/oauth/token").size(); }

  std::mutex backendMu;  // guards stale and staleToHold
  std::condition_variable backendCv;
  int stale = 0;
  int staleToHold = 1;
  FakeServer backend;
  FakeServer auth;
  testsupport::TempHome home;
};

TEST_F(CodexUpstreamTest, A401IsRefreshedOnceStoredAndSentAgain) {
  const std::string stateDir = home.Join("state");
  StartCodex(CodexConfig(), [&](const Config& c) { return Save(stateDir, c); });
  net::HttpRequest req = Consumer("/v1/messages", R"({"model":"gpt-x","stream":false,"input":"hi"})");
  req.headers.Set("Anthropic-Version", "2023-06-01");
  auto resp = Send(req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, kCompleted);
  EXPECT_EQ(Refreshes(), 1u);
  EXPECT_THAT(auth.RequestsTo("POST", "/oauth/token")[0].body, HasSubstr("refresh_token=refresh-0"));

  std::vector<testsupport::RecordedRequest> sent = backend.RequestsTo("POST", "/backend-api/codex/responses");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer access-0");
  EXPECT_EQ(sent[1].Header("Authorization"), "Bearer access-1");
  for (const auto& s : sent) {
    EXPECT_EQ(s.body, R"({"input":"hi","model":"gpt-x","stream":true})");
    EXPECT_EQ(s.Header("ChatGPT-Account-ID"), "acct-7");
    EXPECT_FALSE(s.headers.Has("Anthropic-Version"));
    EXPECT_FALSE(s.headers.Has("x-api-key"));
  }

  // The refreshed credential, in the flat layout with the old refresh token kept, is
  // in memory and on disk.
  const std::string flat = R"({"access_token":"access-1","account_id":"acct-7","refresh_token":"refresh-0"})";
  EXPECT_EQ(server->CurrentConfig().Providers[0].Key, flat);
  Loaded saved = Load(stateDir);
  ASSERT_FALSE(saved.err) << saved.err.Message();
  EXPECT_EQ(saved.config.Providers[0].Key, flat);

  ASSERT_TRUE(reports->WaitFor(1));
  EXPECT_EQ(reports->Reports()[0].upstream, "sub");
  EXPECT_EQ(reports->Reports()[0].usage, (Usage{11, 6, 2}));

  // Later requests use the new token at once.
  auto again = Send(Consumer("/v1/responses", R"({"model":"gpt-x"})"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(Refreshes(), 1u);
  EXPECT_EQ(backend.RequestsTo("POST", "/backend-api/codex/responses").size(), 3u);
}

// Two requests that fail with the same stale token at once cost one refresh: the one
// that waited finds the fresh token and uses it.
TEST_F(CodexUpstreamTest, ConcurrentFailuresShareOneRefresh) {
  {
    std::lock_guard lock(backendMu);
    staleToHold = 2;
  }
  StartCodex(CodexConfig(), nullptr);
  auto one = std::async(std::launch::async, [&] { return Send(Consumer("/v1/responses", R"({"model":"gpt-x"})")); });
  auto two = std::async(std::launch::async, [&] { return Send(Consumer("/v1/responses", R"({"model":"gpt-x"})")); });
  for (auto* f : {&one, &two}) {
    auto resp = f->get();
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, kCompleted);
  }
  EXPECT_EQ(Refreshes(), 1u);
  EXPECT_EQ(backend.RequestsTo("POST", "/backend-api/codex/responses").size(), 4u);
}

// A token refreshed but not stored fails the request over to the next upstream; the
// token in memory serves the next request without another refresh.
TEST_F(CodexUpstreamTest, ARefreshThatCannotBeStoredFailsOverButIsKept) {
  upstream.On("POST", "/v1/messages", Reply::JSON(200, {{"id", "api-key-answer"}}));
  Config c = CodexConfig();
  c.Providers.push_back(Provider{"main", upstream.URL(), "", "sk-upstream", {"gpt-x"}, "up-1"});
  StartCodex(c, [](const Config&) { return NewError("disk full"); });
  auto first = Send(Consumer("/v1/messages", R"({"model":"gpt-x"})"));
  ASSERT_TRUE(first);
  EXPECT_THAT(first->body, HasSubstr("api-key-answer"));
  auto second = Send(Consumer("/v1/messages", R"({"model":"gpt-x"})"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, kCompleted);
  EXPECT_EQ(Refreshes(), 1u);
  EXPECT_EQ(upstream.RequestsTo("POST", "/v1/messages").size(), 1u);
}

// The subscription's token goes to the backend only: a redirect is handed back to the
// consumer, never followed with the token.
TEST_F(CodexUpstreamTest, ARedirectCarriesNoToken) {
  FakeServer elsewhere;
  elsewhere.On("", "/*", Reply::Status(200, "stolen"));
  backend.On("POST", "/backend-api/codex/responses", Reply::Status(307).WithHeader("Location", elsewhere.URL() + "/x"));
  StartCodex(CodexConfig(), nullptr);
  auto resp = net::HttpClient(30s).WithoutRedirects().Do(Context::Background(),
                                                          Consumer("/v1/responses", R"({"model":"gpt-x"})"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 307);
  EXPECT_TRUE(elsewhere.Requests().empty());
}

// A second 401, with the fresh token, is the consumer's to see; a refresh that fails
// fails the request over (here to nothing left).
TEST_F(CodexUpstreamTest, WhatIsLeftWhenRefreshingDoesNotHelp) {
  backend.On("POST", "/backend-api/codex/responses", Reply::Status(401, "still expired"));
  StartCodex(CodexConfig(), nullptr);
  auto relayed = Send(Consumer("/v1/responses", R"({"model":"gpt-x"})"));
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->status, 401);
  EXPECT_EQ(relayed->body, "still expired");
  EXPECT_EQ(Refreshes(), 1u);

  auth.On("POST", "/oauth/token", Reply::JSON(400, {{"error", "invalid_grant"}}));
  server->DropCache();
  listener.reset();
  StartCodex(CodexConfig(), nullptr);
  auto none = Send(Consumer("/v1/responses", R"({"model":"gpt-x"})"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 503);
  EXPECT_EQ(none->body, Refusal("share_upstream_unavailable", "no upstream available"));
}

}  // namespace
}  // namespace tavix::shareendpoint::testing_share
