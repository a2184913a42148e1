// The share router: who gets in, what reaches which supplier, what a failing supplier
// costs it, and what is metered.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/strings.h"
#include "router_fixture.h"
#include "support/other_user.h"
#include "support/raw_conn.h"
#include "support/ports.h"

namespace tavix::sharerouter::testing_router {
namespace {

const std::string kRefusedCredential = "{\"error\":\"invalid router credential\"}\n";

TEST_F(RouterTest, RefusesEveryRequestWithoutItsSessionsCredential) {
  FakeServer a;
  a.On("POST", "/v1/messages", Reply::JSON(200, {{"ok", true}}));
  const std::string cred = Open({EntryFor("ua", a)});
  const std::string closed = Open({EntryFor("ua", a)}, "t2");
  router.RemoveSource(closed);
  router.RemoveSource("tavix-share-never-opened");  // ignored

  struct Case {
    const char* name;
    std::string header;  // "" sends none
  };
  // Each case breaks one part of the header: the scheme, the blank after it, or the credential.
  // The prefix case is one character short, so a comparison over the shorter length would let it
  // in.
  const std::vector<Case> refused = {
      {"no header", ""},
      {"basic scheme", "Basic " + cred},
      {"no blank", "Bearer" + cred},
      {"only blanks after the scheme", "Bearer    "},
      {"another credential", "Bearer tavix-share-" + std::string(64, '0')},
      {"a closed session's credential", "Bearer " + closed},
      {"a prefix of the credential", "Bearer " + cred.substr(0, cred.size() - 1)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // Send gets an empty credential and so sets no header itself; the one under test is written
    // here exactly as given.
    auto resp = Send("", kBody, "/v1/messages", [&](net::HttpRequest& r) {
      if (!c.header.empty()) r.headers.Set("Authorization", c.header);
    });
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 401);
    EXPECT_EQ(resp->headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(resp->body, kRefusedCredential);
  }
  // The refusal comes before any other work: no supplier was contacted and no token was issued for
  // any of the seven requests.
  EXPECT_EQ(Served(a), 0u);
  EXPECT_TRUE(issuer.Calls().empty());

  // The scheme in any case, blanks around the credential.
  auto ok = Send("", kBody, "/v1/messages", [&](net::HttpRequest& r) { r.headers.Set("Authorization", "bEaReR   " + cred + "  "); });
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(Served(a), 1u);
}

TEST_F(RouterTest, CredentialsAreLongRandomAndSessionsNeedCompleteEntries) {
  FakeServer a;
  // Both sessions are for the same task and entries, so the credentials can differ only by their
  // random part.
  const std::string one = Open({EntryFor("ua", a)}), two = Open({EntryFor("ua", a)});
  for (const std::string& c : {one, two}) {
    // 12 characters of "tavix-share-" and 64 hex digits make 76. The search below starts at index
    // 12 to skip the prefix, whose letters and dashes are not all hex digits.
    ASSERT_EQ(c.size(), 76u);
    EXPECT_TRUE(HasPrefix(c, "tavix-share-"));
    EXPECT_EQ(c.find_first_not_of("0123456789abcdef", 12), std::string::npos) << c;
  }
  EXPECT_NE(one, two);

  struct Case {
    const char* name;
    std::string workspace, task;
    std::vector<Entry> entries;
    std::string want;
  };
  // A missing workspace, task or list gives one error and an incomplete entry another. One
  // incomplete entry spoils the whole list: the last case has a complete first entry, and the
  // second one's MatchAny does not excuse its empty model.
  const std::vector<Case> cases = {
      {"no entries", "ws-1", "t1", {}, "missing share source"},
      {"no workspace", "", "t1", {EntryFor("ua", a)}, "missing share source"},
      {"no task", "ws-1", "", {EntryFor("ua", a)}, "missing share source"},
      {"no address", "ws-1", "t1", {Entry{"ua", "m1", "", "", false}}, "incomplete share entry"},
      {"no supplier", "ws-1", "t1", {Entry{"", "m1", "", a.URL(), false}}, "incomplete share entry"},
      {"no model", "ws-1", "t1", {EntryFor("ua", a), Entry{"ub", "", "", a.URL(), true}}, "incomplete share entry"},
  };
  for (const Case& c : cases) {
    auto r = router.SetSource(c.workspace, c.task, c.entries);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  // A mapped model is optional.
  EXPECT_TRUE(router.SetSource("ws-1", "t1", {Entry{"ua", "m1", "", a.URL(), false}}));
}

TEST_F(RouterTest, ChecksTheBodyBeforeAnySupplierIsAsked) {
  FakeServer a;
  a.On("POST", "/v1/messages", Reply::JSON(200, {{"ok", true}}));
  const std::string cred = Open({EntryFor("ua", a)});

  // Exactly the limit passes; one byte more is refused by the router itself.
  std::string atLimit = R"({"model":"m1","pad":")";
  // The opening text is 21 bytes and the closing quote and brace are 2, so the padding is kMaxBody
  // - 23 and the total comes to exactly kMaxBody.
  atLimit += std::string(kMaxBody - atLimit.size() - 2, 'x') + "\"}";
  ASSERT_EQ(atLimit.size(), kMaxBody);
  std::string overLimit = atLimit;
  // The extra byte goes in before the closing quote and brace, so the body is still valid JSON and
  // its size is the only reason to refuse it.
  overLimit.insert(overLimit.size() - 2, "x");

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;  // the router's own error, "" for a forwarded request
  };
  // A top-level model that is missing, empty or not a string is the client's error, 400. A proper
  // model that no entry offers is a 502, since the request itself was sound.
  const std::vector<Case> cases = {
      {"at the limit", atLimit, 200, ""},
      {"one byte over", overLimit, 400, "invalid request"},
      {"empty model", R"({"model":""})", 400, "invalid model"},
      {"no model", R"({"messages":[]})", 400, "invalid model"},
      {"model not a string", R"({"model":7})", 400, "invalid model"},
      {"an array", R"([{"model":"m1"}])", 400, "invalid model"},
      {"no JSON", "model=m1", 400, "invalid model"},
      {"another model only", R"({"model":"m2"})", 502, "no reachable supplier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case is served, so later ones compare with the count before them rather than with
    // zero.
    const std::size_t before = Served(a);
    auto resp = Send(cred, c.body);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(resp->body, "{\"error\":\"" + c.error + "\"}\n");
      EXPECT_EQ(Served(a), before);
    }
  }
  // Only the forwarded request needed a token.
  EXPECT_EQ(issuer.Calls().size(), 1u);
}

TEST_F(RouterTest, ForwardsWithTheModelRewrittenAndOnlyTheHeadersSuppliersUse) {
  FakeServer a;
  a.On("POST", "/v1/messages", Reply::JSON(200, {{"id", "msg"}}).WithHeader("Request-Id", "req-9").WithHeader("Set-Cookie", "x=1").WithHeader("X-Secret", "s"));
  a.On("POST", "/v1/messages/count_tokens", Reply::JSON(200, {{"input_tokens", 3}}));
  // MatchAny lets the client's "claude-x" in although the entry is for "configured". As a mapped
  // model is set, that one goes upstream and "configured" does not appear.
  Entry any = EntryFor("ua", a, "configured", "mapped-upstream");
  any.MatchAny = true;
  const std::string cred = Open({any});

  // Odd spacing, the number 1.50 and an inner "model" would not all survive parsing and writing
  // the body again, so they show that the router edits the text in place.
  const std::string body = "{ \"stream\" : true,\n  \"model\": \"claude-x\", \"n\": 1.50, \"meta\": {\"model\": \"inner\"} }";
  auto resp = Send(cred, body, "/v1/messages?beta=true", [](net::HttpRequest& r) {
    r.headers.Set("Anthropic-Version", "2023-06-01");
    r.headers.Set("Anthropic-Beta", "tools-1");
    r.headers.Set("Accept", "text/event-stream");
    r.headers.Set("X-Api-Key", "client-key");
    r.headers.Set("Cookie", "c=1");
  });
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, R"({"id":"msg"})");
  EXPECT_EQ(resp->headers.Get("Request-Id"), "req-9");
  EXPECT_EQ(resp->headers.Get("Content-Type"), "application/json");
  // Response headers pass by a list of known names: Request-Id and Content-Type came through
  // above, and these two are dropped.
  EXPECT_FALSE(resp->headers.Has("Set-Cookie"));
  EXPECT_FALSE(resp->headers.Has("X-Secret"));

