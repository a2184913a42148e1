// Knowledge-curator drafts: the prompt, the answer parsing, the chat call against a
// loopback stand-in, and whole jobs against the fake daemon API.
#include <gtest/gtest.h>

#include <chrono>

#include "base/strings.h"
#include "daemon/capabilities/curator.h"
#include "support/captured_log.h"
#include "support/fake_daemon_api.h"
#include "support/fake_server.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;
using testsupport::Reply;

// Builds the smallest reply that the caller can read: the text sits at choices[0].message.content.
Json chatAnswer(const std::string& content) {
  return Json{{"choices", Json::array({Json{{"message", Json{{"role", "assistant"}, {"content", content}}}}})}};
}

// A code fence around the whole answer is removed, with or without a language tag and with spaces
// outside it, but prose in front of the object is not skipped. What remains must be an object: an
// array is refused, and an empty fence leaves nothing to parse.
TEST(ParseCuratorDraftJSONTest, FencesAndShapes) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"title":"t"})", true},
      {"```json\n{\"title\":\"t\"}\n```", true},
      {"  ```\n{\"title\":\"t\"}\n```  ", true},
      {"Here is the draft: {\"title\":\"t\"}", false},
      {R"([{"title":"t"}])", false},
      {"```json\n```", false},
  };
  for (const Case& c : cases) {
    Result<Json> got = parseCuratorDraftJSON(c.text);
    EXPECT_EQ(static_cast<bool>(got), c.ok) << c.text;
    if (got) {
      EXPECT_EQ((*got)["title"], "t");
    } else {
      EXPECT_TRUE(HasPrefix(got.error().Message(), "curator returned invalid JSON: ")) << got.error().Message();
    }
  }
}

TEST(CuratorPromptTest, EvidenceBlocksInOrder) {
  // The input mixes good values with wrong types to show what is dropped. The empty comment and
  // the numeric one produce no block, nor does the task whose status is 3, while the task with an
  // empty status still gives one from its error and failure reason. The pull request has no number
  // and prints as #0, and the score 7.9 is cut to 7, not rounded.
  const Json input = Json::parse(R"({
    "Issue": {"title": "Build breaks", "description": {"String": "on arm64", "Valid": true}},
    "SourceSummary": "summary",
    "OutputLanguage": " German ",
    "Comments": [{"content": "  first  "}, {"content": ""}, {"content": 5}],
    "AgentTasks": [{"status": "failed"}, {"status": 3}, {"status": "", "error": {"String": "oom"},
                   "failure_reason": {"String": "agent_error"}}],
    "PullRequests": [{"repo_owner": "o", "repo_name": "r", "title": "Fix", "state": "merged"}],
    "Candidate": {"trigger_reason": "repeat", "signal_strength": "high", "score": 7.9},
    "Governance": {"finding_type": "gap", "severity": 2, "reason": "why", "suggested_action": "doc"}
  })");
  EXPECT_EQ(buildCuratorEvidenceText(input),
            "Comment:\nfirst\n\n"
            "Agent task:\nfailed\n\n"
            "Agent task:\nerror: oom\nfailure: agent_error\n\n"
            "Pull request: o/r#0 Fix state=merged\n\n"
            "Candidate reason=repeat strength=high score=7\n\n"
            "Governance finding type=gap severity=2 reason=why suggested_action=doc");
  // The language is trimmed, so " German " appears as "German".
  const std::string prompt = buildCuratorDraftPrompt(input);
  EXPECT_TRUE(HasPrefix(prompt, "Generate a reusable Tavix knowledge draft from the issue evidence.\n\nOutput "
                                "language: German. Use the output language"))
      << prompt;
  EXPECT_TRUE(Contains(prompt, "\n\nIssue:\n\nBuild breaks\non arm64\n\nSource summary:\n\nsummary\n\nEvidence:\n\n"
                               "Comment:\nfirst"))
      << prompt;
  // An empty language does not leave a gap in the sentence; it asks for the language of the
  // evidence.
  EXPECT_TRUE(HasPrefix(curatorOutputLanguageInstruction(""),
                        "Output language: same language as the issue evidence. Use the output language"));
}

TEST(CuratorPromptTest, ExcerptCutsBytes) {
  // The limit covers the text alone and the dots come on top, so a cut at 800 gives 803 bytes.
  EXPECT_EQ(excerpt(std::string(2000, 'a'), 800), std::string(800, 'a') + "...");
  // After trimming, the text is 799 letters, a space and a "b", 801 bytes in all. The cut at 800
  // ends on the space, which is removed before the dots are added, leaving 799 letters.
  EXPECT_EQ(excerpt("  " + std::string(799, 'a') + " b", 800), std::string(799, 'a') + "...");
  EXPECT_EQ(excerpt(" short ", 800), "short");
  // A limit of 0 means no limit, not an empty result.
  EXPECT_EQ(excerpt(std::string(900, 'a'), 0), std::string(900, 'a'));
}

