/*
 * Checks the on-disk queue that keeps a run's messages, usage and status until the server has
 * taken them. Entries are JSON files in one folder per run; a sync drops the expired ones, sends
 * the rest run by run and deletes what was accepted. The tests write entries, move a fake clock to
 * give them their age and order, sync against a fake server, and then compare the requests, the
 * files left, the counts and the warnings. How a send fails decides what follows: a rejected
 * message stays behind alone, while a busy server holds back the rest of that run.
 */
#include "localrun/spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "localrun/localrun_fixture.h"
#include "support/fake_clock.h"

namespace tavix::localrun {
namespace {

using namespace std::chrono_literals;
using testing::LocalRunTest;
using testing::textMessage;
namespace fs = std::filesystem;

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison with
// 0700 or 0600 is exact.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A folder that does not exist gives an empty list, because the error code overload does not
// throw. The names are sorted since directory iteration has no fixed order.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class SpoolTest : public LocalRunTest {
 protected:
  SpoolTest() {
    // The spool takes its time from this clock, so a test sets the creation times, the expiry and
    // the sending order by moving it.
    spool->SetClock(clock);
    spool->SetRetryBackoffs({});  // one try each: the rejections below are final
    // By default every message is accepted; tests that need a refusal set a handler for the exact
    // path of a run.
    server.On("POST", "/api/local-runs/*", testsupport::Reply::JSON(201, {{"id", "m"}}));
  }
  // Finds the folder the way the spool does, through safeSpoolName, so the tests do not depend on
  // how a run ID is turned into a file name.
  std::string runDir(const std::string& run) const { return JoinPath(spool->Dir(), safeSpoolName(run)); }

  // Default member initialisers run before the constructor body, so the clock exists when the
  // spool is given it.
  std::shared_ptr<testsupport::FakeClock> clock = std::make_shared<testsupport::FakeClock>();
};

TEST_F(SpoolTest, WriteKeepsOnePrivateFilePerKeyAndFillsTheSource) {
  // Blanks around the run ID and the key are trimmed, so this entry and the next one share a file:
  // three writes leave two files.
  ASSERT_FALSE(spool->Write(" run-1 ", textMessage("first", " k1 ")));
  // Makes the two writes of k1 differ in time; the 03:04:06 expected below shows that the later
  // write replaced the time as well as the content.
  clock->Advance(1s);
  localCLIMessage second = textMessage("second", "k1");
  second.Source = "claude";
  ASSERT_FALSE(spool->Write("run-1", second));
  ASSERT_FALSE(spool->Write("run-1", textMessage("other", "k2")));

  EXPECT_EQ(modeOf(spool->Dir()), 0700u);
  EXPECT_EQ(modeOf(runDir("run-1")), 0700u);
  std::vector<std::string> want{safeSpoolName("k1") + ".json", safeSpoolName("k2") + ".json"};
  // The order of the keys says nothing about the order of their safe names, so both sides are
  // sorted before they are compared.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(filesIn(runDir("run-1")), want);

  const std::string path = JoinPath(runDir("run-1"), safeSpoolName("k1") + ".json");
  EXPECT_EQ(modeOf(path), 0600u);
  auto text = ReadFile(path);
  ASSERT_TRUE(text);
  // Compared as exact text, which fixes the order of the fields, the trimmed run ID and key, and
  // the closing newline.
  EXPECT_EQ(*text, "{\"run_id\":\"run-1\",\"message\":{\"type\":\"text\",\"content\":\"second\","
                   "\"source\":\"claude\",\"source_key\":\"k1\"},\"created_at\":\"2026-01-02T03:04:06Z\"}\n");

  auto list = spool->entries("run-1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  for (const localRunSpoolFile& f : *list) {
    // A source given by the caller is kept; an empty one is filled with "local-run", as for k2.
    EXPECT_EQ(f.Entry.Message.Source, f.Entry.Message.SourceKey == "k1" ? "claude" : "local-run");
  }
  EXPECT_EQ(spool->Count(""), 2u);
}

TEST_F(SpoolTest, WriteRefusesBlankRunOrKeyAndCreatesNothing) {
  struct Case {
    std::string run, key, want;
  } cases[] = {{"  ", "k", "run ID is required"}, {"run-1", " ", "source_key is required"}};
  for (const Case& c : cases) {
    Error err = spool->Write(c.run, textMessage("x", c.key));
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.Message(), c.want);
  }
  // Both checks come before any folder is made, so a refused write leaves no trace on disk.
  EXPECT_FALSE(PathExists(spool->Dir()));
}