  const auto got = a.RequestsTo("POST", "/v1/messages");
  ASSERT_EQ(got.size(), 1u);
  // Every byte but the top-level model's value as the client wrote it.
  EXPECT_EQ(got[0].body,
            "{ \"stream\" : true,\n  \"model\": \"mapped-upstream\", \"n\": 1.50, \"meta\": {\"model\": \"inner\"} }");
  // The client's "beta=true" is not passed on.
  EXPECT_EQ(got[0].raw_query, "");
  // The client's router credential is replaced by the supplier's token. The recording issuer names
  // it after the supplier and the number of calls so far, hence "ua-1".
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer tvxshare-ua-1");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("Anthropic-Version"), "2023-06-01");
  EXPECT_EQ(got[0].Header("Anthropic-Beta"), "tools-1");
  EXPECT_EQ(got[0].Header("Accept"), "text/event-stream");
  EXPECT_FALSE(got[0].headers.Has("X-Api-Key"));
  EXPECT_FALSE(got[0].headers.Has("Cookie"));

  // Token counting asks for JSON whatever the client accepts, and is not metered.
  auto count = Send(cred, R"({"model":"anything"})", "/v1/messages/count_tokens",
                    [](net::HttpRequest& r) { r.headers.Set("Accept", "text/event-stream"); });
  ASSERT_TRUE(count);
  EXPECT_EQ(count->body, R"({"input_tokens":3})");
  const auto counted = a.RequestsTo("POST", "/v1/messages/count_tokens");
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0].Header("Accept"), "application/json");
  EXPECT_EQ(counted[0].body, R"({"model":"mapped-upstream"})");
  // This covers the first request too: its answer, {"id":"msg"}, carries no usage, so it gives no
  // report either.
  EXPECT_TRUE(usage.Reports().empty());

  // Without a mapped model the entry's own model goes upstream.
  FakeServer b;
  b.On("POST", "/v1/responses", Reply::JSON(200, {{"ok", true}}));
  Entry plain = EntryFor("ub", b, "configured");
  plain.MatchAny = true;
  ASSERT_TRUE(Send(Open({plain}, "t2"), R"({"model":"whatever"})", "/v1/responses"));
  ASSERT_EQ(b.RequestsTo("POST", "/v1/responses").size(), 1u);
  EXPECT_EQ(b.RequestsTo("POST", "/v1/responses")[0].body, R"({"model":"configured"})");
}