class CallLLMAPITest : public ::testing::Test {
 protected:
  Result<std::string> call(const std::string& base) {
    return callLLMAPI(Context::Background(), net::HttpClient(), base, "sk-secret", "m1", kCuratorSystemPrompt,
                      "user prompt");
  }
  testsupport::FakeServer chat;
};

TEST_F(CallLLMAPITest, SendsTheRequestAndReadsTheFirstChoice) {
  chat.On("POST", "/v1/chat/completions", Reply::JSON(200, chatAnswer("  {\"title\":\"x\"} ")));
  // The base ends in two slashes, yet the request must arrive at /v1/chat/completions, so trailing
  // slashes are dropped before the path is added. The answer's outer spaces are trimmed as well.
  Result<std::string> got = call(chat.URL() + "/v1//");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "{\"title\":\"x\"}");
  std::vector<testsupport::RecordedRequest> reqs = chat.RequestsTo("POST", "/v1/chat/completions");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-secret");
  const Json body = reqs[0].JSONBody();
  EXPECT_EQ(body["model"], "m1");
  EXPECT_EQ(body["temperature"], 0.2);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][1], (Json{{"role", "user"}, {"content", "user prompt"}}));
}

TEST_F(CallLLMAPITest, FailuresOfTheService) {
  struct Case {
    Reply reply;
    std::string want;
  } cases[] = {
      {Reply::Text(429, " slow down \n"), "LLM API returned 429: slow down"},
      {Reply::JSON(200, Json{{"error", {{"message", "quota"}}}, {"choices", chatAnswer("{}")["choices"]}}),
       "LLM API error: quota"},
      {Reply::JSON(200, chatAnswer("   ")), "LLM response contained no content"},
      {Reply::JSON(200, Json{{"choices", Json::array()}}), "LLM response contained no content"},
      {Reply::Text(200, "<html>"), "decode LLM response: "},
  };
  for (const Case& c : cases) {
    chat.On("POST", "/chat/completions", c.reply);
    Result<std::string> got = call(chat.URL());
    ASSERT_FALSE(got) << c.want;
    EXPECT_TRUE(HasPrefix(got.error().Message(), c.want)) << got.error().Message();
  }
}

TEST_F(CallLLMAPITest, TheKeyTravelsOnlyOverHttpsOrLoopbackAndNeverAcrossARedirect) {
  // The ftp row points at loopback and still fails, so the loopback exception covers http and not
  // other schemes. Each refusal has to mention https, which tells the user what to change.
  for (const std::string& base : {std::string("http://chat.example.test/v1"), std::string("ftp://127.0.0.1/v1"),
                                 std::string("file:///tmp/chat"), std::string("not a url")}) {
    Result<std::string> got = call(base);
    ASSERT_FALSE(got) << base;
    EXPECT_TRUE(Contains(got.error().Message(), "https")) << got.error().Message();
  }
  // A redirect, even to the same host, is an answer, not a second request.
  chat.On("POST", "/chat/completions", Reply::Status(307).WithHeader("Location", chat.URL() + "/elsewhere"));
  // The target would give a usable answer, so a client that followed the redirect would succeed
  // and fail this test. A 307 repeats the POST with its body, which is how the request could
  // travel on to another address.
  chat.On("", "/elsewhere", Reply::JSON(200, chatAnswer("{}")));
  Result<std::string> got = call(chat.URL());
  ASSERT_FALSE(got);
  EXPECT_TRUE(HasPrefix(got.error().Message(), "LLM API returned 307")) << got.error().Message();
  EXPECT_TRUE(chat.RequestsTo("", "/elsewhere").empty());
}

class HandleCuratorDraftTest : public ::testing::Test {
 protected:
  // Each call builds a new object with the given key, so one test can try several keys against the
  // same servers. The time limit is generous unless a test is about the limit itself.
  CuratorDrafts drafts(std::string key, Duration timeout = 30s) {
    return CuratorDrafts(CuratorDraftDeps{NewClient(api.URL()), std::move(key), timeout, log.logger, ""});
  }
  CuratorDraftTask job(std::string config, std::string input = R"({"Issue":{"title":"t"}})") {
    return CuratorDraftTask{"draft-123456789", "lesson", "claimed", std::move(config), std::move(input)};
  }
  std::string config() const { return Json{{"base_url", chat.URL()}, {"model", "m1"}}.dump(); }
  // Returns all the failure reports since the test began, so tests that loop over cases compare
  // the count before and after each job.
  std::vector<testsupport::DaemonCall> fails() const {
    return api.Calls("POST /api/daemon/runtimes/{runtime}/curator-drafts/{task}/fail");
  }

  testsupport::FakeDaemonAPI api;
  testsupport::FakeServer chat;
  testsupport::CapturedLog log;
};

