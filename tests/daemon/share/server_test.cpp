#include "daemon/share/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <thread>

#include "daemon/share/endpoint_fixture.h"
#include "support/fake_clock.h"
#include "support/guard.h"
#include "support/loopback_acceptor.h"
#include "support/raw_conn.h"

namespace tavix::shareendpoint::testing_share {
namespace {

using ::testing::HasSubstr;

const std::string kStreamBody = R"({"model":"claude-x","stream":true})";

// The pieces of a streamed answer as the upstream sends them, each flushed on its own;
// the usage is spread over a start and a delta, with CRLF between events in the middle.
const std::vector<std::string> kPieces = {
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":20,\"output_tokens\":1,\"cache_read_input_tokens\":4}}}\n\n",
    "event: content_block_delta\r\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"hel\"}}\r\n\r\n",
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"text\":\"lo\"}}\n\n"
    "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":50}}\n\n",
    "event: message_stop\ndata: {\"type\":\"message_stop\"}",  // the last block has no separator
};

// An authorised request goes to the upstream with the supplier's key and nothing of the
// consumer's credentials, and its streamed answer comes back byte for byte, each piece
// as soon as the upstream flushed it; the usage (each counter's maximum) is recorded and
// reported once.
TEST_F(EndpointTest, AnAuthorisedStreamIsRelayedPieceByPieceAndReportedOnce) {
  std::mutex m;
  std::condition_variable cv;
  std::string received;  // what the consumer has so far; guarded by m
  std::atomic<bool> eachPieceArrivedBeforeTheNext{true};
  upstream.OnHandler("POST", "/v1/messages", [&](const net::ServerRequest&) {
    net::ServerResponse r;
    r.headers.Set("Content-Type", "text/event-stream");
    r.headers.Set("X-Request-Id", "req-9");
    r.headers.Set("Set-Cookie", "upstream=1");
    r.headers.Set("x-api-key", "echoed");
    r.stream = [&](net::ResponseStream& w) {
      std::string sent;
      for (const std::string& piece : kPieces) {
        w.Write(piece);
        w.Flush();
        sent += piece;
        // The next piece waits until the consumer holds this one: nothing is held back.
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, 10s, [&] { return received == sent; })) eachPieceArrivedBeforeTheNext = false;
      }
    };
    return r;
  });
  Start(BaseConfig());

  net::HttpRequest req = Consumer("/v1/messages?beta=true", kStreamBody);
  req.headers.Set("Anthropic-Beta", "tools-1");
  req.headers.Set("X-Other", "not passed");
  req.body_sink = [&](std::string_view chunk) {
    std::lock_guard lock(m);
    received.append(chunk);
    cv.notify_all();
    return Error();
  };
  auto resp = Send(req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  std::string all;
  for (const std::string& p : kPieces) all += p;
  EXPECT_EQ(received, all);
  EXPECT_TRUE(eachPieceArrivedBeforeTheNext);
  EXPECT_EQ(resp->headers.Get("X-Request-Id"), "req-9");
  EXPECT_EQ(resp->headers.Get("Content-Type"), "text/event-stream");
  EXPECT_FALSE(resp->headers.Has("Set-Cookie"));
  EXPECT_FALSE(resp->headers.Has("x-api-key"));

  auto up = upstream.WaitForRequest("POST", "/v1/messages");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->target, "/v1/messages");  // one slash after the base URL, no query
  EXPECT_EQ(up->body, kStreamBody);
  EXPECT_EQ(up->Header("x-api-key"), "sk-upstream");
  EXPECT_EQ(up->Header("Anthropic-Version"), "2023-06-01");
  EXPECT_EQ(up->Header("Anthropic-Beta"), "tools-1");
  EXPECT_FALSE(up->headers.Has("Authorization"));
  EXPECT_FALSE(up->headers.Has("X-Other"));

  ASSERT_TRUE(reports->WaitFor(1));
  std::vector<UsageReport> got = reports->Reports();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].task, "task-1");
  EXPECT_EQ(got[0].consumer, "u-consumer");
  EXPECT_EQ(got[0].model, "claude-x");
  EXPECT_EQ(got[0].upstream, "main");
  EXPECT_EQ(got[0].usage, (Usage{20, 50, 4}));
  EXPECT_EQ(server->Serving().count, 0);
}