// The new model contains characters that the JSON writer escapes, so each case checks both the
// place of the replacement and the encoding of the new value.
TEST(RewriteModel, ReplacesOnlyTopLevelModelsAndKeepsEveryOtherByte) {
  struct Case {
    std::string in, want;
  };
  // In turn: a plain body; an inner object and a string that merely contain "model"; a key that
  // spells it with an escape; the key twice; and an object as its value. Both duplicates are
  // replaced, so a supplier reads the mapped model whether its parser keeps the first or the last.
  const std::vector<Case> cases = {
      {R"({"model":"a"})", R"({"model":"m<&>"})"},
      {R"(  {"x":[1,{"model":"no"}],"model" :  "a" , "y":"}\"model\""}  )",
       R"(  {"x":[1,{"model":"no"}],"model" :  "m<&>" , "y":"}\"model\""}  )"},
      {R"({"mod\u0065l":"a","z":1e400})", R"({"mod\u0065l":"m<&>","z":1e400})"},
      {R"({"model":"a","model":"b"})", R"({"model":"m<&>","model":"m<&>"})"},
      {R"({"model":{"nested":"value"},"k":null})", R"({"model":"m<&>","k":null})"},
  };
  for (const Case& c : cases) {
    auto got = RewriteModel(c.in, "m<&>");
    if (!got) {
      // Some JSON readers refuse numbers past the double range; then the body is not
      // forwarded at all, which is sound too.
      EXPECT_NE(c.in.find("1e400"), std::string::npos) << c.in << ": " << got.error().Message();
      continue;
    }
    // The model is a JSON string as the platform's encoder writes it.
    std::string want = c.want;
    // Turns the readable "m<&>" of the table into its escaped form. The replacement no longer
    // contains the searched text, so resuming one character further on finds just the next
    // occurrence, as in the case with two models.
    for (std::size_t p = want.find("m<&>"); p != std::string::npos; p = want.find("m<&>", p + 1)) {
      want.replace(p, 4, R"(m\u003c\u0026\u003e)");
    }
    EXPECT_EQ(*got, want) << c.in;
  }
  // Only a complete JSON object can be rewritten. An array and a body cut off after its key both
  // give an error, not the input unchanged.
  EXPECT_FALSE(RewriteModel("[1]", "m"));
  EXPECT_FALSE(RewriteModel("{\"a\":", "m"));
}

TEST_F(RouterTest, SkipsSuppliersOfAnotherModelWithoutAskingForTokens) {
  FakeServer a, b;
  // The client's body asks for "m1" and neither entry has MatchAny, so both are passed over by
  // their model alone.
  const std::string cred = Open({EntryFor("ua", a, "m2"), EntryFor("ub", b, "m3")});
  auto resp = Send(cred, kBody);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 502);
  EXPECT_EQ(resp->body, "{\"error\":\"no reachable supplier\"}\n");
  EXPECT_TRUE(issuer.Calls().empty());
  EXPECT_TRUE(a.Requests().empty());
  EXPECT_TRUE(b.Requests().empty());
}

