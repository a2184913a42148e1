/*
 * Checks how failed daemon requests become errors, how those errors are classified, and how job
 * result reports are retried. The first tests build errors with newRequestError and read them back
 * as text, as a requestError, or through the predicates. The retry tests run
 * reportRuntimeResultWithRetry on a fake clock, so its waits can be checked. One drives a client
 * against a scripted fake API, while the other passes lambdas that count calls and return a chosen
 * result.
 */
#include "daemon/serverlink/request_error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "daemon/serverlink/client.h"
#include "daemon/serverlink/retry.h"
#include "support/fake_clock.h"
#include "support/fake_daemon_api.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;

TEST(RequestErrorTest, MessageAndBodyLimit) {
  Error err = newRequestError("POST", "/api/daemon/tasks/t1/complete", 409, "  \n already completed \t\n");
  EXPECT_EQ(err.Message(), "POST /api/daemon/tasks/t1/complete returned 409: already completed");

  // The input is 4090 + 6 + 100 = 4196 bytes. The 4096-byte limit keeps the x run and all six
  // blanks, and trimming then leaves 4090 bytes. Trimming before the cut would leave those blanks
  // at the end of Body.
  const std::string big = std::string(4090, 'x') + "      " + std::string(100, 'y');
  const Error cut = newRequestError("GET", "/p", 500, big);
  const requestError* re = As<requestError>(cut);
  ASSERT_NE(re, nullptr);
  // Cut to 4096 bytes first, then trimmed: the blanks at the cut go too.
  EXPECT_EQ(re->Body, std::string(4090, 'x'));
  EXPECT_EQ(re->Method + " " + re->Path, "GET /p");
  EXPECT_EQ(re->StatusCode, 500);
}