// A spool folder that was never created counts as an empty queue, not as an error. The free
// function also accepts a null spool and then reports no error.
TEST_F(SpoolTest, MissingSpoolListsEmptyAndSyncsNothing) {
  auto list = spool->entries("");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(spool->Count("run-1"), 0u);
  localRunSyncResult r = spool->Sync(Context::Background(), verbs.get(), "");
  EXPECT_EQ(r.Sent, 0u);
  EXPECT_EQ(r.Remaining, 0u);
  EXPECT_FALSE(r.Err);
  r = syncPendingLocalRunSpool(Context::Background(), verbs.get(), nullptr, "");
  EXPECT_FALSE(r.Err);
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(SpoolTest, EntriesOlderThanSevenDaysAreDeletedNotSent) {
  ASSERT_FALSE(spool->Write("run-1", textMessage("old", "old")));
  // Eight days puts the first entry one day past the limit, while the second is written at the new
  // time and is fresh.
  clock->Advance(8 * 24h);
  ASSERT_FALSE(spool->Write("run-1", textMessage("new", "new")));

  localRunSyncResult r = spool->Sync(Context::Background(), verbs.get(), "");
  EXPECT_EQ(r.Sent, 1u);
  // An expired entry is counted neither as sent nor as remaining, so two writes end as 1 and 0.
  EXPECT_EQ(r.Remaining, 0u);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(postedKeys("/api/local-runs/run-1/messages"), (std::vector<std::string>{"new"}));
  EXPECT_TRUE(filesIn(runDir("run-1")).empty());
}

// Sending is grouped by run and ordered by time within a run. With b1 written at 0 s, a2 at 1 s,
// b2 at 2 s and a1 at -8 s, run-A sends a1 before a2, and a2 goes before b1 although b1 is older.
TEST_F(SpoolTest, SyncSendsRunsInOrderOldestFirstAndEscapesTheRunID) {
  ASSERT_FALSE(spool->Write("run-B", textMessage("b1", "b1")));
  clock->Advance(1s);
  ASSERT_FALSE(spool->Write("run-A", textMessage("a2", "a2")));
  clock->Advance(1s);
  ASSERT_FALSE(spool->Write("run-B", textMessage("b2", "b2")));
  clock->Advance(-10s);  // written "before" a2: the order is by time, not by writing
  ASSERT_FALSE(spool->Write("run-A", textMessage("a1", "a1")));
  ASSERT_FALSE(spool->Write("../x", textMessage("z", "z")));

  localRunSyncResult r = spool->Sync(Context::Background(), verbs.get(), "");
  EXPECT_EQ(r.Sent, 5u);
  EXPECT_EQ(r.Remaining, 0u);
  EXPECT_FALSE(r.Err);
  std::vector<std::string> order;
  // The target is used because the escaped form of the run ID "../x" must be visible: its slash
  // arrives as %2F.
  for (const auto& req : server.Requests()) order.push_back(req.target + " " + req.JSONBody().value("source_key", ""));
  EXPECT_EQ(order, (std::vector<std::string>{
                       "/api/local-runs/..%2Fx/messages z",
                       "/api/local-runs/run-A/messages a1",
                       "/api/local-runs/run-A/messages a2",
                       "/api/local-runs/run-B/messages b1",
                       "/api/local-runs/run-B/messages b2",
                   }));
}

TEST_F(SpoolTest, SyncOfOneRunLeavesTheOthers) {
  ASSERT_FALSE(spool->Write("run-A", textMessage("a", "a")));
  ASSERT_FALSE(spool->Write("run-B", textMessage("b", "b")));
  localRunSyncResult r = spool->Sync(Context::Background(), verbs.get(), " run-B ");
  EXPECT_EQ(r.Sent, 1u);
  // Remaining covers only the run that was asked for; the entry of run-A is still on disk but is
  // not counted here.
  EXPECT_EQ(r.Remaining, 0u);
  EXPECT_EQ(spool->Count("run-A"), 1u);
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(SpoolTest, SyncWithAnEndedContextPostsNothing) {
  ASSERT_FALSE(spool->Write("run-1", textMessage("a", "a")));
  ASSERT_FALSE(spool->Write("run-1", textMessage("b", "b")));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the sync starts, so both entries must stay on disk and be reported as
  // remaining together with the cancel error.
  cancel();
  localRunSyncResult r = spool->Sync(ctx, verbs.get(), "");
  EXPECT_EQ(r.Sent, 0u);
  EXPECT_EQ(r.Remaining, 2u);
  EXPECT_TRUE(Is(r.Err, ErrCanceled));
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(spool->Count(""), 2u);
}

TEST_F(SpoolTest, ARejectedEntryStaysAndTheOthersGo) {
  server.OnHandler("POST", "/api/local-runs/run-1/messages", [](const net::ServerRequest& req) {
    auto body = ParseJSON(req.body);
    // A 422 is a final no to this one entry, so the sync goes on to k3. Compare the 503 in the
    // test on holding back, which stops the run.
    if (body && body->value("source_key", "") == "k2") return net::ServerResponse::Text(422, "{\"error\":\"no\"}");
    return net::ServerResponse::Text(201, "{\"id\":\"m\"}");
  });
  for (const char* k : {"k1", "k2", "k3"}) {
    ASSERT_FALSE(spool->Write("run-1", textMessage(k, k)));
    // Distinct times give the three entries a defined order, with the refused one in the middle.
    clock->Advance(1s);
  }
  localRunSyncResult r = spool->Sync(Context::Background(), verbs.get(), "");
  EXPECT_EQ(r.Sent, 2u);
  EXPECT_EQ(r.Remaining, 1u);
  ASSERT_TRUE(r.Err);
  EXPECT_NE(r.Err.Message().find("422"), std::string::npos) << r.Err.Message();
  EXPECT_EQ(filesIn(runDir("run-1")), (std::vector<std::string>{safeSpoolName("k2") + ".json"}));
}

TEST_F(SpoolTest, ADamagedFileIsSetAsideAndTheScopeStillDrainsAndExpires) {
  ASSERT_FALSE(spool->Write("run-1", textMessage("old", "old")));
  clock->Advance(8 * 24h);
  ASSERT_FALSE(spool->Write("run-1", textMessage("good", "good")));
  // The name has the ending of a real entry, so the listing picks the file up, and the JSON in it
  // breaks off in the middle.
  const std::string bad = JoinPath(runDir("run-1"), std::string(64, 'a') + ".json");
  ASSERT_FALSE(WriteFileAtomic(bad, "{\"run_id\": \"run-1\", \"message\": ", 0600));

  // Counting already reads the entries, so this call is what renames the damaged file and warns.
  // Only "good" counts: "old" is past its seven days and the damaged file is no entry.
  EXPECT_EQ(spool->Count("run-1"), 1u);
  ASSERT_EQ(Warnings().size(), 1u);
  EXPECT_NE(Warnings()[0].find(bad), std::string::npos) << Warnings()[0];
  EXPECT_FALSE(PathExists(bad));
  EXPECT_TRUE(PathExists(bad + ".bad"));

  localRunSyncResult r = spool->Sync(Context::Background(), verbs.get(), "");
  EXPECT_EQ(r.Sent, 1u);
  EXPECT_EQ(r.Remaining, 0u);
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(postedKeys("/api/local-runs/run-1/messages"), (std::vector<std::string>{"good"}));
  // The expired entry and the sent one are gone. The renamed file stays for someone to look at,
  // and does not count as remaining.
  EXPECT_EQ(filesIn(runDir("run-1")), (std::vector<std::string>{std::string(64, 'a') + ".json.bad"}));
  EXPECT_EQ(Warnings().size(), 1u);  // set aside once, not warned of again
}

TEST_F(SpoolTest, AFailedRenameNamesItsStepAndLeavesNoTemporaryFile) {
  // A folder where the entry's file belongs makes the last step of the write fail.
  const std::string target = JoinPath(runDir("run-1"), safeSpoolName("k") + ".json");
  // Creates the run's folder too. A file cannot be renamed over a directory, so the write gets as
  // far as its temporary file and fails at the rename.
  ASSERT_FALSE(MkdirAll(JoinPath(target, "inside"), 0700));
  Error err = spool->Write("run-1", textMessage("x", "k"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("rename local run spool entry: ", 0), 0u) << err.Message();
  // The one name left is the directory made above, which shows that the temporary file was removed
  // after the failure.
  EXPECT_EQ(filesIn(runDir("run-1")), (std::vector<std::string>{safeSpoolName("k") + ".json"}));
}

TEST_F(SpoolTest, AnEntryAboveTheSizeLimitIsSetAsideUnreadAndTheRestDrains) {
  ASSERT_FALSE(spool->Write("run-1", textMessage("small", "small")));
  // Valid, but padded past the limit: a reader without the limit would send it.
  const std::string big = JoinPath(runDir("run-1"), std::string(64, 'b') + ".json");
  std::string text = R"({"run_id":"run-1","message":{"type":"text","content":"big","source_key":"big"},)"
                     R"("created_at":"2026-01-02T03:04:05Z"})";
  // Trailing spaces are valid JSON. Adding as many as the limit to text that is not empty always
  // puts the file over it.
  text.append(kLocalRunSpoolEntryMaxBytes, ' ');
  ASSERT_FALSE(WriteFileAtomic(big, text, 0600));

  localRunSyncResult r = spool->Sync(Context::Background(), verbs.get(), "");
  EXPECT_EQ(r.Sent, 1u);
  EXPECT_EQ(r.Remaining, 0u);
  EXPECT_EQ(postedKeys("/api/local-runs/run-1/messages"), (std::vector<std::string>{"small"}));
  EXPECT_TRUE(PathExists(big + ".bad"));
  ASSERT_EQ(Warnings().size(), 1u);
  EXPECT_NE(Warnings()[0].find("exceeds"), std::string::npos) << Warnings()[0];
}

// An entry the server could not take now (it is away or overloaded) holds back the
// later entries of its run and the run's result, so that they reach the server in
// their order later; another run's entries and result go meanwhile.
TEST_F(SpoolTest, AnEntryTheServerCouldNotTakeHoldsBackTheRestOfItsRun) {
  server.OnHandler("POST", "/api/local-runs/run-1/messages", [](const net::ServerRequest& req) {
    auto body = ParseJSON(req.body);
    // A 503 says "not now", unlike a 422, so k3 must not overtake k2.
    if (body && body->value("source_key", "") == "k2") return net::ServerResponse::Text(503, "{\"error\":\"busy\"}");
    return net::ServerResponse::Text(201, "{\"id\":\"m\"}");
  });
  server.On("PATCH", "/api/local-runs/*", testsupport::Reply::JSON(200, Json::object()));
  for (const char* k : {"k1", "k2", "k3"}) {
    ASSERT_FALSE(spool->Write("run-1", textMessage(k, k)));
    // The same keys are used in both runs, which shows that holding back one run does not touch
    // the other.
    ASSERT_FALSE(spool->Write("run-2", textMessage(k, k)));
    clock->Advance(1s);
  }
  ASSERT_FALSE(spool->WriteFinal("run-1", localRunFinalKind::Status, OrderedJson{{"status", "completed"}}));
  ASSERT_FALSE(spool->WriteFinal("run-2", localRunFinalKind::Status, OrderedJson{{"status", "completed"}}));

  localRunSyncResult r = spool->Sync(Context::Background(), verbs.get(), "");
  EXPECT_TRUE(r.HeldBack);
  // k1 was accepted, k2 was tried once because the fixture allows no retries, and k3 was never
  // posted.
  EXPECT_EQ(postedKeys("/api/local-runs/run-1/messages"), (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(postedKeys("/api/local-runs/run-2/messages"), (std::vector<std::string>{"k1", "k2", "k3"}));
  EXPECT_EQ(spool->Count("run-1"), 2u);
  EXPECT_EQ(spool->finalRecords("run-1").size(), 1u);
  EXPECT_TRUE(server.RequestsTo("PATCH", "/api/local-runs/run-1").empty());
  EXPECT_EQ(server.RequestsTo("PATCH", "/api/local-runs/run-2").size(), 1u);
  EXPECT_EQ(r.Remaining, 3u);  // two messages and the result of run-1
}

TEST_F(SpoolTest, FinalRecordsFollowTheMessagesUsageBeforeStatus) {
  server.On("PUT", "/api/local-runs/*", testsupport::Reply::JSON(200, Json::object()));
  server.On("PATCH", "/api/local-runs/*", testsupport::Reply::JSON(200, Json::object()));
  const OrderedJson usage = OrderedJson::parse(R"({"usage":[{"provider":"claude","model":"m","input_tokens":3,)"
                                               R"("output_tokens":1,"cache_read_tokens":0,"cache_write_tokens":0}]})");
  const OrderedJson status = OrderedJson::parse(R"({"status":"completed","exit_code":0,"error":""})");
  // Written in the other order, as a run whose usage failed after its status would.
  ASSERT_FALSE(spool->WriteFinal("run-1", localRunFinalKind::Status, status));
  ASSERT_FALSE(spool->WriteFinal("run-1", localRunFinalKind::Usage, usage));
  // Written last but sent first: the order goes by the kind of record, with messages, then usage,
  // then status, whatever the order of writing.
  ASSERT_FALSE(spool->Write("run-1", textMessage("last words", "m1")));

  localRunSyncResult r = spool->Sync(Context::Background(), verbs.get(), "");
  EXPECT_EQ(r.Sent, 3u);
  EXPECT_EQ(r.Remaining, 0u);
  EXPECT_FALSE(r.Err) << r.Err.Message();
  std::vector<std::string> order;
  for (const auto& req : server.Requests()) order.push_back(req.method + " " + req.path);
  EXPECT_EQ(order, (std::vector<std::string>{"POST /api/local-runs/run-1/messages", "PUT /api/local-runs/run-1/usage",
                                             "PATCH /api/local-runs/run-1"}));
  // The ordered JSON is parsed again into the plain type, so the comparison is by value and not by
  // the order of the fields.
  EXPECT_EQ(server.RequestsTo("PUT", "/api/local-runs/run-1/usage")[0].JSONBody(), Json::parse(usage.dump()));
  EXPECT_EQ(server.RequestsTo("PATCH", "/api/local-runs/run-1")[0].JSONBody(), Json::parse(status.dump()));
  EXPECT_TRUE(filesIn(runDir("run-1")).empty());
}

// A status must not reach the server before the usage of its run. With usage answered by 503,
// run-1 keeps both records, which makes 2 remaining, while the status of run-2 is the 1 sent.
TEST_F(SpoolTest, AStatusWaitsWhileItsRunsUsageIsRefused) {
  server.On("PUT", "/api/local-runs/*", testsupport::Reply::JSON(503, {{"error", "down"}}));
  server.On("PATCH", "/api/local-runs/*", testsupport::Reply::JSON(200, Json::object()));
  ASSERT_FALSE(spool->WriteFinal("run-1", localRunFinalKind::Usage, OrderedJson{{"usage", OrderedJson::array()}}));
  ASSERT_FALSE(spool->WriteFinal("run-1", localRunFinalKind::Status, OrderedJson{{"status", "failed"}}));
  ASSERT_FALSE(spool->WriteFinal("run-2", localRunFinalKind::Status, OrderedJson{{"status", "completed"}}));

  localRunSyncResult r = spool->Sync(Context::Background(), verbs.get(), "");
  EXPECT_EQ(r.Sent, 1u);
  EXPECT_EQ(r.Remaining, 2u);
  EXPECT_TRUE(r.Err);
  EXPECT_TRUE(server.RequestsTo("PATCH", "/api/local-runs/run-1").empty());
  EXPECT_EQ(server.RequestsTo("PATCH", "/api/local-runs/run-2").size(), 1u);
  EXPECT_EQ(spool->finalRecords("run-1").size(), 2u);
  EXPECT_TRUE(spool->finalRecords("run-2").empty());
}

}  // namespace
}  // namespace tavix::localrun