// What a failing first supplier costs it: the client always gets the second one's
// answer, and the reaction decides when the first is used again, for this task only.
TEST_F(RouterTest, FailoverMovesOnAndCoolsDownOrRemovesBySupplierStatus) {
  struct Case {
    int status;
    Duration skippedFor;  // zero: used again at once; -1s: never again in this session
    bool freshToken;      // a new token is issued when it is used again
  };
  // 401 means the token was rejected, so a short pause and a new token may help. 403 shuts the
  // supplier out of this session. 429, 502 and 503 pause it for 30 s, while 500 and 504 only send
  // the current request on to the next supplier.
  const std::vector<Case> cases = {
      {401, 5s, true}, {403, -1s, false}, {429, 30s, false}, {502, 30s, false},
      {503, 30s, false}, {500, 0s, false}, {504, 0s, false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Each status gets tasks of its own, because cooldowns and tokens are kept per task and the
    // router, clock and issuer live on through all rounds.
    const std::string task = "task-" + std::to_string(++round);
    FakeServer a, b;
    // Only the very first request fails. The other task's request already takes the good answer,
    // so the last reply has to serve all the later ones as well.
    a.OnSequence("POST", "/v1/messages",
                 {Reply::JSON(c.status, {{"type", "error"}}), Reply::JSON(200, {{"from", "a"}})});
    b.On("POST", "/v1/messages", Reply::JSON(200, {{"from", "b"}}));
    const std::string cred = Open({EntryFor("ua", a), EntryFor("ub", b)}, task);
    const std::string other = Open({EntryFor("ua", a), EntryFor("ub", b)}, task + "-other");

    auto first = Send(cred, kBody);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, R"({"from":"b"})") << "the failing supplier's answer never reaches the client";
    // The issuer is shared by all rounds and both tasks, so its calls are filtered by workspace,
    // task and supplier.
    const std::size_t issuedForA = [&] {
      std::size_t n = 0;
      for (const auto& call : issuer.Calls()) n += call == "ws-1/" + task + "/ua";
      return n;
    }();
    EXPECT_EQ(issuedForA, 1u);

    // Another task still goes to the first supplier at once.
    auto theirs = Send(other, kBody);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->body, R"({"from":"a"})");

    auto second = Send(cred, kBody);
    ASSERT_TRUE(second);
    // For 500 and 504 the first supplier is back with the very next request, and there is no
    // cooldown left to test.
    if (c.skippedFor == 0s) {
      EXPECT_EQ(second->body, R"({"from":"a"})");
      continue;
    }
    EXPECT_EQ(second->body, R"({"from":"b"})");
    if (c.skippedFor > 0s) {
      // The end of the pause is exact. For 401 the clock moves 4 s and the second supplier still
      // answers; one more second makes 5 s and the first is asked again.
      clock->Advance(c.skippedFor - 1s);
      EXPECT_EQ(Send(cred, kBody)->body, R"({"from":"b"})") << "still cooling down";
      clock->Advance(1s);
      EXPECT_EQ(Send(cred, kBody)->body, R"({"from":"a"})") << "cooled down";
    } else {
      // Neither dropping the tokens nor an hour's wait brings it back, so the removal hangs on the
      // session and not on a timer or a cached token.
      router.InvalidateTokens();
      clock->Advance(1h);
      EXPECT_EQ(Send(cred, kBody)->body, R"({"from":"b"})") << "removed for the task's whole session";
    }
    std::size_t issuedNow = 0;
    for (const auto& call : issuer.Calls()) issuedNow += call == "ws-1/" + task + "/ua";
    // A 401 needs a second token, as the rejected one was dropped. After 429, 502 or 503 the
    // cached token is used again, and after 403 the supplier is not asked any more.
    EXPECT_EQ(issuedNow, c.freshToken ? 2u : 1u);
  }
}

TEST_F(RouterTest, RelaysClientErrorsWithoutTryingTheNextSupplier) {
  FakeServer a, b;
  a.On("POST", "/v1/messages", Reply::JSON(400, {{"type", "error"}, {"error", {{"message", "bad"}}}}));
  b.On("POST", "/v1/messages", Reply::JSON(200, {{"from", "b"}}));
  auto resp = Send(Open({EntryFor("ua", a), EntryFor("ub", b)}), kBody);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 400);
  // The supplier's own body reaches the client, not a router error. The keys stand in sorted order
  // because Json objects keep them that way.
  EXPECT_EQ(resp->body, R"({"error":{"message":"bad"},"type":"error"})");
  EXPECT_EQ(Served(b), 0u);
}

