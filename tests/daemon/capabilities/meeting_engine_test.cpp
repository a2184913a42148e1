// The meeting engine over real ffmpeg cuts of a generated tone and a scripted model:
// segments and their timings, progress reports, resume, the errors that end a run or
// only fail a chunk, silence, the minutes' retries and batches, and action ids.
#include <gtest/gtest.h>

#include <mutex>

#include "base/fs.h"
#include "base/process.h"
#include "base/strings.h"
#include "daemon/capabilities/meeting_engine.h"
#include "support/temp_home.h"

namespace tavix::daemon::meetingprocessing {
namespace {

// Answers in order through a function of (call number, prompt, audio).
class scriptedModel : public ModelClient {
 public:
  using Fn = std::function<tavix::Result<std::string>(int, const std::string&, const std::string&)>;
  explicit scriptedModel(Fn fn) : fn_(std::move(fn)) {}
  // Stores the prompt before calling the script, so the call number starts at 1 and counts
  // transcription and minutes calls together. The lock is held while the script runs, which keeps
  // numbers and prompts in step if calls come from several threads; a script must therefore not
  // call Complete itself.
  tavix::Result<std::string> Complete(const Context&, const std::string& prompt, const std::string& audio) override {
    std::lock_guard<std::mutex> lock(mu_);
    prompts.push_back(prompt);
    // Audio is passed for transcription and is empty for minutes. The scripts below use the same
    // test to tell the two kinds of call apart.
    if (!audio.empty()) ++audioCalls;
    return fn_(static_cast<int>(prompts.size()), prompt, audio);
  }
  // Read by the tests without the lock, which is fine once the run has returned.
  std::vector<std::string> prompts;
  int audioCalls = 0;

 private:
  std::mutex mu_;
  Fn fn_;
};

// Builds valid minutes that cite one segment. The two actions differ only in the blanks around
// their text and in the owner, so they must merge into one. The id goes in unescaped.
std::string minutesCiting(const std::string& id) {
  return R"({"summary":"Weekly sync","chapters":[{"title":"Status","summary":"Went well","sources":[")" + id +
         R"("]}],"decisions":[],"actions":[{"id":"x","text":" Send notes ","owner":"Ann","due":"","sources":[")" + id +
         R"("]},{"id":"y","text":"Send notes","owner":"","due":"","sources":[")" + id + R"("]}]})";
}

// Shares the generated recordings between the tests, while each test has its own work directory
// and list of reports.
class MeetingEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without ffmpeg the pointer stays null. SetUp then skips each test before tone() could read
    // through it.
    if (Preflight()) return;
    recordings = new testsupport::TempHome();
    // With chunks of 30 s, 65 s gives three (30, 30 and 5) and 20 s gives a single one. The call
    // numbers used in the scripts below rest on this.
    for (int seconds : {65, 20}) {
      ProcessSpec spec;
      spec.program = "ffmpeg";
      spec.args = {"-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(seconds),
                   "-ac", "1", "-ar", "8000", recordings->Join("tone" + std::to_string(seconds) + ".wav")};
      (void)RunProcess(Context::Background(), spec);
    }
  }
  static void TearDownTestSuite() {
    delete recordings;
    recordings = nullptr;
  }
  // Runs before each test body, so the suite is reported as skipped and not as failed on a machine
  // without the tools.
  void SetUp() override {
    if (Preflight()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed (scripts/install-deps installs them)";
  }
  std::string tone(int seconds) const { return recordings->Join("tone" + std::to_string(seconds) + ".wav"); }

  // Runs the engine once with a scripted model. The earlier segments are those of a previous run
  // to resume from; without them all chunks are transcribed.
  processOutcome run(std::shared_ptr<scriptedModel> model, const std::string& recording,
                     const std::vector<Segment>& earlier = {}, const std::string& locale = "en") {
    Engine e;
    e.Model = std::move(model);
    Input in{"meeting-1", "media-1", "run-1", locale};
    // Cleared so that a test with several runs sees the reports of the last one only.
    reports.clear();
    // Each run gets a new directory, counted from run1. The resume test looks into run2 by name,
    // so an additional run before it would break its paths.
    return e.Process(Context::Background(), in, recording, work.Join("run" + std::to_string(++runs)), earlier,
                     [this](const Context&, const Progress& p) {
                       // A copy is kept, as the progress belongs to the engine. The empty error
                       // returned after it lets the run go on.
                       reports.push_back(p);
                       return Error{};
                     });
  }

  static testsupport::TempHome* recordings;
  testsupport::TempHome work;
  std::vector<Progress> reports;
  int runs = 0;
};
testsupport::TempHome* MeetingEngineTest::recordings = nullptr;