TEST_F(HandleCuratorDraftTest, ReportsTheDraftTheModelWrote) {
  chat.On("POST", "/chat/completions", Reply::JSON(200, chatAnswer("```json\n{\"type\":\"lesson\",\"title\":\"T\"}\n```")));
  drafts("sk-1").handleCuratorDraft(Context::Background(), "rt-1", job(config()));
  auto done = api.Calls("POST /api/daemon/runtimes/{runtime}/curator-drafts/{task}/complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Param("runtime"), "rt-1");
  EXPECT_EQ(done[0].Param("task"), "draft-123456789");
  // The draft is sent as a JSON object, not as the text the model wrote, so the fence is gone and
  // the order of the keys does not matter.
  EXPECT_EQ(done[0].Body(), (Json{{"draft", {{"title", "T"}, {"type", "lesson"}}}}));
  EXPECT_TRUE(fails().empty());
  EXPECT_FALSE(Contains(JoinStrings(log.Lines(), "\n"), "sk-1"));
}

TEST_F(HandleCuratorDraftTest, EachFailureIsOneReport) {
  // This reply has prose before its object, so the one job that gets through to the model fails on
  // parsing, and all the rows end in a failure report.
  chat.On("POST", "/chat/completions", Reply::JSON(200, chatAnswer("I think the answer is {\"title\":1}")));
  struct Case {
    std::string key, config, input, want;
  } cases[] = {
      // Without the key the input is never looked at.
      {"", config(), "{broken", "daemon curator API key is not configured"},
      {"sk", "{broken", "{}", "invalid task config: "},
      {"sk", config(), "[1,2]", "invalid task draft input: "},
      {"sk", config(), "{}", "curator returned invalid JSON: "},
      {"sk", Json{{"base_url", "http://chat.example.test"}, {"model", "m"}}.dump(), "{}", "curator chat base URL"},
  };
  // The rows also fix the order of the checks. The first has both an empty key and broken input
  // and must report the key; the second must report its config without calling the model. An array
  // is valid JSON but not a valid input, as only an object will do.
  for (const Case& c : cases) {
    const std::size_t before = fails().size();
    drafts(c.key).handleCuratorDraft(Context::Background(), "rt-1", job(c.config, c.input));
    std::vector<testsupport::DaemonCall> got = fails();
    ASSERT_EQ(got.size(), before + 1) << c.want;
    const std::string text = got.back().Body()["error"];
    EXPECT_TRUE(HasPrefix(text, c.want)) << text;
  }
  EXPECT_EQ(chat.Requests().size(), 1u) << "only the well-formed job with an https-or-loopback URL reached the model";
}

TEST_F(HandleCuratorDraftTest, AHugeAnswerIsQuotedInAFewHundredBytes) {
  // Three MiB of one letter goes through four different error paths: the body of a failed request,
  // a decoding error over an unclosed string, the service's own error message, and a draft that
  // does not parse. Each of them quotes foreign text, so each needs its own cut.
  const std::string huge(3 << 20, 'a');
  struct Case {
    Reply reply;
    std::string want;
  } cases[] = {
      {Reply::Text(500, huge), "LLM API returned 500: aaa"},
      {Reply::Text(200, "\"" + huge), "decode LLM response: "},
      {Reply::JSON(200, Json{{"error", {{"message", huge}}}}), "LLM API error: aaa"},
      {Reply::JSON(200, chatAnswer("\"" + huge)), "curator returned invalid JSON: "},
  };
  for (const Case& c : cases) {
    chat.On("POST", "/chat/completions", c.reply);
    const std::size_t before = fails().size();
    drafts("sk").handleCuratorDraft(Context::Background(), "rt-1", job(config()));
    std::vector<testsupport::DaemonCall> got = fails();
    ASSERT_EQ(got.size(), before + 1) << c.want;
    const std::string text = got.back().Body()["error"];
    EXPECT_TRUE(HasPrefix(text, c.want)) << text.substr(0, 200);
    // The report has to stay short whatever the service sent, and so does each log line, since a
    // message cut only for the report could still fill the log.
    EXPECT_LT(text.size(), 1024u) << c.want;
    for (const std::string& line : log.Lines()) EXPECT_LT(line.size(), 2048u) << c.want;
  }
}

TEST_F(HandleCuratorDraftTest, AHangingServiceEndsTheJobWithinItsBound) {
  chat.On("POST", "/chat/completions", Reply::Hang());
  const auto start = std::chrono::steady_clock::now();
  // The service never answers, so the one-second limit is what ends the call. The failure must
  // still be reported after that limit has run out, so the report cannot depend on the time left
  // for the model call.
  drafts("sk", 1s).handleCuratorDraft(Context::Background(), "rt-1", job(config()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "bounded, with a generous margin for a busy machine";
  std::vector<testsupport::DaemonCall> got = fails();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(HasPrefix(std::string(got[0].Body()["error"]), "LLM API call: ")) << got[0].Body().dump();
}

}  // namespace
}  // namespace tavix::daemon