TEST_F(RouterTest, AnUnreachableOrUntokenedSupplierIsCooledDownAndAllFailingIsSaid) {
  FakeServer b;
  b.On("POST", "/v1/messages", Reply::JSON(200, {{"from", "b"}}));
  // Nothing listens on this port, so connecting fails at once and stands for a supplier that is
  // switched off.
  const std::string dead = "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort());
  FakeServer c;  // its token is refused by the router
  c.On("POST", "/v1/messages", Reply::JSON(200, {{"from", "c"}}));
  // Router tokens must start with "tvxshare-". The issuer call itself succeeds here; it is the
  // router that turns its result down.
  issuer.Answer("uc", std::string("not-a-share-token"));
  // The two failing suppliers stand before the good one, so the first request has to get past both
  // within a single call.
  const std::string cred = Open({Entry{"ua", "m1", "", dead, false}, EntryFor("uc", c), EntryFor("ub", b)});

  EXPECT_EQ(Send(cred, kBody)->body, R"({"from":"b"})");
  EXPECT_EQ(Served(c), 0u);
  // Both stay out for 30 s: only b is asked meanwhile, and an invalid token was never
  // cached (the issuer is asked again once the cooldown is over).
  clock->Advance(29s);
  EXPECT_EQ(Send(cred, kBody)->body, R"({"from":"b"})");
  // The dead supplier is among the three: its token is fetched before the connection is tried. The
  // second request added no call, because b's token was cached and the others were skipped.
  EXPECT_EQ(issuer.Calls().size(), 3u) << "a, c and b once each";
  clock->Advance(1s);
  issuer.Answer("uc", std::string("tvxshare-good"));
  // The cooldown of the dead supplier has ended too. It comes first in the list and fails again,
  // and then c answers ahead of b.
  EXPECT_EQ(Send(cred, kBody)->body, R"({"from":"c"})");
  EXPECT_EQ(c.RequestsTo("POST", "/v1/messages")[0].Header("Authorization"), "Bearer tvxshare-good");

  // Every supplier failing is the router's own 502.
  FakeServer down;
  down.On("POST", "/v1/messages", Reply::Status(503));
  auto resp = Send(Open({EntryFor("ud", down)}, "t-down"), kBody);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 502);
  EXPECT_EQ(resp->body, "{\"error\":\"every supplier failed\"}\n");
  // Without an issuer nothing is forwarded at all.
  Router bare(nullptr);
  // A second router beside the fixture's one, with a server of its own, since the fixture's router
  // always has an issuer.
  bare.Clock = clock;
  net::HttpServer bareHTTP{Options()};
  bare.Mount(bareHTTP);
  ASSERT_TRUE(bareHTTP.Start());
  // Opening a session works without an issuer; the lack shows only when a request is to be
  // forwarded.
  auto cred2 = bare.SetSource("ws-1", "t1", {EntryFor("ub", b)});
  net::HttpRequest req;
  req.method = "POST";
  req.url = bareHTTP.BaseURL() + "/v1/messages";
  req.headers.Set("Authorization", "Bearer " + *cred2);
  req.body = kBody;
  auto noIssuer = net::HttpClient(10s).Do(Context::Background(), req);
  ASSERT_TRUE(noIssuer);
  // The supplier b is up and answered earlier in this test, so the missing issuer alone causes
  // this error.
  EXPECT_EQ(noIssuer->body, "{\"error\":\"every supplier failed\"}\n");
}

TEST_F(RouterTest, CachesATokenPerTaskAndSupplierUntilInvalidatedOrClosed) {
  FakeServer a;
  a.On("POST", "/v1/messages", Reply::JSON(200, {{"ok", true}}));
  const std::string cred = Open({EntryFor("ua", a)});
  ASSERT_TRUE(Send(cred, kBody));
  ASSERT_TRUE(Send(cred, kBody));
  // Two requests, one call: the second one used the cached token.
  EXPECT_EQ(issuer.Calls(), std::vector<std::string>{"ws-1/t1/ua"});
  router.InvalidateTokens();
  ASSERT_TRUE(Send(cred, kBody));
  EXPECT_EQ(issuer.Calls().size(), 2u);
  const auto sent = a.RequestsTo("POST", "/v1/messages");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].Header("Authorization"), sent[0].Header("Authorization"));
  // The recording issuer numbers its tokens by call, so a token issued anew is always a different
  // text: "tvxshare-ua-1" for the first two requests and "tvxshare-ua-2" for the third.
  EXPECT_NE(sent[2].Header("Authorization"), sent[0].Header("Authorization"));
  // A session closed and opened again for the same task starts without the token.
  router.RemoveSource(cred);
  // The task is "t1" once more, so a cache that outlived its session would hand out the old token
  // and the count would stay at 2.
  ASSERT_TRUE(Send(Open({EntryFor("ua", a)}), kBody));
  EXPECT_EQ(issuer.Calls().size(), 3u);
}