TEST_F(MeetingEngineTest, SixtyFiveSecondsGiveThreeChunksTranscribedAndSummarised) {
  auto model = std::make_shared<scriptedModel>([](int, const std::string& prompt, const std::string& audio)
                                                   -> tavix::Result<std::string> {
    // The blanks around the words must be trimmed, as the check of the segments below expects
    // plain "words".
    if (!audio.empty()) return std::string("  words  ");
    // The minutes come wrapped in a Markdown code fence, which the engine has to strip before
    // parsing.
    return "```json\n" + minutesCiting("s000001") + "\n```";
    (void)prompt;
  });
  processOutcome out = run(model, tone(65));
  ASSERT_FALSE(out.err) << out.err.Message();
  const std::vector<Segment>& s = *out.result.Segments;
  // Fatal, because the checks below index three segments.
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].ID, "s000000");
  EXPECT_EQ(s[1].ID, "s000001");
  EXPECT_EQ(s[2].ID, "s000002");
  EXPECT_EQ(s[0].Start, 0);
  EXPECT_NEAR(s[0].End, 30, 0.1);
  // Exact, unlike the ends: a chunk starts where the one before it ended, so no gap or overlap
  // builds up. The ends have a tolerance because the real cut need not fall exactly on 30 or 60.
  EXPECT_EQ(s[1].Start, s[0].End);
  EXPECT_NEAR(s[1].End, 60, 0.1);
  EXPECT_LE(s[2].End, out.result.Duration) << "no chunk ends after the playback";
  EXPECT_NEAR(s[2].End, out.result.Duration, 0.2);
  EXPECT_NEAR(out.result.Duration, 65, 0.2);
  for (const Segment& seg : s) {
    EXPECT_TRUE(seg.OK);
    EXPECT_EQ(seg.Text, "words");
  }
  EXPECT_TRUE(PathExists(out.playback));
  EXPECT_EQ(model->audioCalls, 3);
  EXPECT_TRUE(HasPrefix(model->prompts[0], "Transcribe only the supplied audio"));
  EXPECT_FALSE(Contains(model->prompts[0], "Simplified"));
  // Calls 1 to 3 were the chunks, so index 3 is the first minutes prompt.
  EXPECT_TRUE(HasPrefix(model->prompts[3], "Generate meeting minutes in locale \"en\""));

  std::vector<std::string> stages;
  // Folds each report into one string such as "transcribing:2/3", so that the stages, their order
  // and their counters are compared at once.
  for (const Progress& p : reports) stages.push_back(p.Stage + ":" + std::to_string(p.Current) + "/" + std::to_string(p.Total));
  EXPECT_EQ(stages, (std::vector<std::string>{"preparing:0/0", "transcribing:1/3", "transcribing:2/3",
                                              "transcribing:3/3", "summarizing:3/3"}));
  // This is the report transcribing:2/3, and it carries the segments finished so far, not just the
  // latest one.
  EXPECT_EQ(reports[2].Segments.size(), 2u);

  // The two actions are one (same text up to white space, same sources).
  ASSERT_EQ(out.result.Minutes.Actions->size(), 1u);
  const Action& a = (*out.result.Minutes.Actions)[0];
  // The first of the two equal actions is the one kept, as the second has no owner.
  EXPECT_EQ(a.Owner, "Ann");
  // The model's own id "x" has been replaced by 64 lower-case hex digits, the length of a SHA-256
  // in hex.
  EXPECT_EQ(a.ID.size(), 64u);
  EXPECT_EQ(a.ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(Validate(out.result));
}