// Each row runs through all five predicates, so it also pins the ones that must stay false. Status
// and body count together: "task not found" matches on a 404 in upper or lower case, but the same
// words on a 410 do not. A plain "404 page not found" marks the batch route as unsupported, while
// those words inside a JSON object are an answer from the API.
TEST(RequestErrorTest, Predicates) {
  struct Case {
    Error err;
    // Only apiNotFound has a default, so rows with five values leave it false.
    bool transient, taskGone, runtimeGone, batchUnsupported, apiNotFound = false;
  };
  auto req = [](int status, const char* body) { return newRequestError("POST", "/p", status, body); };
  const std::vector<Case> cases = {
      {Error(), false, false, false, false},
      {NewError("dial tcp: connection refused"), true, false, false, false},
      {req(500, ""), true, false, false, false},
      {req(503, "busy"), true, false, false, false},
      {req(408, ""), true, false, false, false},
      {req(429, ""), true, false, false, false},
      {req(400, ""), false, false, false, false},
      {req(409, "conflict"), false, false, false, false},
      {req(404, "Error: TASK NOT FOUND (id t1)"), false, true, false, false},
      {req(410, "task not found"), false, false, false, false},
      {req(404, "{\"error\":\"runtime not found\"}"), false, false, true, false, true},
      {req(404, "  404 page not found\n"), false, false, false, true},
      {req(404, "{\"error\":\"404 page not found\"}"), false, false, false, false, true},
      // Only a JSON object is the API's answer: a page, a list or nothing is not.
      {req(404, "<html>Not Found</html>"), false, false, false, false},
      {req(404, "[]"), false, false, false, false},
      {req(404, ""), false, false, false, false},
      {req(410, "{\"error\":\"gone\"}"), false, false, false, false},
      {Wrap(req(404, "{\"error\":\"chat session not found\"}"), "gc check"), false, false, false, false, true},
      {req(405, "404 page not found"), false, false, false, false},
      // The predicates look through wrapping.
      {Wrap(req(404, "task not found"), "complete task"), false, true, false, false},
      {Wrap(req(502, ""), "heartbeat"), true, false, false, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(isTransientError(c.err), c.transient) << i << " " << c.err.Message();
    EXPECT_EQ(isTaskNotFoundError(c.err), c.taskGone) << i << " " << c.err.Message();
    EXPECT_EQ(isRuntimeNotFoundError(c.err), c.runtimeGone) << i << " " << c.err.Message();
    EXPECT_EQ(isIssueGCBatchUnsupported(c.err), c.batchUnsupported) << i << " " << c.err.Message();
    EXPECT_EQ(isAPINotFound(c.err), c.apiNotFound) << i << " " << c.err.Message();
  }
}

// The schedule is 0s, 500ms, 2s, 4s, with one wait before each attempt, so there are at most four
// attempts. Unlike isTransientError, which accepts 429, this path treats 429 as final.
TEST(RetryTest, JobResultReportsFollowTheirOwnSchedule) {
  const char* route = "POST /api/daemon/runtimes/{runtime}/models/{request}/result";
  using testsupport::Reply;
  struct Case {
    const char* what;
    std::vector<Reply> replies;
    std::size_t attempts;
    std::vector<Duration> waits;
    int status;  // of the returned error; 0 for success
    bool logged;
  };
  const std::vector<Case> cases = {
      {"success at once", {Reply::Text(200, "{}")}, 1, {0s}, 0, false},
      {"transient then success", {Reply::Text(502, ""), Reply::Text(200, "{}")}, 2, {0s, 500ms}, 0, false},
      {"four failures", {Reply::Text(500, "down")}, 4, {0s, 500ms, 2s, 4s}, 500, false},
      {"a rejection stops", {Reply::Text(500, ""), Reply::Text(422, "bad result")}, 2, {0s, 500ms}, 422, true},
      {"429 is a rejection here", {Reply::Text(429, "")}, 1, {0s}, 429, true},
  };
  for (const Case& c : cases) {
    // A new API, client and clock for each row keep call counts and recorded sleeps from carrying
    // over.
    testsupport::FakeDaemonAPI api;
    auto client = NewClient(api.URL());
    testsupport::FakeClock clock;
    auto sink = std::make_shared<StringLogSink>();
    Logger logger(std::make_shared<TerminalHandler>(sink, TerminalHandlerOptions{}));
    api.Script(route, c.replies);
    const Context ctx = Context::Background();
    Error err = reportRuntimeResultWithRetry(ctx, clock, logger, "model_list", "r1", "q1", [&] {
      return client->ReportModelListResult(ctx, "r1", "q1", {{"models", OrderedJson::array()}});
    });
    EXPECT_EQ(api.Calls(route).size(), c.attempts) << c.what;
    EXPECT_EQ(clock.Sleeps(), c.waits) << c.what;
    const requestError* re = As<requestError>(err);
    EXPECT_EQ(re ? re->StatusCode : 0, c.status) << c.what;
    const std::string log = sink->Contents();
    // Giving up after four failures is not a rejection, so that row expects no such line.
    EXPECT_EQ(log.find("runtime async report rejected — not retrying") != std::string::npos, c.logged)
        << c.what << ": " << log;
    if (c.logged) {
      EXPECT_NE(log.find("kind=model_list"), std::string::npos) << log;
    }
  }
}

TEST(RetryTest, JobResultCancelledDuringAWaitKeepsTheLastError) {
  testsupport::FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Sleeps are counted from 1, and the first is the 0s wait before the first call. Cancelling in
  // the second therefore lets exactly one call through, and its 503 is returned in place of the
  // cancellation error. The init capture makes a copy because a structured binding cannot be
  // captured by plain name before C++20.
  clock.OnSleep([cancel = cancel](Duration, int n) {
    if (n == 2) cancel();
  });
  int calls = 0;
  Error err = reportRuntimeResultWithRetry(ctx, clock, Logger(), "update", "r1", "q1", [&] {
    ++calls;
    return newRequestError("POST", "/x", 503, "busy");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(err.Message(), "POST /x returned 503: busy");

  auto [ended, cancelEnded] = WithCancel(Context::Background());
  // With the context ended before the start, no call is made and there is no earlier error to
  // keep, so ErrCanceled comes back.
  cancelEnded();
  calls = 0;
  err = reportRuntimeResultWithRetry(ended, clock, Logger(), "update", "r1", "q1", [&] {
    ++calls;
    return Error();
  });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(err, ErrCanceled);
}

}  // namespace
}  // namespace tavix::daemon