TEST_F(RouterTest, AFailedProbeKeepsASupplierOutForThirtySeconds) {
  FakeServer a, b;
  a.On("POST", "/v1/messages", Reply::JSON(200, {{"from", "a"}}));
  b.On("POST", "/v1/messages", Reply::JSON(200, {{"from", "b"}}));
  const std::string cred = Open({EntryFor("ua", a), EntryFor("ub", b)});
  // The verdict is recorded after the session was opened and still applies to it. It names
  // workspace, supplier and model, and all three fit the first entry.
  router.RecordProbe("ws-1", "ua", "m1", false, 3);
  // A verdict for another model of the same supplier does not count for this one.
  router.RecordProbe("ws-1", "ub", "m9", false, 3);
  // The first supplier is skipped without having failed a request, and the second stays in use
  // although its "m9" was found unreachable.
  EXPECT_EQ(Send(cred, kBody)->body, R"({"from":"b"})");
  clock->Advance(29s);
  EXPECT_EQ(Send(cred, kBody)->body, R"({"from":"b"})");
  clock->Advance(1s);
  EXPECT_EQ(Send(cred, kBody)->body, R"({"from":"a"})");
  // A later good verdict lets it in at once.
  router.RecordProbe("ws-1", "ua", "m1", false, 3);
  // The clock does not move between the bad verdict and the good one, so only the latter can have
  // ended the pause.
  router.RecordProbe("ws-1", "ua", "m1", true, 3);
  EXPECT_EQ(Send(cred, kBody)->body, R"({"from":"a"})");
  // Every verdict is passed on to the reporter, including the one for "m9" that no session uses
  // and the one that ends a pause.
  ASSERT_EQ(probes.Results().size(), 4u);
  EXPECT_EQ(probes.Results()[0].WorkspaceID, "ws-1");
  EXPECT_FALSE(probes.Results()[0].Reachable);
}

TEST_F(RouterTest, ProbesEachSupplierModelAndAddressOnceOverItsHealthRoute) {
  FakeServer up, down;
  up.On("GET", "/share/health", Reply::JSON(200, {{"ok", true}}));
  down.On("GET", "/share/health", Reply::Status(503));
  const std::string dead = "http://127.0.0.1:" + std::to_string(testsupport::UnusedPort());
  // Six entries give four probes: the second repeats the first and is dropped, "m2" at the same
  // address is probed separately, and the last one's address can't be parsed. A supplier that
  // answers 503 and one that can't be reached are both reported, as not reachable.
  const std::vector<Entry> entries = {EntryFor("ua", up), EntryFor("ua", up), EntryFor("ua", up, "m2"),
                                      EntryFor("ub", down), Entry{"uc", "m1", "", dead, false},
                                      Entry{"ud", "m1", "", "http://bad host", false}};
  router.ProbeEntries(Context::Background(), "ws-1", entries);
  const auto results = probes.Results();
  ASSERT_EQ(results.size(), 4u) << "one per supplier, model and address; none for an address that is no URL";
  EXPECT_EQ(up.RequestsTo("GET", "/share/health").size(), 2u);
  // Probes carry no token, so checking a supplier costs no issuer call.
  EXPECT_FALSE(up.RequestsTo("GET", "/share/health")[0].headers.Has("Authorization"));
  // The results are compared by index, so they have to come in the order in which the entries were
  // given.
  const std::vector<std::pair<std::string, bool>> want = {{"ua/m1", true}, {"ua/m2", true}, {"ub/m1", false}, {"uc/m1", false}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(results[i].SupplierUserID + "/" + results[i].Model, want[i].first);
    EXPECT_EQ(results[i].Reachable, want[i].second) << want[i].first;
    EXPECT_GE(results[i].LatencyMs, 0);
  }

  // Every open session's suppliers; nothing once the context has ended.
  Open({EntryFor("ub", down)}, "t7");
  // The context is cancelled before the call, so not even the first probe may start and the count
  // stays at 4.
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  router.ProbeSessions(ended);
  EXPECT_EQ(probes.Results().size(), 4u);
  router.ProbeSessions(Context::Background());
  // ProbeEntries opened no session, so "t7" is the only one, and its single entry adds one result
  // to the four.
  EXPECT_EQ(probes.Results().size(), 5u);
}

