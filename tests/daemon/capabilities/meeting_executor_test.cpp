// The meeting-minutes executor against a loopback stand-in of the run's routes and of
// the gateway: the task's validation, the download and its size limit, route failures,
// credential renewal on a fake clock, and the scratch directory's removal.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "daemon/capabilities/meeting_executor.h"
#include "support/fake_clock.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;
using testsupport::Reply;

// Drives meeting tasks through validation and a full run, with one loopback server playing the
// run's routes and a second one playing the model gateway. meetingTask builds a valid task whose
// parts a test can spoil one at a time, and the fixture supplies a real recording, the executor's
// dependencies and an empty directory for scratch files. A run downloads the media, posts
// checkpoints, asks the gateway for a transcript and a summary, and sends a preview and a result;
// the tests read the servers' recorded requests to confirm it. Time comes from a fake clock, so
// credential expiry is reached without waiting.
const std::string kGrant(64, 'g');
// Ends in a slash so that an operation name can be appended directly, as in kRoutes + "media". The
// run-1 part must equal the capability's run_id in meetingTask, or the run would use paths that
// the fake server does not script.
const std::string kRoutes = "/api/capability-execution/meeting-minutes/run-1/";

// The defaults make a task that passes validation, so a test that changes one argument knows which
// rule refused it. The outer run_id stays run-1 whatever inputRun is; passing run-2 therefore
// gives two ids that disagree.
Task meetingTask(const std::string& billing = "personal", const std::string& grant = kGrant,
                 const std::string& inputRun = "run-1", const std::string& meeting = "meet-1") {
  Task t;
  t.ID = "task-1";
  AgentData a;
  a.BillingAccount = billing;
  t.Agent = a;
  Json capability = {{"key", "meeting-minutes"},
                     {"run_id", "run-1"},
                     {"phase", "processing"},
                     {"output_contract", "meeting-processing-v1"},
                     {"grant", grant},
                     {"input", {{"meeting_id", meeting}, {"media_id", "media-1"}, {"run_id", inputRun}, {"locale", "en"}}}};
  // Context holds the capability as JSON text rather than as an object, so a task can also carry
  // text that does not parse.
  t.Context = MarshalGo(Json{{"capability", capability}});
  return t;
}

TEST(ValidateMeetingTaskTest, ContextAndBilling) {
  EXPECT_FALSE(validateMeetingTask(meetingTask()));
  EXPECT_FALSE(validateMeetingTask(meetingTask("enterprise")));
  // The grant must be 64 characters long: 63 and 65 are both refused. The input's run id must
  // match the outer one, and the meeting id must not be empty. An empty or shared billing account
  // gets the gateway's error word, not the context's.
  const std::pair<Task, const char*> cases[] = {
      {meetingTask("personal", std::string(63, 'g')), "invalid_capability_context"},
      {meetingTask("personal", std::string(65, 'g')), "invalid_capability_context"},
      {meetingTask("personal", kGrant, "run-2"), "invalid_capability_context"},
      {meetingTask("personal", kGrant, "run-1", ""), "invalid_capability_context"},
      {meetingTask(""), "meeting_gateway_unavailable"},
      {meetingTask("shared"), "meeting_gateway_unavailable"},
  };
  for (const auto& [task, want] : cases) EXPECT_EQ(validateMeetingTask(task).Message(), want);
  Task notJSON = meetingTask();
  notJSON.Context = "{nope";
  EXPECT_EQ(validateMeetingTask(notJSON).Message(), "invalid_capability_context");
}