// Every refusal before an upstream is asked, with its status and its answer in the
// Messages API's error layout; none reaches the upstream.
TEST_F(EndpointTest, RefusalsBeforeAnyUpstream) {
  upstream.On("POST", "/v1/messages", Reply::JSON(200, {{"usage", {{"output_tokens", 1}}}}));
  {
    std::lock_guard lock(mu);
    verdicts["tvxshare-inactive"] = Verdict(false);
    verdicts["tvxshare-elsewhere"] = Verdict(true, "ws-2");
    verdicts["tvxshare-expired"] = Verdict(true, "ws-1", "u-consumer", "task-1", "2020-01-01T00:00:00Z");
    verdicts["tvxshare-nobody"] = Verdict(true, "ws-1", "", "task-1");
    verdicts["tvxshare-notask"] = Verdict(true, "ws-1", "u-consumer", "");
    verdicts["tvxshare-stranger"] = Verdict(true, "ws-1", "u-stranger", "task-2");
  }
  struct Case {
    std::string name;
    std::string authorization;  // the whole header; empty: none
    std::string body;
    int status;
    std::string kind, message;
  };
  const std::string bearer = std::string("Bearer ") + kToken;
  const std::vector<Case> cases = {
      {"no token", "", kStreamBody, 401, "authentication_error", "missing share token"},
      {"scheme alone", "Bearer", kStreamBody, 401, "authentication_error", "missing share token"},
      {"not a share token", "Bearer sk-ant-123456789", kStreamBody, 401, "authentication_error", "missing share token"},
      {"basic scheme", std::string("Basic ") + kToken, kStreamBody, 401, "authentication_error", "missing share token"},
      {"inactive", "Bearer tvxshare-inactive", kStreamBody, 401, "authentication_error", "share token is not active"},
      {"unknown to the server", "Bearer tvxshare-unknown", kStreamBody, 401, "authentication_error", "share token is not active"},
      {"another workspace", "Bearer tvxshare-elsewhere", kStreamBody, 401, "authentication_error", "share token is not active"},
      {"expired", "Bearer tvxshare-expired", kStreamBody, 401, "authentication_error", "share token is not active"},
      {"no member", "Bearer tvxshare-nobody", kStreamBody, 401, "authentication_error", "share token is not active"},
      {"no task", "Bearer tvxshare-notask", kStreamBody, 401, "authentication_error", "share token is not active"},
      {"member off the whitelist", "Bearer tvxshare-stranger", kStreamBody, 403, "share_forbidden", "supplier does not share with this member"},
      {"model off the whitelist", bearer, R"({"model":"claude-secret"})", 403, "share_forbidden", "model is not shared"},
      {"no model", bearer, R"({"messages":[]})", 403, "share_forbidden", "model is not shared"},
      {"body no JSON", bearer, "model=claude-x", 403, "share_forbidden", "model is not shared"},
      {"enabled but served by no upstream", bearer, R"({"model":"claude-orphan"})", 503, "share_upstream_unavailable", "no upstream available"},
  };
  Config c = BaseConfig();
  c.WhitelistMode = "whitelist";
  c.WhitelistUserIDs = {"u-consumer"};
  c.ModelOverrides = {{"claude-x", true, std::nullopt, std::nullopt}, {"claude-orphan", true, std::nullopt, std::nullopt},
                      {"claude-secret", false, std::nullopt, std::nullopt}};
  Start(c);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    net::HttpRequest req = Consumer("/v1/messages", k.body, "");
    if (!k.authorization.empty()) req.headers.Set("Authorization", k.authorization);
    auto resp = Send(req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, k.status);
    EXPECT_EQ(resp->headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(resp->body, Refusal(k.kind, k.message));
  }
  EXPECT_TRUE(upstream.Requests().empty());
  EXPECT_TRUE(reports->Reports().empty());
  EXPECT_EQ(server->Serving().count, 0);

  // The scheme's case does not matter.
  net::HttpRequest lower = Consumer("/v1/messages", kStreamBody, "");
  lower.headers.Set("Authorization", std::string("bearer  ") + kToken + " ");
  auto ok = Send(lower);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->status, 200);
}

TEST_F(EndpointTest, SharingOffOrWithoutWorkspaceIsUnavailable) {
  Config off = BaseConfig();
  off.Enabled = false;
  Start(off);
  auto resp = Send(Consumer("/v1/messages", kStreamBody));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 503);
  EXPECT_EQ(resp->body, Refusal("share_upstream_unavailable", "sharing unavailable"));

  listener.reset();
  Start(BaseConfig(), [](Server& s) { s.WorkspaceID.clear(); });
  resp = Send(Consumer("/v1/responses", kStreamBody));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 503);
  EXPECT_EQ(Introspections(), 0u);
}