TEST_F(RouterTest, MetersStreamsAndJSONAnswersOncePerRequest) {
  struct Case {
    const char* name;
    Reply reply;
    bool reported;
    std::int64_t input, output, cache;
  };
  // Input comes from the start event and output from the last total, not a sum: the first case
  // reports 250, not 251. Further cases check a final event without its blank line, CRLF line
  // ends, and the cached count under its two different names. Answers without usage and those with
  // a status other than 200 give no report, even if, like the 404, they carry a count.
  const std::vector<Case> cases = {
      {"stream", StreamReply(SSE({MessageStart(100, 1), TextDelta("hi"), MessageDelta(250)})), true, 100, 250, 0},
      {"stream with a last block without its blank line",
       StreamReply(SSE({MessageStart(7, 1)}) + "data: " + MessageDelta(9).dump()), true, 7, 9, 0},
      {"stream with CRLF separators",
       StreamReply("data: " + MessageStart(5, 1).dump() + "\r\n\r\ndata: " + MessageDelta(6).dump() + "\r\n\r\n"), true,
       5, 6, 0},
      {"responses stream",
       StreamReply(SSE({Json{{"type", "response.completed"},
                             {"response", {{"usage", {{"input_tokens", 40}, {"output_tokens", 8},
                                                     {"input_tokens_details", {{"cached_tokens", 30}}}}}}}}})),
       true, 40, 8, 30},
      {"JSON answer",
       Reply::JSON(200, {{"usage", {{"input_tokens", 10}, {"output_tokens", 5}, {"cache_read_input_tokens", 3}}}}),
       true, 10, 5, 3},
      {"stream without usage", StreamReply(SSE({TextDelta("x")})), false, 0, 0, 0},
      {"JSON without usage", Reply::JSON(200, {{"id", "m"}}), false, 0, 0, 0},
      {"not 200", Reply::JSON(404, {{"usage", {{"input_tokens", 10}}}}), false, 0, 0, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer a;
    a.On("POST", "/v1/messages", c.reply);
    const std::string task = "t-" + std::to_string(++n);
    // The recorder belongs to the fixture and gathers over all cases, so each case counts from
    // where the last one ended.
    const std::size_t before = usage.Reports().size();
    auto resp = Send(Open({EntryFor("ua", a, "m1", "up-model")}, task), kBody);
    ASSERT_TRUE(resp);
    // Metering only reads along: even the CRLF separators and the unfinished last event reach the
    // client as they were sent.
    EXPECT_EQ(resp->body, c.reply.body) << "relayed byte for byte";
    const auto reports = usage.Reports();
    // There is no WaitFor here, so the router has to hand in its report before the client sees the
    // end of the answer.
    ASSERT_EQ(reports.size(), before + (c.reported ? 1 : 0));
    if (!c.reported) continue;
    const Usage& u = reports.back();
    EXPECT_EQ(u.WorkspaceID, "ws-1");
    EXPECT_EQ(u.TaskID, task);
    EXPECT_EQ(u.SupplierUserID, "ua");
    // The model reported is the mapped one that the supplier ran, not the "m1" the client asked
    // for.
    EXPECT_EQ(u.Model, "up-model");
    EXPECT_EQ(u.Tokens.InputTokens, c.input);
    EXPECT_EQ(u.Tokens.OutputTokens, c.output);
    EXPECT_EQ(u.Tokens.CacheReadTokens, c.cache);
  }
}

// A client that goes away mid-stream used the tokens the stream carried so far: they
// are reported, once, as the supplier's endpoint records them.
TEST_F(RouterTest, AStreamTheClientAbortsIsReportedWithWhatItCarried) {
  FakeServer a;
  std::mutex mu;
  std::condition_variable cv;
  bool upstreamSawEnd = false;
  // Plays a supplier that sends a start event and some text but never a closing count, and then
  // notes when its stream has ended.
  a.OnHandler("POST", "/v1/messages", [&](const net::ServerRequest&) {
    net::ServerResponse r;
    r.headers.Set("Content-Type", "text/event-stream");
    r.stream = [&](net::ResponseStream& out) {
      out.Write(SSE({MessageStart(100, 1), TextDelta("partial")}));
      out.Flush();
      // Holds the stream open until the router gives up on it.
      for (int i = 0; i < 3000 && out.Write(": keep-alive\n\n") && out.Flush(); ++i) {
        // At 10 ms a round, 3000 rounds bound the loop to about 30 s; usually a failed Write or
        // Flush ends it much sooner.
        std::this_thread::sleep_for(10ms);
      }
      std::lock_guard lock(mu);
      upstreamSawEnd = true;
      cv.notify_all();
    };
    return r;
  });
  const std::string cred = Open({EntryFor("ua", a)});
  std::string got;
  auto resp = Send(cred, kBody, "/v1/messages", [&](net::HttpRequest& r) {
    r.body_sink = [&](std::string_view chunk) -> Error {
      got.append(chunk);
      // Checks all the text so far and not just this chunk, because the word may be split over two
      // chunks. Returning an error makes the client drop the connection.
      if (Contains(got, "partial")) return NewError("client stops reading");
      return {};
    };
  });
  // The sink's error becomes the result of the whole call, so there is no response to look at.
  EXPECT_FALSE(resp);
  // The report is made after the client has gone, so nothing in the test marks its arrival and it
  // has to be waited for.
  ASSERT_TRUE(usage.WaitFor(1));
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return upstreamSawEnd; })) << "the supplier's stream was not cut";
  }
  const auto reports = usage.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Tokens.InputTokens, 100);
  // The one output token comes from the start event. No later count arrived, and the router does
  // not estimate one from the text it relayed.
  EXPECT_EQ(reports[0].Tokens.OutputTokens, 1);
}