TEST_F(MeetingEngineTest, ResumeSkipsTranscribedChunksOnly) {
  auto first = std::make_shared<scriptedModel>([](int, const std::string&, const std::string& audio)
                                                   -> tavix::Result<std::string> {
    if (!audio.empty()) return std::string("first pass");
    return minutesCiting("s000000");
  });
  processOutcome done = run(first, tone(65));
  ASSERT_FALSE(done.err) << done.err.Message();
  // A copy, changed below so that just the first segment can still be reused.
  std::vector<Segment> earlier = *done.result.Segments;
  earlier[1].OK = false;  // failed last time: transcribed again
  earlier[1].Text.clear();
  earlier[2].End += 1e-9;  // another cut: transcribed again

  auto second = std::make_shared<scriptedModel>([](int, const std::string&, const std::string& audio)
                                                    -> tavix::Result<std::string> {
    if (!audio.empty()) return std::string("second pass");
    return minutesCiting("s000000");
  });
  processOutcome again = run(second, tone(65), earlier);
  ASSERT_FALSE(again.err) << again.err.Message();
  // Two of the three chunks went to the model: the failed one and the one whose end had moved,
  // even by a billionth of a second.
  EXPECT_EQ(second->audioCalls, 2);
  const std::vector<Segment>& s = *again.result.Segments;
  // The text of the first run shows that this segment was taken over and not transcribed again.
  EXPECT_EQ(s[0].Text, "first pass");
  EXPECT_EQ(s[1].Text, "second pass");
  EXPECT_EQ(s[2].Text, "second pass");
  EXPECT_FALSE(PathExists(work.Join("run2/chunks/000000.wav.mp3"))) << "a reused chunk is not re-encoded";
  EXPECT_TRUE(PathExists(work.Join("run2/chunks/000001.wav.mp3")));
}

TEST_F(MeetingEngineTest, ChunkFailuresFatalAndOtherwise) {
  // A 401 on the third chunk ends the run after two transcribing reports.
  auto denied = std::make_shared<scriptedModel>([](int n, const std::string&, const std::string&)
                                                    -> tavix::Result<std::string> {
    // Chunks are transcribed in order and before any minutes call, so call 3 is the third chunk.
    if (n == 3) return Fail(NewError("meeting_gateway_http_401"));
    return std::string("ok");
  });
  processOutcome out = run(denied, tone(65));
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.Message(), "meeting_gateway_http_401");
  EXPECT_EQ(reports.size(), 3u);  // preparing, transcribing 1 and 2
  // The segments already transcribed are not in the result of a failed run; they reached the
  // caller through the progress reports.
  EXPECT_FALSE(out.result.Segments.has_value());

  // Exhausted retries only fail that chunk: the run goes on, partial.
  auto flaky = std::make_shared<scriptedModel>([](int n, const std::string&, const std::string& audio)
                                                   -> tavix::Result<std::string> {
    // The minutes must cite a chunk that succeeded. s000000 did, while a reference to the failed
    // s000002 would be refused.
    if (audio.empty()) return minutesCiting("s000000");
    if (n == 3) return Fail(NewError("meeting_gateway_retry_exhausted"));
    return std::string("ok");
  });
  out = run(flaky, tone(65));
  // The same kind of failure that ends other runs leaves this one usable: the result is marked
  // partial and the third segment is not OK.
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_TRUE(out.result.Partial);
  EXPECT_FALSE((*out.result.Segments)[2].OK);

  // Every chunk failed: nothing to summarise.
  auto broken = std::make_shared<scriptedModel>([](int, const std::string&, const std::string&)
                                                    -> tavix::Result<std::string> {
    return Fail(NewError("meeting_gateway_empty_response"));
  });
  // The 20 s tone has one chunk, so a single failed call is enough to leave no transcript at all.
  EXPECT_EQ(run(broken, tone(20)).err.Message(), "meeting_transcription_failed");
}