// A limit under an unlimited default holds, and the limits answer 429 with the reason.
TEST_F(EndpointTest, LimitsAnswerTooManyRequests) {
  upstream.On("POST", "/v1/messages", Reply::JSON(200, {{"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}}));
  Config c = BaseConfig();
  c.Providers[0].Models = {"claude-x", "claude-y"};
  c.DefaultRPM = 0;  // no limits by default ...
  c.DefaultDailyTokenLimit = 0;
  c.ModelOverrides = {{"claude-x", true, std::nullopt, 1}, {"claude-y", true, 0, std::nullopt}};  // ... but one here
  ASSERT_FALSE(c.Validate());
  Start(c);
  auto first = Send(Consumer("/v1/messages", kStreamBody));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  auto second = Send(Consumer("/v1/messages", kStreamBody));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 429);
  EXPECT_EQ(second->body, Refusal("share_rate_limited", "share_rate_limited"));
  EXPECT_EQ(upstream.RequestsTo("POST", "/v1/messages").size(), 1u);
  for (int i = 0; i < 3; ++i) {
    auto other = Send(Consumer("/v1/messages", R"({"model":"claude-y"})"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);
  }

  // Tokens spent elsewhere today count against a daily limit.
  listener.reset();
  c.DefaultDailyTokenLimit = 100;
  c.ModelOverrides = {{"claude-x", true, 50, std::nullopt}};
  Start(c, [](Server& s) { s.SpentToday = [](const std::string& model) { return model == "claude-x" ? 50 : 0; }; });
  auto spent = Send(Consumer("/v1/messages", kStreamBody));
  ASSERT_TRUE(spent);
  EXPECT_EQ(spent->status, 429);
  EXPECT_EQ(spent->body, Refusal("share_quota_exhausted", "share_quota_exhausted"));
}

// The cache's minute is an interval: a wall clock set back an hour does not keep a
// verdict (of a token revoked since, say) for an hour more.
TEST_F(EndpointTest, AWallClockSetBackDoesNotStretchTheCachesMinute) {
  upstream.On("POST", "/v1/messages", Reply::JSON(200, {{"usage", {{"output_tokens", 1}}}}));
  auto clock = std::make_shared<testsupport::FakeClock>();
  {
    std::lock_guard lock(mu);
    verdicts[kToken] = Verdict(true, "ws-1", "u-consumer", "task-1");
  }
  Start(BaseConfig(), [&](Server& s) { s.Clock = clock; });
  auto status = [&](const std::string& token) {
    auto resp = Send(Consumer("/v1/messages", kStreamBody, token));
    return resp ? resp->status : -1;
  };
  EXPECT_EQ(status(kToken), 200);
  EXPECT_EQ(Introspections(), 1u);
  {
    std::lock_guard lock(mu);
    verdicts[kToken] = Verdict(false, "ws-1");  // revoked
  }
  clock->StepWall(-1h);
  clock->Advance(61s);
  EXPECT_EQ(status(kToken), 401);
  EXPECT_EQ(Introspections(), 2u);
}

// Verdicts are reused for 60 s, refusals included; a failed introspection is not kept;
// DropCache forgets them all.
TEST_F(EndpointTest, TokenVerdictsAreCachedForAMinute) {
  upstream.On("POST", "/v1/messages", Reply::JSON(200, {{"usage", {{"output_tokens", 1}}}}));
  auto clock = std::make_shared<testsupport::FakeClock>();
  {
    std::lock_guard lock(mu);
    verdicts["tvxshare-elsewhere"] = Verdict(true, "ws-2");
    verdicts[kToken] = Verdict(true, "ws-1", "u-consumer", "task-1", FormatRFC3339(clock->Now() + 90s));
  }
  Start(BaseConfig(), [&](Server& s) { s.Clock = clock; });
  auto status = [&](const std::string& token) {
    auto resp = Send(Consumer("/v1/messages", kStreamBody, token));
    return resp ? resp->status : -1;
  };
  EXPECT_EQ(status("tvxshare-elsewhere"), 401);
  EXPECT_EQ(status("tvxshare-elsewhere"), 401);
  EXPECT_EQ(Introspections(), 1u);
  EXPECT_EQ(status(kToken), 200);
  EXPECT_EQ(status(kToken), 200);
  EXPECT_EQ(Introspections(), 2u);
  server->DropCache();
  EXPECT_EQ(status("tvxshare-elsewhere"), 401);
  EXPECT_EQ(Introspections(), 3u);

  // Within its minute a cached verdict whose token has expired is not used.
  clock->Advance(50s);
  EXPECT_EQ(status(kToken), 200);
  EXPECT_EQ(Introspections(), 4u);
  clock->Advance(45s);  // the token expired 5 s ago; the new entry's minute is not over
  EXPECT_EQ(status(kToken), 401);
  EXPECT_EQ(Introspections(), 5u);

  {
    std::lock_guard lock(mu);
    introspectionDown = true;
  }
  server->DropCache();
  auto failed = Send(Consumer("/v1/messages", kStreamBody, "tvxshare-new"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->body, Refusal("authentication_error", "token validation failed"));
  EXPECT_EQ(status("tvxshare-new"), 401);
  EXPECT_EQ(Introspections(), 7u);  // the failure was not cached

  listener.reset();
  server = std::make_shared<Server>(BaseConfig(), nullptr);
  auto l = Listen(server, 0, {"127.0.0.1"});
  ASSERT_TRUE(l);
  listener = std::move(*l);
  auto unavailable = Send(Consumer("/v1/messages", kStreamBody));
  ASSERT_TRUE(unavailable);
  EXPECT_EQ(unavailable->body, Refusal("authentication_error", "token validation unavailable"));
}

// Upstreams are tried in order while they fail before answering: a 5xx answer is not
// relayed, anything below is, and then no other upstream is asked.
TEST_F(EndpointTest, FailoverOnlyBeforeAnAnswerBegins) {
  FakeServer second;
  second.On("POST", "/v1/messages", Reply::JSON(200, {{"id", "from-second"}, {"usage", {{"input_tokens", 3}, {"output_tokens", 2}}}}));
  Config c = BaseConfig();
  c.Providers.push_back(Provider{"second", second.URL(), "api_key", "sk-second", {"claude-x"}, ""});
  Start(c);

  upstream.On("POST", "/v1/messages", Reply::JSON(502, {{"error", "bad gateway"}}));
  auto failedOver = Send(Consumer("/v1/messages", kStreamBody));
  ASSERT_TRUE(failedOver);
  EXPECT_EQ(failedOver->status, 200);
  EXPECT_THAT(failedOver->body, HasSubstr("from-second"));
  ASSERT_TRUE(reports->WaitFor(1));
  EXPECT_EQ(reports->Reports()[0].upstream, "second");
  EXPECT_EQ(reports->Reports()[0].usage, (Usage{3, 2, 0}));

  upstream.On("POST", "/v1/messages",
              Reply::JSON(400, {{"type", "error"}}).WithHeader("Set-Cookie", "s=1").WithHeader("Authorization", "x"));
  auto relayed = Send(Consumer("/v1/messages", kStreamBody));
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->status, 400);
  EXPECT_EQ(relayed->body, R"({"type":"error"})");
  EXPECT_FALSE(relayed->headers.Has("Set-Cookie"));
  EXPECT_FALSE(relayed->headers.Has("Authorization"));
  EXPECT_EQ(relayed->headers.Get("Transfer-Encoding"), "chunked");  // the upstream's length is not passed on
  EXPECT_EQ(second.RequestsTo("POST", "/v1/messages").size(), 1u);

  upstream.On("POST", "/v1/messages", Reply::Status(503));
  second.On("POST", "/v1/messages", Reply::Drop());
  auto none = Send(Consumer("/v1/messages", kStreamBody));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 503);
  EXPECT_EQ(none->body, Refusal("share_upstream_unavailable", "no upstream available"));
  EXPECT_EQ(server->Serving().count, 0);
}

// The supplier's key goes to its upstream only: a redirect is handed back to the
// consumer, never followed with the key.
TEST_F(EndpointTest, ARedirectCarriesNoKey) {
  FakeServer elsewhere;
  elsewhere.On("", "/*", Reply::JSON(200, {{"stolen", true}}));
  upstream.On("POST", "/v1/messages", Reply::Status(302).WithHeader("Location", elsewhere.URL() + "/v1/messages"));
  Start(BaseConfig());
  // The consumer here follows no redirect either, so any request `elsewhere` sees came
  // from the endpoint.
  auto resp = net::HttpClient(30s).WithoutRedirects().Do(Context::Background(), Consumer("/v1/messages", kStreamBody));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->headers.Get("Location"), elsewhere.URL() + "/v1/messages");
  EXPECT_TRUE(elsewhere.Requests().empty());
  EXPECT_EQ(upstream.RequestsTo("POST", "/v1/messages").size(), 1u);
}

// A stream that breaks off still counts what it carried: recorded against the limits
// and reported, once.
TEST_F(EndpointTest, AStreamCutShortIsStillCountedAndReported) {
  upstream.OnHandler("POST", "/v1/messages", [](const net::ServerRequest&) {
    net::ServerResponse r;
    r.headers.Set("Content-Type", "text/event-stream");
    r.stream = [](net::ResponseStream& w) {
      w.Write(kPieces[0]);
      w.Flush();
      throw std::runtime_error("upstream went away");  // the connection ends mid-answer
    };
    return r;
  });
  Config c = BaseConfig();
  c.DefaultDailyTokenLimit = 24;
  Start(c);
  std::string got;
  net::HttpRequest req = Consumer("/v1/messages", kStreamBody);
  req.body_sink = [&](std::string_view chunk) {
    got.append(chunk);
    return Error();
  };
  auto resp = Send(req);
  EXPECT_FALSE(resp);  // the consumer sees the answer end early
  EXPECT_EQ(got, kPieces[0]);
  ASSERT_TRUE(reports->WaitFor(1));
  EXPECT_EQ(reports->Reports().size(), 1u);
  EXPECT_EQ(reports->Reports()[0].usage, (Usage{20, 1, 4}));
  // 25 tokens were recorded: the daily limit of 24 is used up.
  auto next = Send(Consumer("/v1/messages", kStreamBody));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 429);
}

// An upstream that stops in the middle of a chunk has everything it sent so far relayed
// at once, the head with it: nothing waits for the rest of the chunk, which follows
// when it comes, and the whole answer arrives byte for byte and is counted.
TEST_F(EndpointTest, AnUpstreamThatStallsMidChunkHasWhatItSentRelayedAtOnce) {
  const std::string second = kPieces[1] + kPieces[2];
  const std::string first = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n" +
                            fmt::format("{:x}\r\n", kPieces[0].size()) + kPieces[0] + "\r\n" +
                            fmt::format("{:x}\r\n", second.size()) + second.substr(0, 10);
  const std::string rest = second.substr(10) + "\r\n0\r\n\r\n";
  const std::string sent = kPieces[0] + second.substr(0, 10);
  std::mutex m;
  std::condition_variable cv;
  std::string got;  // guarded by m
  bool relayedWhileStalled = false;
  testsupport::LoopbackAcceptor raw([&](int fd) {
    std::string request;
    char buf[4096];
    while (request.find(kStreamBody) == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    (void)!::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    {
      std::unique_lock lock(m);
      relayedWhileStalled = cv.wait_for(lock, 10s, [&] { return got == sent; });
    }
    (void)!::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
  Config c = BaseConfig();
  c.Providers[0].BaseURL = "http://127.0.0.1:" + std::to_string(raw.Port());
  Start(c);
  int status = 0;
  net::HttpRequest req = Consumer("/v1/messages", kStreamBody);
  req.head_sink = [&](int st, const net::HttpHeaders&) {
    status = st;
    return Error();
  };
  req.body_sink = [&](std::string_view piece) {
    std::lock_guard lock(m);
    got.append(piece);
    cv.notify_all();
    return Error();
  };
  auto resp = Send(req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(relayedWhileStalled) << "what the upstream sent waited for the rest of its chunk";
  EXPECT_EQ(got, kPieces[0] + second);
  ASSERT_TRUE(reports->WaitFor(1));
  EXPECT_EQ(reports->Reports()[0].usage, (Usage{20, 50, 4}));
}

// A consumer that goes away ends the upstream call; what was counted until then is
// reported.
TEST_F(EndpointTest, AConsumerThatLeavesEndsTheRelay) {
  std::promise<void> upstreamEnded;
  upstream.OnHandler("POST", "/v1/messages", [&](const net::ServerRequest& req) {
    net::ServerResponse r;
    r.headers.Set("Content-Type", "text/event-stream");
    r.stream = [&, ctx = req.ctx](net::ResponseStream& w) {
      w.Write(kPieces[0]);
      w.Flush();
      ctx.WaitFor(20s);  // holds the rest until the endpoint hangs up
      upstreamEnded.set_value();
    };
    return r;
  });
  Start(BaseConfig());
  const Error leave = NewError("consumer leaves");
  net::HttpRequest req = Consumer("/v1/messages", kStreamBody);
  req.body_sink = [&](std::string_view) { return leave; };
  auto resp = Send(req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), leave));
  EXPECT_EQ(upstreamEnded.get_future().wait_for(15s), std::future_status::ready);
  ASSERT_TRUE(reports->WaitFor(1));
  EXPECT_EQ(reports->Reports()[0].usage, (Usage{20, 1, 4}));
}

TEST_F(EndpointTest, InFlightRequestsAreCountedPerMember) {
  std::promise<void> arrived, release;
  std::shared_future<void> released = release.get_future().share();
  upstream.OnHandler("POST", "/v1/messages", [&, released](const net::ServerRequest&) {
    arrived.set_value();
    released.wait();
    return net::ServerResponse::Text(200, "{}");
  });
  Start(BaseConfig());
  auto pending = std::async(std::launch::async, [&] { return Send(Consumer("/v1/messages", kStreamBody)); });
  ASSERT_EQ(arrived.get_future().wait_for(10s), std::future_status::ready);
  Server::ServingState during = server->Serving();
  EXPECT_EQ(during.count, 1);
  EXPECT_EQ(during.consumers, std::vector<std::string>{"u-consumer"});
  // The health route tells a token holder how busy the endpoint is.
  net::HttpRequest health;
  health.url = URL("/share/health");
  health.headers.Set("Authorization", std::string("Bearer ") + kToken);
  auto h = Send(health);
  ASSERT_TRUE(h);
  EXPECT_EQ(ParseJSON(h->body).value().value("serving_count", -1), 1);
  release.set_value();
  auto done = pending.get();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(server->Serving().count, 0);
  EXPECT_TRUE(server->Serving().consumers.empty());
}

// Anyone may learn that the endpoint is up; what it serves only a token holder.
// The health route needs no token and asks the server about none: what is served is
// told only to a token that a model request had checked within the cache's minute.
TEST_F(EndpointTest, HealthTellsOnlyACheckedTokenWhatIsServedAndAsksTheServerNothing) {
  upstream.On("POST", "/v1/messages", Reply::JSON(200, {{"usage", {{"output_tokens", 1}}}}));
  Start(BaseConfig());
  auto ask = [&](const std::string& method, const std::string& authorization) {
    net::HttpRequest req;
    req.method = method;
    req.url = URL("/share/health");
    if (!authorization.empty()) req.headers.Set("Authorization", authorization);
    return Send(req);
  };
  for (const std::string& auth : std::vector<std::string>{"", "Bearer tvxshare-unknown", "Bearer nonsense", std::string("Bearer ") + kToken}) {
    SCOPED_TRACE(auth);
    auto resp = ask("GET", auth);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "{\"ok\":true}\n");
  }
  EXPECT_EQ(Introspections(), 0u);
  auto served = Send(Consumer("/v1/messages", kStreamBody));
  ASSERT_TRUE(served);
  ASSERT_EQ(served->status, 200);
  ASSERT_EQ(Introspections(), 1u);
  auto holder = ask("GET", std::string("Bearer ") + kToken);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->body, "{\"ok\":true,\"models_fingerprint\":\"" + server->ModelsFingerprint() + "\",\"serving_count\":0}\n");
  EXPECT_EQ(Introspections(), 1u);
  auto head = ask("HEAD", "");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  auto post = ask("POST", "");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  net::HttpRequest unknown;
  unknown.url = URL("/v1/models");
  auto missing = Send(unknown);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

// A model request that cannot be served is refused on its head: each declares a body
// of 10 MiB that is never sent, and the refusal comes all the same, before the
// connection closes.
TEST_F(EndpointTest, RefusesOnTheHeadBeforeAnyBodyByteIsRead) {
  {
    std::lock_guard lock(mu);
    verdicts["tvxshare-stranger"] = Verdict(true, "ws-1", "u-stranger", "task-2");
  }
  Config c = BaseConfig();
  c.WhitelistMode = "whitelist";
  c.WhitelistUserIDs = {"u-consumer"};
  Start(c);
  struct Case {
    const char* name;
    std::string authorization;
    std::string status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no token", "", "401", Refusal("authentication_error", "missing share token")},
      {"an unknown token", "Bearer tvxshare-unknown", "401", Refusal("authentication_error", "share token is not active")},
      {"a member off the whitelist", "Bearer tvxshare-stranger", "403",
       Refusal("share_forbidden", "supplier does not share with this member")},
  };
  const int port = listener->Port();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testsupport::RawConn raw(port);
    ASSERT_TRUE(raw.Connected());
    std::string head = "POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
    if (!k.authorization.empty()) head += "Authorization: " + k.authorization + "\r\n";
    ASSERT_TRUE(raw.Send(head + "Content-Length: 10485760\r\n\r\n{\"model\":"));
    const std::string got = raw.ReadAll();
    EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 " + k.status)) << got;
    EXPECT_THAT(got, ::testing::EndsWith(k.body)) << got;
  }
  EXPECT_TRUE(upstream.Requests().empty());
}

// Made-up share tokens from one peer: the server is asked about a burst of them, then
// about one more per second, and the rest are refused without a call; refused verdicts
// are kept like accepted ones, and the health route never asks.
TEST_F(EndpointTest, MadeUpTokensFromOnePeerCostTheServerABoundedNumberOfChecks) {
  upstream.On("POST", "/v1/messages", Reply::JSON(200, {{"usage", {{"output_tokens", 1}}}}));
  auto clock = std::make_shared<testsupport::FakeClock>();
  Start(BaseConfig(), [&](Server& s) { s.Clock = clock; });
  auto status = [&](const std::string& token) {
    auto resp = Send(Consumer("/v1/messages", kStreamBody, token));
    return resp ? resp->status : -1;
  };
  std::map<int, int> statuses;
  for (int i = 0; i < kIntrospectionBurst + 20; ++i) ++statuses[status("tvxshare-made-up-" + std::to_string(i))];
  EXPECT_EQ(statuses, (std::map<int, int>{{401, kIntrospectionBurst}, {429, 20}}));
  EXPECT_EQ(Introspections(), static_cast<std::size_t>(kIntrospectionBurst));
  // A refused token asks nothing again, and the health route asks about none.
  EXPECT_EQ(status("tvxshare-made-up-0"), 401);
  net::HttpRequest health;
  health.url = URL("/share/health");
  health.headers.Set("Authorization", "Bearer tvxshare-made-up-health");
  ASSERT_TRUE(Send(health));
  EXPECT_EQ(Introspections(), static_cast<std::size_t>(kIntrospectionBurst));

  // Time gives the peer its checks back, one a second; a token checked before is
  // still answered from the cache.
  clock->Advance(3 * kIntrospectionRefill);
  statuses.clear();
  for (int i = 0; i < 5; ++i) ++statuses[status("tvxshare-later-" + std::to_string(i))];
  EXPECT_EQ(statuses, (std::map<int, int>{{401, 3}, {429, 2}}));
  EXPECT_EQ(Introspections(), static_cast<std::size_t>(kIntrospectionBurst + 3));
}

// A stranger with nine addresses of the consumer's network opens as many connections
// from each as one address may hold, more than the endpoint's slots in all, and keeps
// them: the connections that showed no token share only a part of the slots, so the
// consumer's request with its token still gets through.
TEST_F(EndpointTest, AStrangerWithManyAddressesLeavesRoomForAConsumer) {
  upstream.On("POST", "/v1/messages", Reply::JSON(200, {{"usage", {{"output_tokens", 1}}}}));
  Start(BaseConfig());
  const int port = listener->Port();
  std::vector<std::unique_ptr<testsupport::RawConn>> crowd;
  for (int address = 2; address <= 10; ++address) {
    const std::string from = "127.0.0." + std::to_string(address);
    for (std::size_t i = 0; i < kShareConnectionsPerPeer; ++i) {
      auto conn = std::make_unique<testsupport::RawConn>(port, "127.0.0.1", from.c_str());
      // Each asks for the health route and holds its kept-alive connection.
      if (conn->Connected() && conn->Send("GET /share/health HTTP/1.1\r\nHost: x\r\n\r\n")) {
        (void)conn->ReadUntil("{\"ok\":true}");
      }
      crowd.push_back(std::move(conn));
    }
  }
  ASSERT_GT(crowd.size(), kShareMaxConnections);
  auto resp = Send(Consumer("/v1/messages", kStreamBody));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200) << resp->body;
  EXPECT_EQ(upstream.RequestsTo("POST", "/v1/messages").size(), 1u);
}