TEST(RouterListen, TakesTheNextFreePortOfTheBandAndSaysWhenNoneIsLeft) {
  RecordingIssuer issuer;
  Router router(&issuer);
  // Binds and listens on loopback, and returns the open socket, or -1 when the port is in use. The
  // caller must keep the descriptor open for as long as the port is to stay taken.
  auto occupy = [](int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  // Another test's daemon may hold a port of the band: the test works from one it
  // could take itself.
  int first = -1, held = -1;
  // The search stops two below the last port, so the band still has ports above the one held here
  // for Listen to move on to.
  for (int p = kRouterLastPort - 40; p < kRouterLastPort - 1 && held < 0; ++p) {
    held = occupy(p);
    first = p;
  }
  ASSERT_GE(held, 0) << "no free port in the band";
  auto bound = Listen(router, first);
  ASSERT_TRUE(bound) << bound.error().Message();
  // Not compared with first + 1, since another process may hold that port too.
  EXPECT_GT(bound->port, first);
  EXPECT_LE(bound->port, kRouterLastPort);
  EXPECT_EQ(bound->http->BaseURL(), "http://127.0.0.1:" + std::to_string(bound->port));
  bound->http->Stop();
  ::close(held);

  // Starting past the band means that no port is tried, so the error is the router's own and not
  // one from the system.
  auto above = Listen(router, kRouterLastPort + 1);
  ASSERT_FALSE(above);
  EXPECT_EQ(above.error().Message(), "no port available in sharing band");

  // The last port taken: the one attempt's own error.
  const int last = occupy(kRouterLastPort);
  // Left out if another process holds the last port already.
  if (last >= 0) {
    auto none = Listen(router, kRouterLastPort);
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().Message().find("address already in use"), std::string::npos) << none.error().Message();
    ::close(last);
  }
}

// The router's listener checks the credential on the head: a request without an open
// session's credential is refused while its declared body of 20 MiB is still unsent,
// and one with it goes on to the supplier.
TEST_F(RouterTest, TheListenerRefusesAWrongCredentialBeforeTheBody) {
  FakeServer a;
  a.On("POST", "/v1/messages", Reply::JSON(200, {{"usage", {{"input_tokens", 1}}}}));
  const std::string credential = Open({EntryFor("ua", a)});
  // The fixture's own server is only mounted, while the check on the head belongs to Listen. Both
  // serve the same router, so the credential opened above is valid here.
  auto bound = Listen(router, kRouterLastPort - 60);
  ASSERT_TRUE(bound) << bound.error().Message();
  // No header, a well-formed credential that no session has, and the right credential under the
  // wrong scheme.
  for (const std::string& authorization :
       {std::string(), std::string("Bearer ") + std::string(kCredentialPrefix) + std::string(64, 'f'),
        "Basic " + credential}) {
    SCOPED_TRACE(authorization);
    testsupport::RawConn raw(bound->port);
    ASSERT_TRUE(raw.Connected());
    std::string head = "POST /v1/messages HTTP/1.1\r\nHost: x\r\n";
    if (!authorization.empty()) head += "Authorization: " + authorization + "\r\n";
    // Declares the full 20 MiB but sends a single byte of it. A server that read the body first
    // would still be waiting, so an answer proves that the head alone was judged.
    ASSERT_TRUE(raw.Send(head + "Content-Length: " + std::to_string(kMaxBody) + "\r\n\r\n{"));
    const std::string got = raw.ReadAll();
    EXPECT_TRUE(HasPrefix(got, "HTTP/1.1 401")) << got;
    EXPECT_TRUE(Contains(got, "{\"error\":\"invalid router credential\"}\n")) << got;
  }
  EXPECT_EQ(Served(a), 0u);
  net::HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(bound->port) + "/v1/messages";
  req.headers.Set("Authorization", "Bearer " + credential);
  req.body = kBody;
  // The same listener then takes a valid request through to the supplier, so the early check does
  // not stand in the way of good ones.
  auto ok = net::HttpClient(testsupport::Guard(30s)).Do(Context::Background(), req);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(Served(a), 1u);
  bound->http->Stop();
}

// Another local user whose sockets come from this machine's LAN address (outside the
// loopback range) is known as that user all the same: it holds no more of the
// listener's connections than its share.
TEST(RouterListen, AnotherUserFromTheLANAddressIsHeldToItsShareOfConnections) {
  if (std::string why = testsupport::OtherUserSkipReason(); !why.empty()) GTEST_SKIP() << why;
  const std::string lan = testsupport::LocalNonLoopbackIPv4();
  // Without such an address the case can't be set up: from loopback it would not show that the
  // user is recognised by a LAN address.
  if (lan.empty()) GTEST_SKIP() << "this machine has no address outside 127.0.0.0/8";
  // No issuer is needed, because the requests below carry no credential and never get as far as a
  // supplier.
  Router router(nullptr);
  auto bound = Listen(router, kRouterLastPort - 70);
  ASSERT_TRUE(bound) << bound.error().Message();
  // Opens eight connections more than the share and holds them all. Exactly the share must be
  // answered: fewer would mean the limit is too strict, more that the user was not recognised.
  // What the answer says doesn't matter here.
  EXPECT_EQ(testsupport::AnsweredOfHeldConnections(bound->port, testsupport::kNobodyUID, lan,
                                                   kRouterConnectionsPerOtherUser + 8,
                                                   "POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"),
            kRouterConnectionsPerOtherUser);
  bound->http->Stop();
}

}  // namespace
}  // namespace tavix::sharerouter::testing_router