class MeetingExecutorTest : public ::testing::Test {
 protected:
  // Skipping here keeps the test bodies from running on a machine without the tools. A failed
  // ASSERT in SetUp stops the body as well, so no test starts with an empty recording.
  void SetUp() override {
    if (meetingprocessing::Preflight()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
    ProcessSpec spec;
    spec.program = "ffmpeg";
    // Ten seconds of mono at 8000 samples per second keeps the file small and yields a single
    // audio chunk. The checkpoint count and the two scripted gateway answers depend on that.
    spec.args = {"-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=300:duration=10", "-ac", "1",
                 "-ar", "8000", home.Join("tone.wav")};
    ASSERT_TRUE(RunProcess(Context::Background(), spec));
    recording = ReadFile(home.Join("tone.wav")).value_or("");
    ASSERT_FALSE(recording.empty());
    ASSERT_FALSE(MkdirAll(home.Join("tmp"), 0700));
  }
  // The callbacks hold this, so an executor built from these dependencies must not outlive the
  // fixture. A test adjusts the returned copy, such as its media limit or environment, before
  // building the executor.
  MeetingExecutorDeps deps(const std::string& serverBase) {
    MeetingExecutorDeps d;
    d.serverBaseURL = serverBase;
    d.agentEnv = [this](const Task&, const std::string&, int) {
      return std::map<std::string, std::string>{{"TAVIX_CLAUDE_GATEWAY_BASE_URL", gateway.URL()},
                                                {"TAVIX_CLAUDE_GATEWAY_KEY", "sk-1"}};
    };
    // An empty Error means success. The recorded ids let a test tell whether a run got as far as
    // starting the task.
    d.startTask = [this](const Context&, const std::string& id) {
      started.push_back(id);
      return Error{};
    };
    d.clock = clock;
    d.tempBase = home.Join("tmp");
    return d;
  }
  static Json answer(const std::string& text) {
    return Json{{"choices", Json::array({Json{{"message", Json{{"content", text}}}}})}};
  }
  // Order matters: the first answer is plain text and becomes the transcript of the one chunk, the
  // second is the summary as JSON. A recording cut into two chunks would receive the summary as
  // transcript text.
  void scriptGateway() {
    gateway.OnSequence("POST", "/v1/chat/completions",
                       {Reply::JSON(200, answer("hello")),
                        Reply::JSON(200, answer(R"({"summary":"s","chapters":[],"decisions":[],"actions":[]})"))});
  }
  // The error_code overload does not throw. If the directory cannot be read it returns false, so
  // this reports true and the expectation in the test fails.
  bool scratchLeft() {
    std::error_code ec;
    return !std::filesystem::is_empty(home.Join("tmp"), ec);
  }

  testsupport::TempHome home;
  testsupport::FakeServer server, gateway;
  std::shared_ptr<testsupport::FakeClock> clock = std::make_shared<testsupport::FakeClock>();
  std::vector<std::string> started;
  std::string recording;
};

TEST_F(MeetingExecutorTest, ARunPostsCheckpointsPreviewAndResult) {
  server.On("GET", kRoutes + "media", Reply::Status(200, recording));
  for (const char* op : {"checkpoint", "result"}) server.On("POST", kRoutes + op, Reply::JSON(200, Json::object()));
  server.On("PUT", kRoutes + "preview", Reply::Status(204));
  scriptGateway();
  MeetingExecutor ex(deps(server.URL() + "//"));  // trailing slashes make the same routes
  tavix::Result<TaskResult> r = ex.executeMeeting(Context::Background(), meetingTask(), "claude", 0);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, "completed");
  EXPECT_EQ(r->Comment, R"({"run_id":"run-1"})");
  EXPECT_EQ(started, std::vector<std::string>{"task-1"});
  const auto media = server.RequestsTo("GET", kRoutes + "media");
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0].Header("Authorization"), "Bearer " + kGrant);
  const auto checkpoints = server.RequestsTo("POST", kRoutes + "checkpoint");
  ASSERT_EQ(checkpoints.size(), 3u);  // preparing, one chunk, summarizing
  EXPECT_EQ(checkpoints[0].Header("Content-Type"), "application/json");
  const auto preview = server.RequestsTo("PUT", kRoutes + "preview");
  ASSERT_EQ(preview.size(), 1u);
  EXPECT_EQ(preview[0].Header("Content-Length"), std::to_string(preview[0].body.size()));
  // at(0) throws when no result was posted, which fails the test instead of reading past an empty
  // list. The text checked below is the gateway's first answer, carried through to the first
  // segment.
  const Json result = server.RequestsTo("POST", kRoutes + "result").at(0).JSONBody();
  EXPECT_EQ(result["segments"][0].value("text", ""), "hello");
  EXPECT_FALSE(scratchLeft());
}

