/*
 * Runs the autopilot trigger commands (add, update, delete, rotate the webhook URL) against a fake
 * HTTP server. SetUp registers the canned replies; a test then calls a command with env() and
 * reads back both the requests the server recorded and the text left in out and err. The server's
 * request list grows for the whole test, so tests that expect no traffic compare its size before
 * and after. The expected output covers just the latest command, even when a test runs several in
 * a row.
 */
#include "cmd/autopilot/triggers.h"

#include <gmock/gmock.h>

#include <chrono>
#include <streambuf>
#include <thread>

#include "cli/issue_kit.h"

namespace tavix::cli {
namespace {

using namespace tavix::cmd;

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::IssueKit;
using testsupport::Reply;

constexpr const char* kPilot = "a0a0a0a0-1111-2222-3333-444444444444";
constexpr const char* kTrigger = "e0e0e0e0-1111-2222-3333-444444444444";
constexpr const char* kPrompt =
    "This will invalidate the current webhook URL immediately. Continue? [y/N] \n";

// The path members need no server, so SetUp can already use them when it registers the routes.
class TriggerTest : public IssueKit {
 protected:
  void SetUp() override {
    // This reply holds the trigger list that the id prefixes "e0e0" and "ffff" are matched against
    // in the tests below.
    server.On("GET", pilot,
              Reply::JSON(200, {{"autopilot", {{"id", kPilot}}},
                                {"triggers", Json::array({{{"id", kTrigger}, {"kind", "webhook"}}})}}));
    // The add reply carries a full webhook_url, while the rotation reply has a bare webhook_path,
    // so the two commands have to print their URL from different fields.
    server.On("POST", pilot + "/triggers",
              Reply::JSON(201, {{"id", kTrigger}, {"kind", "webhook"}, {"webhook_url", "https://h/hooks/tok-1"}}));
    server.On("PATCH", trigger, Reply::JSON(200, {{"id", kTrigger}}));
    server.On("DELETE", trigger, Reply::Status(204));
    server.On("POST", trigger + "/rotate-webhook-token",
              Reply::JSON(200, {{"id", kTrigger}, {"webhook_path", "/hooks/tok-2"}}));
  }
  std::string lastBody(const char* method, const std::string& p) {
    auto r = requests(method, p);
    return r.empty() ? "<none>" : r.back().body;
  }
  // Members are initialised in declaration order: trigger is built from pilot and rotate from
  // trigger, so these three lines must stay in this order.
  const std::string pilot = std::string("/api/autopilots/") + kPilot;
  const std::string trigger = pilot + "/triggers/" + kTrigger;
  const std::string rotate = trigger + "/rotate-webhook-token";
};

// The options are filled by position: autopilot id, kind, cron, timezone, label, output. An empty
// kind with a cron expression is sent as "schedule", and options left empty do not appear in the
// body.
TEST_F(TriggerTest, AddBodiesAndChecks) {
  struct Case {
    TriggerAddOptions o;
    const char* body;
  } cases[] = {
      {{kPilot, "", "0 9 * * *", "", "", "json"}, R"({"cron_expression":"0 9 * * *","kind":"schedule"})"},
      {{kPilot, "schedule", "* * * * *", "Asia/Tokyo", "tick", "json"},
       R"({"cron_expression":"* * * * *","kind":"schedule","label":"tick","timezone":"Asia/Tokyo"})"},
      {{kPilot, "webhook", "", "", "hook", "json"}, R"({"kind":"webhook","label":"hook"})"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(runTriggerAdd(env(), c.o));
    EXPECT_EQ(lastBody("POST", pilot + "/triggers"), c.body);
  }
  // "Webhook" with a capital is refused, so kinds are case-sensitive. The third case breaks two
  // rules at once and expects the timezone message, which pins that check ahead of the cron one.
  struct Bad {
    TriggerAddOptions o;
    const char* want;
  } bad[] = {
      {{kPilot, "", "", "", "", "json"}, "--cron is required for --kind schedule"},
      {{kPilot, "Webhook", "", "", "", "json"}, "--kind must be schedule or webhook"},
      {{kPilot, "webhook", "* * * * *", "UTC", "", "json"}, "--timezone is only valid with --kind schedule"},
      {{kPilot, "webhook", "* * * * *", "", "", "json"}, "--cron is only valid with --kind schedule"},
  };
  // Bad options must be caught before the autopilot is even looked up, so the request count may
  // not move.
  std::size_t before = server.Requests().size();
  for (const auto& c : bad) {
    Error err = runTriggerAdd(env(), c.o);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }
  EXPECT_EQ(server.Requests().size(), before);
}

TEST_F(TriggerTest, AddPrintsTheWebhookURLInTextOnly) {
  ASSERT_FALSE(runTriggerAdd(env(), {kPilot, "webhook", "", "", "", "table"}));
  EXPECT_EQ(out.str(), std::string("Trigger created: ") + kTrigger +
                           " (kind=webhook)\nWebhook URL: https://h/hooks/tok-1\n");
  ASSERT_FALSE(runTriggerAdd(env(), {kPilot, "webhook", "", "", "", "json"}));
  EXPECT_THAT(out.str(), StartsWith("{\n  \"id\": "));
  EXPECT_EQ(out.str().find("Webhook URL:"), std::string::npos);
  // A schedule's reply prints no URL line, even when it has one.
  ASSERT_FALSE(runTriggerAdd(env(), {kPilot, "schedule", "* * * * *", "", "", "text"}));
  // The kind in parentheses comes from the reply, which says webhook, while the URL line depends
  // on the kind that was asked for, here schedule.
  EXPECT_EQ(out.str(), std::string("Trigger created: ") + kTrigger + " (kind=webhook)\n");
}

// Fields that were not set stay out of the PATCH body, but a set false or empty string is sent.
// Clearing a label therefore differs from leaving it alone.
TEST_F(TriggerTest, UpdateDeleteAndPrefixes) {
  struct Case {
    std::function<void(TriggerUpdateOptions&)> set;
    const char* body;
  } cases[] = {
      {[](auto& o) { o.Enabled = false; }, R"({"enabled":false})"},
      {[](auto& o) { o.Enabled = true; }, R"({"enabled":true})"},
      {[](auto& o) { o.Label = ""; o.Cron = "1 * * * *"; o.Timezone = "UTC"; },
       R"({"cron_expression":"1 * * * *","label":"","timezone":"UTC"})"},
  };
  for (const auto& c : cases) {
    TriggerUpdateOptions o;
    o.AutopilotID = kPilot;
    // The prefix must be expanded to the full id, because the PATCH is looked for under the
    // complete trigger path.
    o.TriggerID = "e0e0";
    o.Output = "table";
    c.set(o);
    ASSERT_FALSE(runTriggerUpdate(env(), o));
    EXPECT_EQ(lastBody("PATCH", trigger), c.body);
    EXPECT_EQ(out.str(), std::string("Trigger updated: ") + kTrigger + "\n");
  }
  TriggerUpdateOptions none;
  // "zz" matches no autopilot, so getting the "no fields" message shows that this check runs
  // before the lookup.
  none.AutopilotID = "zz";
  std::size_t before = server.Requests().size();
  EXPECT_EQ(runTriggerUpdate(env(), none).Message(),
            "no fields to update; use --enabled, --cron, --timezone, or --label");
  EXPECT_EQ(server.Requests().size(), before);

  // Prefixes match without regard to case: "E0E0" finds the trigger whose id starts with e0e0.
  ASSERT_FALSE(runTriggerDelete(env(), {kPilot, "E0E0"}));
  EXPECT_EQ(out.str(), std::string("Trigger ") + kTrigger + " deleted.\n");
  Error err = runTriggerDelete(env(), {kPilot, "ffff"});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("resolve trigger: no autopilot trigger found matching id prefix"));
  err = runTriggerDelete(env(), {"", kTrigger});
  EXPECT_EQ(err.Message(), "resolve autopilot: autopilot id is required");
}

TEST_F(TriggerTest, RotationAsksFirst) {
  struct Case {
    // Answers are trimmed and compared without case. "y" with no newline still counts, while an
    // empty line or the end of input means no.
    const char* answer;
    bool rotates;
  } cases[] = {{"  YES \n", true}, {"y", true}, {"n\n", false}, {"\n", false}, {"", false}};
  for (const auto& c : cases) {
    std::size_t before = requests("POST", rotate).size();
    auto e = env();
    e.io.inIsTerminal = true;  // someone at a terminal answers
    setStdin(c.answer);
    // The false is the --yes option. Declining is not an error, so the command returns success for
    // both outcomes.
    ASSERT_FALSE(runTriggerRotateURL(e, {kPilot, kTrigger, false, "table"}));
    EXPECT_EQ(requests("POST", rotate).size(), before + (c.rotates ? 1 : 0)) << c.answer;
    if (c.rotates) {
      EXPECT_EQ(err.str(), kPrompt);
      EXPECT_EQ(out.str(), std::string("Webhook URL rotated for trigger ") + kTrigger +
                               "\nWebhook URL: " + server.URL() + "/hooks/tok-2\n");
      EXPECT_EQ(requests("POST", rotate).back().body, "null");
    } else {
      EXPECT_EQ(err.str(), std::string(kPrompt) + "Aborted.\n");
      EXPECT_EQ(out.str(), "");
    }
  }
  // Without a terminal nothing is asked and nothing is sent: the failure names --yes.
  std::size_t before = server.Requests().size();
  // An answer is waiting on standard input, yet it must not be taken, since input is not a
  // terminal here.
  setStdin("y\n");
  Error refused = runTriggerRotateURL(env(), {kPilot, kTrigger, false, "table"});
  EXPECT_EQ(refused.Message(), "rotating the webhook URL needs a confirmation, but standard input is not a terminal; "
                               "re-run with --yes to confirm");
  EXPECT_EQ(server.Requests().size(), before);
  EXPECT_EQ(err.str(), "");
  // With no webhook_path in the reply, the command reports the rotation and leaves out the URL
  // line.
  server.On("POST", rotate, Reply::JSON(200, {{"id", kTrigger}}));
  ASSERT_FALSE(runTriggerRotateURL(env(), {kPilot, kTrigger, true, "table"}));
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(out.str(), std::string("Webhook URL rotated for trigger ") + kTrigger + "\n");
}

// Standard input whose first read returns only once `until` has passed, as a person
// who takes their time to answer.
class SlowAnswer : public std::streambuf {
 public:
  SlowAnswer(std::string text, std::chrono::steady_clock::time_point until)
      : text_(std::move(text)), until_(until) {}