TEST_F(MeetingEngineTest, SilenceIsANoSpeechResultWithoutMinutes) {
  // Blanks and a line break alone must count as silence after trimming, not as text.
  auto quiet = std::make_shared<scriptedModel>([](int, const std::string&, const std::string&)
                                                   -> tavix::Result<std::string> { return std::string(" \n "); });
  processOutcome out = run(quiet, tone(20));
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_TRUE(out.result.NoSpeech);
  EXPECT_EQ(quiet->prompts.size(), 1u) << "no minutes call";
  // The last report is still the transcription, so the summarizing stage was not announced either.
  EXPECT_EQ(reports.back().Stage, "transcribing");
  // The minutes were never filled, so the list is unset and not just empty.
  EXPECT_FALSE(out.result.Minutes.Chapters.has_value());
}

TEST_F(MeetingEngineTest, MinutesGetOneCorrectionAndAreConvertedForSimplifiedChinese) {
  auto model = std::make_shared<scriptedModel>([](int n, const std::string&, const std::string& audio)
                                                   -> tavix::Result<std::string> {
    if (!audio.empty()) return std::string("會議開始");
    // The tone has one chunk, so call 2 is the first attempt at the minutes and call 3 the
    // correction.
    if (n == 2) return minutesCiting("s000009");  // cites no segment: corrected once
    return R"({"summary":"討論進度","chapters":[{"title":"開始","summary":"說明","sources":["s000000"]}],"decisions":[],"actions":[]})";
  });
  processOutcome out = run(model, tone(20), {}, "zh-Hans");
  ASSERT_FALSE(out.err) << out.err.Message();
  // One transcription, one refused answer and one correction. Fatal, because the prompts are
  // indexed below.
  ASSERT_EQ(model->prompts.size(), 3u);
  EXPECT_TRUE(HasSuffix(model->prompts[0], "do not translate or paraphrase."));
  EXPECT_TRUE(Contains(model->prompts[2], "\nThe previous response violated the JSON contract"));
  // The transcript is converted as well as the minutes, though the script answers both in
  // traditional characters.
  EXPECT_EQ((*out.result.Segments)[0].Text, "会议开始");
  EXPECT_EQ(out.result.Minutes.Summary, "讨论进度");
  EXPECT_EQ((*out.result.Minutes.Chapters)[0].Title, "开始");

  auto stubborn = std::make_shared<scriptedModel>([](int, const std::string&, const std::string& audio)
                                                      -> tavix::Result<std::string> {
    if (!audio.empty()) return std::string("words");
    return std::string("not json");
  });
  EXPECT_EQ(run(stubborn, tone(20)).err.Message(), "meeting_invalid_minutes");
  // One transcription and two attempts at the minutes: after a single correction the run gives up.
  EXPECT_EQ(stubborn->prompts.size(), 3u);

  auto down = std::make_shared<scriptedModel>([](int, const std::string&, const std::string& audio)
                                                  -> tavix::Result<std::string> {
    if (!audio.empty()) return std::string("words");
    return Fail(NewError("meeting_gateway_retry_exhausted"));
  });
  // The gateway's own error is kept and not turned into meeting_invalid_minutes, which stands for
  // answers that could not be used.
  EXPECT_EQ(run(down, tone(20)).err.Message(), "meeting_gateway_retry_exhausted");
  EXPECT_EQ(down->prompts.size(), 2u) << "a failing minutes call is not retried";
}