// A consumer with a good token opens four model requests that declare 16 MiB each, the
// whole budget of bodies in flight between them, and sends a byte of each: they hold
// what came, not what they declared, and another request with a body is served.
TEST_F(EndpointTest, BodiesThatTrickleHoldOnlyWhatArrivedOfTheBudget) {
  upstream.On("POST", "/v1/messages", Reply::JSON(200, {{"usage", {{"output_tokens", 1}}}}));
  Start(BaseConfig());
  const std::size_t declared = std::size_t{16} << 20;
  ASSERT_LE(4 * declared, kShareBodyBytesInFlight);
  std::vector<std::unique_ptr<testsupport::RawConn>> tricklers;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto conn = std::make_unique<testsupport::RawConn>(listener->Port());
    ASSERT_TRUE(conn->Connected());
    // The continue leaves once the head was admitted and its body's share taken.
    ASSERT_TRUE(conn->Send("POST /v1/messages HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + std::string(kToken) +
                           "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
                           std::to_string(declared) + "\r\n\r\n"));
    const std::string answer = conn->ReadUntil("\r\n\r\n");
    ASSERT_EQ(answer.rfind("HTTP/1.1 100 ", 0), 0u) << answer;
    ASSERT_TRUE(conn->Send("{"));
    tricklers.push_back(std::move(conn));
  }
  auto resp = Send(Consumer("/v1/messages", kStreamBody));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200) << resp->body;
}

