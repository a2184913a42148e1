/*
 * Checks the reporter that keeps the latest token counts of each model and sends them together in
 * one PUT, either once no report has come for two seconds or at once when it is closed. A
 * recording putter takes the place of the server, and a manual clock drives the wait. Timed tests
 * go step by step: report, wait until the reporter sleeps on the clock, advance it, then wait for
 * the PUT. Advancing before the sleep has begun would leave the timer waiting for time that has
 * already passed.
 */
#include "localrun/usage.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/manual_clock.h"

namespace tavix::localrun {
namespace {

using namespace std::chrono_literals;

// Records every PUT; the first `failures` of them fail.
class RecordingPutter : public localRunUsagePutter {
 public:
  struct Put {
    std::string path;
    Json body;
  };
  Error PutJSON(const Context&, std::string_view path, const OrderedJson& body, cli::DecodeInto) const override {
    std::lock_guard lk(mu_);
    // A PUT that is about to fail is recorded too, so the counts in the tests are attempts, not
    // successes.
    puts_.push_back({std::string(path), Json::parse(body.dump())});
    cv_.notify_all();
    if (failures_ > 0) {
      --failures_;
      return NewError("server unavailable");
    }
    return {};
  }
  void FailNext(int n) {
    std::lock_guard lk(mu_);
    failures_ = n;
  }
  // Returns a copy, so a test can look through it while the reporter goes on sending.
  std::vector<Put> Puts() const {
    std::lock_guard lk(mu_);
    return puts_;
  }
  // Waits at most 10 seconds of real time, whatever the manual clock shows, and returns false if
  // the PUT does not come.
  bool WaitForPuts(std::size_t n) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return puts_.size() >= n; });
  }

 private:
  // Everything is mutable because PutJSON is const in the interface and still has to record.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<Put> puts_;
  mutable int failures_ = 0;
};

localCLIUsage snapshot(std::string provider, std::string model, std::int64_t input, std::int64_t output = 0) {
  return localCLIUsage{std::move(provider), std::move(model), input, output, 0, 0};
}

class UsageTest : public ::testing::Test {
 protected:
  localRunUsageReporter reporter(std::string runID) {
    // The 2 s here is the quiet time that the clock steps in the tests are measured against.
    return newLocalRunUsageReporter(putter, std::move(runID), 2s, clock);
  }
  std::shared_ptr<RecordingPutter> putter = std::make_shared<RecordingPutter>();
  std::shared_ptr<testsupport::ManualClock> clock = std::make_shared<testsupport::ManualClock>();
};

TEST_F(UsageTest, CloseSendsTheNormalisedSnapshotsAtOnceAndWaitsForThePut) {
  localRunUsageReporter r = reporter("run/1");
  // The provider is trimmed and put in lower case, and a blank model becomes "unknown".
  r.Report(localCLIUsage{" Claude ", "  ", 10, 20, 3, 4});
  r.Report(snapshot("  ", "m", 1));           // no provider
  r.Report(localCLIUsage{"codex", "m", 1, -1, 0, 0});  // a negative count
  r.Close();  // well inside the debounce time

  // Read without waiting, since Close returns only after its PUT has finished.
  auto puts = putter->Puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].path, "/api/local-runs/run%2F1/usage");
  EXPECT_EQ(puts[0].body, Json::parse(R"({"usage":[{"provider":"claude","model":"unknown","input_tokens":10,
      "output_tokens":20,"cache_read_tokens":3,"cache_write_tokens":4}]})"));
  r.Report(snapshot("claude", "x", 1));  // closed: ignored
  r.Close();
  EXPECT_EQ(putter->Puts().size(), 1u);
}

TEST_F(UsageTest, OnePutADebounceAfterTheLastReportCarryingTheLatestOfEachModel) {
  localRunUsageReporter r = reporter("R");
  r.Report(snapshot("claude", "opus", 1));
  ASSERT_TRUE(clock->WaitForSleeps(1));  // the debounce timer runs
  clock->Advance(1s);
  r.Report(snapshot("claude", "opus", 5));
  // Sleeps are counted from the start of the test, so the second report is awaited as 2 and the
  // third as 3.
  ASSERT_TRUE(clock->WaitForSleeps(2));  // restarted from its full length by each report
  r.Report(snapshot("claude", "haiku", 7));
  ASSERT_TRUE(clock->WaitForSleeps(3));
  clock->Advance(1s);                    // 2 s after the first report, 1 s after the last
  EXPECT_TRUE(putter->Puts().empty());
  // The last report came at 1 s, so the PUT is due at 3 s, which is reached here.
  clock->Advance(1s);
  ASSERT_TRUE(putter->WaitForPuts(1));

  auto puts = putter->Puts();
  ASSERT_EQ(puts.size(), 1u);
  std::map<std::string, std::int64_t> byModel;
  for (const Json& u : puts[0].body["usage"]) byModel[u["model"]] = u["input_tokens"];
  // Opus is 5, not 6: a later snapshot replaces the earlier one of its model and is not added to
  // it.
  EXPECT_EQ(byModel, (std::map<std::string, std::int64_t>{{"haiku", 7}, {"opus", 5}}));
  r.Close();  // nothing changed since: no second PUT
  EXPECT_EQ(putter->Puts().size(), 1u);
}

TEST_F(UsageTest, AnUnboundReporterSendsNothingUntilARunIsBound) {
  localRunUsageReporter never = reporter("");
  never.Report(snapshot("claude", "opus", 1));
  never.Close();
  EXPECT_TRUE(putter->Puts().empty());

  localRunUsageReporter r = reporter("");
  r.Report(snapshot("claude", "opus", 2));
  ASSERT_TRUE(clock->WaitForSleeps(1));
  clock->Advance(2s);  // the timer fires with no run to send to
  // A new snapshot starts the next wait only once that fire has been handled.
  r.Report(snapshot("claude", "opus", 3));
  ASSERT_TRUE(clock->WaitForSleeps(2));
  EXPECT_TRUE(putter->Puts().empty());
  // Binding trims the ID and starts a wait of its own, because counts gathered without a run are
  // still unsent.
  r.BindRun(" R ");
  ASSERT_TRUE(clock->WaitForSleeps(3));
  EXPECT_TRUE(putter->Puts().empty());
  clock->Advance(2s);
  ASSERT_TRUE(putter->WaitForPuts(1));
  EXPECT_EQ(putter->Puts()[0].path, "/api/local-runs/R/usage");
  r.Close();
}

TEST_F(UsageTest, AFailedPutIsRepeatedByTheNextSend) {
  putter->FailNext(1);
  localRunUsageReporter r = reporter("R");
  r.Report(snapshot("claude", "opus", 3));
  ASSERT_TRUE(clock->WaitForSleeps(1));
  clock->Advance(2s);
  ASSERT_TRUE(putter->WaitForPuts(1));
  r.BindRun("R");  // no new snapshot: only the dirty mark makes the next send go out
  ASSERT_TRUE(clock->WaitForSleeps(2));
  clock->Advance(2s);
  ASSERT_TRUE(putter->WaitForPuts(2));
  EXPECT_EQ(putter->Puts()[1].body["usage"][0]["input_tokens"], 3);
  r.Close();
  // The repeated PUT succeeded and cleared the mark, so Close had nothing more to send.
  EXPECT_EQ(putter->Puts().size(), 2u);
}

}  // namespace
}  // namespace tavix::localrun