TEST_F(MeetingEngineTest, LongTranscriptsAreBatchedAndMerged) {
  // 2 x 40 kB of text: two batches, two partial minutes, one merge.
  Result r;
  r.Duration = 60;
  // The transcript is built by hand and given straight to generateMinutes, so no audio is sent and
  // the script's call 1 is already the first batch.
  r.Segments = std::vector<Segment>{{"s000000", 0, 30, std::string(40000, 'a'), true},
                                    {"s000001", 30, 60, std::string(40000, 'b'), true}};
  auto model = std::make_shared<scriptedModel>([](int n, const std::string& prompt, const std::string&)
                                                   -> tavix::Result<std::string> {
    // Each partial answer cites the segment of its own batch: s000000 for the first, s000001 for
    // the second.
    if (n == 1) return minutesCiting("s000000");
    if (n == 2) return minutesCiting("s000001");
    EXPECT_TRUE(Contains(prompt, "Weekly sync")) << "the merge sees the partial minutes";
    return R"({"summary":"Merged","chapters":[],"decisions":[],"actions":[]})";
  });
  Engine e;
  e.Model = model;
  // Called directly because a recording that yields this much text would be needed to get here
  // through Process.
  tavix::Result<Minutes> m = e.generateMinutes(Context::Background(), Input{"m", "x", "r", "en"}, r);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Summary, "Merged");
  ASSERT_EQ(model->prompts.size(), 3u);
  EXPECT_TRUE(Contains(model->prompts[0], std::string(40000, 'a')));
  // The second segment's text must be absent from the first prompt, which shows that the batches
  // split the transcript between segments.
  EXPECT_FALSE(Contains(model->prompts[0], std::string(40000, 'b')));

  // One segment of 60001 characters makes the whole call fail, although the two before it still
  // went through in batches of their own.
  r.Segments->push_back({"s000002", 60, 60.05, std::string(60001, 'c'), true});
  EXPECT_EQ(e.generateMinutes(Context::Background(), Input{}, r).error().Message(), "meeting_invalid_minutes");
}

TEST_F(MeetingEngineTest, UnreadableMediaAndCancel) {
  // The file exists and can be opened, so the failure comes from its content and not from a
  // missing path.
  ASSERT_FALSE(WriteFileAtomic(work.Join("junk.wav"), "not audio at all", 0600));
  auto model = std::make_shared<scriptedModel>([](int, const std::string&, const std::string&)
                                                   -> tavix::Result<std::string> { return std::string("x"); });
  EXPECT_EQ(run(model, work.Join("junk.wav")).err.Message(), "meeting_media_conversion_failed");

  auto [ctx, cancel] = WithCancel(Context::Background());
  Engine e;
  e.Model = model;
  // Cancelled before Process starts, which makes the outcome independent of how fast ffmpeg runs.
  cancel();
  processOutcome out = e.Process(ctx, Input{"m", "x", "r", "en"}, tone(20), work.Join("cancelled"), {},
                                 [](const Context&, const Progress&) { return Error{}; });
  // Compared with Is and not by message, so the cancellation may be wrapped in another error.
  EXPECT_TRUE(Is(out.err, ErrCanceled)) << out.err.Message();
}

TEST(MeetingActionIDsTest, ContentDerivedAndDeduplicated) {
  Result r;
  // The first two actions are equal once the text is trimmed and the sources are put in order. The
  // third cites one source less, so it counts as another action and stays.
  r.Minutes.Actions = std::vector<Action>{{"", "Write", "", "", std::vector<std::string>{"s2", "s1"}},
                                          {"", " Write ", "", "", std::vector<std::string>{"s1", "s2"}},
                                          {"", "Write", "", "", std::vector<std::string>{"s1"}}};
  normalizeActions(r, "meet");
  ASSERT_EQ(r.Minutes.Actions->size(), 2u);
  const Action& a = (*r.Minutes.Actions)[0];
  // sha256("meet\nWrite\ns1,s2")
  EXPECT_EQ(a.ID, "34df5c675c6d370047aef62f4d02a2a67fd275587db145b9c39033eef3b46f4a");
  // Sorting is done for the hash alone: the id is built from s1,s2 while the action still lists s2
  // before s1.
  EXPECT_EQ(*a.Sources, (std::vector<std::string>{"s2", "s1"})) << "the sources keep their order";
}

}  // namespace
}  // namespace tavix::daemon::meetingprocessing