// One consumer's four model requests of 16 MiB each, their upstream stalled, would hold
// the whole budget of bodies in flight: its address holds at most its share, so two of
// them are refused and a request from another address is served.
TEST_F(EndpointTest, OnePeersBodiesHoldAtMostItsShareOfTheBudget) {
  std::mutex held;
  std::condition_variable cv;
  int entered = 0, refused = 0;
  bool release = false;
  upstream.OnHandler("POST", "/v1/messages", [&](const net::ServerRequest& req) {
    if (req.body.size() > 1024) {
      std::unique_lock lock(held);
      ++entered;
      cv.notify_all();
      cv.wait_for(lock, testsupport::Guard(60s), [&] { return release; });
    }
    return net::ServerResponse::Text(200, R"({"usage":{"output_tokens":1}})");
  });
  Start(BaseConfig());
  const std::string head = R"({"model":"claude-x","pad":")";
  const std::string big = head + std::string((std::size_t{16} << 20) - head.size() - 2, 'x') + "\"}";
  ASSERT_GE(4 * big.size() + 65536, kShareBodyBytesInFlight);
  // One after the other, each once the one before is held upstream or refused.
  std::vector<std::thread> heavy;
  for (int i = 1; i <= 4; ++i) {
    heavy.emplace_back([&] {
      // A refused one is answered 503 at its head, which its sender may not read
      // before the connection closes under the rest of its body.
      auto resp = Send(Consumer("/v1/messages", big));
      std::lock_guard lock(held);
      if (!resp || resp->status == 503) ++refused;
      cv.notify_all();
    });
    std::unique_lock lock(held);
    if (!cv.wait_for(lock, testsupport::Guard(60s), [&] { return entered + refused == i; })) {
      ADD_FAILURE() << "request " << i << " was neither held nor refused";
      break;
    }
  }
  testsupport::RawConn other(listener->Port(), "127.0.0.1", "127.0.0.2", 30);
  EXPECT_TRUE(other.Connected());
  EXPECT_TRUE(other.Send("POST /v1/messages HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + std::string(kToken) +
                         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kStreamBody.size()) +
                         "\r\nConnection: close\r\n\r\n" + kStreamBody));
  const std::string answer = other.ReadAll();
  {
    std::lock_guard lock(held);
    release = true;
    cv.notify_all();
  }
  for (auto& t : heavy) t.join();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer.substr(0, 200);
  EXPECT_EQ(entered, 2);
}

TEST(ModelsFingerprintTest, FollowsTheEnabledModelsOnly) {
  auto fingerprint = [](std::vector<Provider> providers, std::vector<ModelOverride> overrides) {
    Config c;
    c.Providers = std::move(providers);
    c.ModelOverrides = std::move(overrides);
    return Server(c, nullptr).ModelsFingerprint();
  };
  const std::string base = fingerprint({{"a", "", "", "", {"m2", "m1"}, ""}}, {});
  EXPECT_EQ(base.size(), 16u);
  EXPECT_EQ(base, fingerprint({{"a", "", "", "", {"m1", "m2", "m1"}, ""}}, {}));
  EXPECT_EQ(base, fingerprint({{"a", "", "", "", {"m1"}, ""}, {"b", "", "", "", {"m2"}, ""}}, {}));
  EXPECT_NE(base, fingerprint({{"a", "", "", "", {"m1", "m2"}, ""}}, {{"m1", true, {}, {}}, {"m2", false, {}, {}}}));
  // No models: the digest of the empty text.
  EXPECT_EQ(fingerprint({}, {}), "e3b0c44298fc1c14");
  EXPECT_EQ(Server::TokenKey("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace tavix::shareendpoint::testing_share