TEST_F(MeetingExecutorTest, DownloadsAndRouteFailures) {
  struct Case {
    Reply media;
    std::size_t limit;
    const char* want;  // "" completes
  };
  // The size limit is inclusive: a recording of exactly the limit completes, while a limit one
  // byte smaller fails. An empty 200 body is a failed download, whereas 404, 410 and a redirect
  // end as an inactive run.
  const Case cases[] = {
      {Reply::Status(404, "gone"), kMeetingMediaLimit, "meeting_run_inactive"},
      {Reply::Status(410), kMeetingMediaLimit, "meeting_run_inactive"},
      {Reply::Status(302).WithHeader("Location", "/elsewhere"), kMeetingMediaLimit, "meeting_run_inactive"},
      {Reply::Status(200, ""), kMeetingMediaLimit, "meeting_download_failed"},
      {Reply::Status(200, recording), recording.size() - 1, "meeting_download_failed"},
      {Reply::Status(200, recording), recording.size(), ""},
  };
  for (const Case& c : cases) {
    // A new server for each case keeps the routes and recorded requests of one case out of the
    // next. The gateway belongs to the fixture, so its two answers are scripted again on each
    // pass.
    testsupport::FakeServer routes;
    routes.On("GET", kRoutes + "media", c.media);
    for (const char* op : {"checkpoint", "result"}) routes.On("POST", kRoutes + op, Reply::JSON(200, Json::object()));
    routes.On("PUT", kRoutes + "preview", Reply::Status(200));
    scriptGateway();
    MeetingExecutorDeps d = deps(routes.URL());
    d.mediaLimit = c.limit;
    MeetingExecutor ex(d);
    tavix::Result<TaskResult> r = ex.executeMeeting(Context::Background(), meetingTask(), "claude", 0);
    EXPECT_EQ(r ? std::string() : r.error().Message(), c.want) << c.limit;
    // The Location is relative, so a client that followed the redirect would have come back to
    // this same server and been recorded here.
    EXPECT_TRUE(routes.RequestsTo("", "/elsewhere").empty());
    EXPECT_FALSE(scratchLeft());
  }

  // A refused checkpoint ends the run; an unreachable server is a transport failure.
  server.On("GET", kRoutes + "media", Reply::Status(200, recording));
  server.On("POST", kRoutes + "checkpoint", Reply::Status(409));
  MeetingExecutor refused(deps(server.URL()));
  EXPECT_EQ(refused.executeMeeting(Context::Background(), meetingTask(), "claude", 0).error().Message(),
            "meeting_run_inactive");
  // No listener is expected on port 1, so the connection itself fails and there is no HTTP status
  // to interpret.
  MeetingExecutor nowhere(deps("http://127.0.0.1:1"));
  EXPECT_EQ(nowhere.executeMeeting(Context::Background(), meetingTask(), "claude", 0).error().Message(),
            "meeting_transport_failed");

  // Plain http to a host off this machine gives no usable gateway, although both the URL and the
  // key are present.
  MeetingExecutorDeps noGateway = deps(server.URL());
  noGateway.agentEnv = [](const Task&, const std::string&, int) {
    return std::map<std::string, std::string>{{"TAVIX_CLAUDE_GATEWAY_BASE_URL", "http://gw.example"},
                                              {"TAVIX_CLAUDE_GATEWAY_KEY", "sk-1"}};
  };
  // The completed case above recorded task-1, so the list is emptied first; otherwise the check
  // below would see that earlier start.
  started.clear();
  EXPECT_EQ(MeetingExecutor(noGateway).executeMeeting(Context::Background(), meetingTask(), "claude", 0).error().Message(),
            "meeting_gateway_unavailable");
  EXPECT_TRUE(started.empty()) << "refused before the start";
}

TEST(RenewingMeetingModelTest, CredentialsAreFetchedAfterEightMinutes) {
  testsupport::FakeServer first, second;
  first.On("POST", "/v1/chat/completions",
           Reply::JSON(200, Json{{"choices", Json::array({Json{{"message", Json{{"content", "one"}}}}})}}));
  second.On("POST", "/v1/chat/completions",
            Reply::JSON(200, Json{{"choices", Json::array({Json{{"message", Json{{"content", "two"}}}}})}}));
  auto clock = std::make_shared<testsupport::FakeClock>();
  tavix::Result<meetingprocessing::Gateway> g = meetingprocessing::GatewayFromEnv(
      {{"TAVIX_CLAUDE_GATEWAY_BASE_URL", first.URL()}, {"TAVIX_CLAUDE_GATEWAY_KEY", "old"}});
  ASSERT_TRUE(g);
  int renewals = 0;
  bool broken = false;
  // Captures by reference, so the test can count calls and flip broken while the model keeps the
  // same callback. The renewed gateway has another server as well as another key, so the answer
  // text shows which credentials were used.
  renewingMeetingModel model(*g, clock->Steady(), clock, [&](const Context&) -> tavix::Result<meetingprocessing::Gateway> {
    ++renewals;
    if (broken) return Fail(NewError("meeting_gateway_unavailable"));
    return meetingprocessing::GatewayFromEnv(
        {{"TAVIX_CLAUDE_GATEWAY_BASE_URL", second.URL()}, {"TAVIX_CLAUDE_GATEWAY_KEY", "new"}});
  });
  // Exactly 480 seconds is still within the allowed age; the one second added below makes 481 and
  // brings the renewal.
  clock->Advance(480s);
  EXPECT_EQ(model.Complete(Context::Background(), "p", "").value_or(""), "one");
  EXPECT_EQ(renewals, 0);
  clock->Advance(1s);
  EXPECT_EQ(model.Complete(Context::Background(), "p", "").value_or(""), "two");
  EXPECT_EQ(renewals, 1);
  EXPECT_EQ(second.RequestsTo("POST", "/v1/chat/completions").at(0).Header("Authorization"), "Bearer new");

  clock->Advance(481s);
  broken = true;
  EXPECT_EQ(model.Complete(Context::Background(), "p", "").error().Message(), "meeting_gateway_unavailable");
  broken = false;
  // The clock has not moved since the failure, so the credentials are still expired and the
  // callback runs again. The first renewal, the failed one and this one make three.
  EXPECT_EQ(model.Complete(Context::Background(), "p", "").value_or(""), "two");
  EXPECT_EQ(renewals, 3) << "a failed renewal is tried again by the next call";
}

}  // namespace
}  // namespace tavix::daemon