 protected:
  // The stream calls this when its buffer is empty. The first call sleeps and then exposes the
  // whole text; the next one reports the end of input.
  int_type underflow() override {
    if (done_) return traits_type::eof();
    std::this_thread::sleep_until(until_);
    done_ = true;
    setg(text_.data(), text_.data(), text_.data() + text_.size());
    return traits_type::to_int_type(text_[0]);
  }

 private:
  std::string text_;
  std::chrono::steady_clock::time_point until_;
  bool done_ = false;
};

TEST_F(TriggerTest, ASlowAnswerDoesNotUseUpTheRotationsTime) {
  // The answer arrives 6.3 s after the stream is built, 300 ms past the 6 s deadline. The rotation
  // can succeed only if its deadline starts after the answer.
  home.env.Set("TAVIX_HTTP_TIMEOUT", "1s");  // each request's deadline: 6 s
  auto e = env();
  // The answer comes after the deadline that the lookups ran under has passed.
  SlowAnswer slow("y\n", std::chrono::steady_clock::now() + std::chrono::milliseconds(6300));
  std::istream in(&slow);
  e.io.in = &in;
  e.io.inIsTerminal = true;
  ASSERT_FALSE(runTriggerRotateURL(e, {kPilot, kTrigger, false, "json"}));
  EXPECT_EQ(requests("POST", rotate).size(), 1u);
}

TEST_F(TriggerTest, AnUnreadableRotationAnswerIsNotQuoted) {
  // The closing brace is missing, so decoding fails on a reply that already holds the new token.
  server.On("POST", rotate, Reply::Text(200, R"({"id":"x","webhook_url":"https://h/hooks/tok-3")"));
  Error err = runTriggerRotateURL(env(), {kPilot, kTrigger, true, "json"});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("rotate webhook url: decode response: "));
  EXPECT_THAT(err.Message(), ::testing::Not(HasSubstr("tok-3")));
}

}  // namespace
}  // namespace tavix::cli
