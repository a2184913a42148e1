/*
 * Drives a JSONL trace store through the TraceStoreTest fixture and checks both what its calls
 * return and what lands on disk. Lines go in through Append and come back through ListSince and
 * Tail, while several tests read or rewrite the run file directly to compare text, modes and open
 * descriptors. SetUp gives a test an empty root, so a run it has not yet written starts at number
 * 1. Reopen closes the fixture's store, so a test that calls it must go on with the store it
 * returns.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/quote.h"
#include "daemon/trace/store.h"
#include "trace_fixture.h"

namespace tavix::trace::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Keeps the setuid, setgid and sticky bits along with the nine permission bits, so a stray one of
// those also fails a comparison with 0700.
mode_t PermBits(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(TraceStoreTest, AppendNumbersFromOneAndSetsSeqAndTime) {
  TraceLine first = MakeLine("T", "R", "hello");
  first.Seq = 99;  // the store's own number wins
  first.Provider = "claude";
  // The store's own clock readings must fall between this one and the one after the appends. The
  // comparisons are inclusive because readings can land on the same tick.
  const auto before = std::chrono::system_clock::now();
  EXPECT_EQ(MustAppend(first), 1);
  EXPECT_EQ(MustAppend(MakeLine("T", "R", "world")), 2);
  const auto after = std::chrono::system_clock::now();

  const std::string data = ReadText(RunPath("T", "R"));
  ASSERT_EQ(SplitLines(data).size(), 2u);
  // SplitLines gives the same two lines with or without a final newline, so the terminator is
  // checked on the raw text. The size assertion above has already ruled out empty data, on which
  // back() would be undefined.
  EXPECT_EQ(data.back(), '\n');

  auto lines = MustListSince("T", "R", 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Seq, 1);
  EXPECT_EQ(lines[0].Content, "hello");
  EXPECT_EQ(lines[0].Provider, "claude");
  EXPECT_EQ(lines[1].Seq, 2);
  EXPECT_GE(lines[0].Timestamp, before);
  EXPECT_LE(lines[1].Timestamp, after);
}

TEST_F(TraceStoreTest, TracesArePrivateToTheUser) {
  MustAppend(MakeLine("T", "R"));
  // Under a umask of 022 the default creation modes would give 0755 directories and 0644 files, so
  // these exact values show that the store narrows them itself.
  EXPECT_EQ(PermBits(root_), 0700u);
  EXPECT_EQ(PermBits(root_ + "/T"), 0700u);
  EXPECT_EQ(PermBits(RunPath("T", "R")), 0600u);
}

TEST_F(TraceStoreTest, ListSinceAndTailSelectLines) {
  for (int i = 0; i < 10; ++i) MustAppend(MakeLine("T", "R"));
  struct Case {
    const char* op;
    std::int64_t arg;
    std::vector<std::int64_t> want;
  };
  const std::vector<std::int64_t> all{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // For "since" the argument is an exclusive lower bound: 7 gives 8, 9, 10, and 0 or less gives
  // everything. For "tail" it is a count, where 0 or less means no limit and 20 over ten lines
  // gives all ten.
  const std::vector<Case> cases = {
      {"since", 0, all}, {"since", -5, all},      {"since", 7, {8, 9, 10}}, {"since", 10, {}},
      {"since", 11, {}}, {"tail", 3, {8, 9, 10}}, {"tail", 0, all},         {"tail", -1, all},
      {"tail", 10, all}, {"tail", 20, all},       {"tail", 1, {10}},
  };
  for (const Case& c : cases) {
    auto got = std::string(c.op) == "since" ? store_->ListSince(ctx_, "T", "R", c.arg)
                                            : store_->Tail(ctx_, "T", "R", static_cast<int>(c.arg));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(Seqs(*got), c.want) << c.op << " " << c.arg;
  }
}

TEST_F(TraceStoreTest, MissingTraceReadsAsEmpty) {
  MustAppend(MakeLine("T", "R"));
  // One pair has a known task with an unknown run, the other a task without a directory. Both must
  // succeed with an empty list, not fail.
  for (auto [task, run] : {std::pair{"T", "other"}, std::pair{"nobody", "R"}}) {
    auto since = store_->ListSince(ctx_, task, run, 0);
    ASSERT_TRUE(since) << since.error().Message();
    EXPECT_THAT(*since, IsEmpty());
    auto tail = store_->Tail(ctx_, task, run, 5);
    ASSERT_TRUE(tail) << tail.error().Message();
    EXPECT_THAT(*tail, IsEmpty());
  }
  auto runs = store_->ListRuns(ctx_, "nobody");
  ASSERT_TRUE(runs) << runs.error().Message();
  EXPECT_THAT(*runs, IsEmpty());
}

TEST_F(TraceStoreTest, LongFieldsAreCutTo128KiB) {
  const std::size_t max = kMaxFieldBytes;
  // Pins the constant itself. The table below is written in terms of max and would otherwise pass
  // at a different limit too.
  ASSERT_EQ(max, 131072u);
  struct Case {
    const char* name;
    std::size_t content, raw;
    bool callerTruncated;
    std::size_t wantContent, wantRaw;
    bool wantTruncated;
  };
  // The limit holds for each field by itself: 131073 bytes of content are cut to 131072 while 10
  // bytes of raw payload stay whole, and either cut sets the flag. Exactly 131072 bytes is no cut,
  // and a flag set by the caller survives when nothing is cut.
  const Case cases[] = {
      {"exact", max, max, false, max, max, false},
      {"content one over", max + 1, 10, false, max, 10, true},
      {"raw one over", 10, max + 1, false, 10, max, true},
      {"both far over", 3 * max, 2 * max, false, max, max, true},
      {"caller already set it", 10, 10, true, 10, 10, true},
  };
  for (const Case& c : cases) {
    // The case's index, taken from its address in the array, gives every case its own run, so each
    // listing holds one line. This needs c to be a reference, not a copy.
    const std::string run = std::string("run-") + std::to_string(&c - cases);
    TraceLine l = MakeLine("T", run, std::string(c.content, 'c'));
    l.RawPayload = std::string(c.raw, 'r');
    l.Truncated = c.callerTruncated;
    MustAppend(l);
    auto lines = MustListSince("T", run, 0);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].Content.size(), c.wantContent) << c.name;
    EXPECT_EQ(lines[0].RawPayload.size(), c.wantRaw) << c.name;
    EXPECT_EQ(lines[0].Truncated, c.wantTruncated) << c.name;
    EXPECT_EQ(ReadText(RunPath("T", run)).find("\"truncated\"") != std::string::npos,
              c.wantTruncated)
        << c.name;
  }
}

TEST_F(TraceStoreTest, CutInsideMultiByteCharacterEndsInReplacementEscape) {
  // "€" is three bytes; the cut keeps only its first one.
  MustAppend(MakeLine("T", "R", std::string(kMaxFieldBytes - 1, 'a') + "\xE2\x82\xAC tail"));
  const std::string data = ReadText(RunPath("T", "R"));
  // The lone byte E2 is not valid UTF-8, so U+FFFD is written in its place as an escape. Matching
  // through to the timestamp key shows that nothing of the character or the tail follows it.
  EXPECT_NE(data.find("a\\ufffd\",\"timestamp\""), std::string::npos);

  auto lines = MustListSince("T", "R", 0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].Truncated);
  // The escape decodes to the three bytes of U+FFFD, so the content read back is 131071 + 3 =
  // 131074 bytes. The limit bounds what is kept before encoding, not the size after decoding.
  EXPECT_EQ(lines[0].Content, std::string(kMaxFieldBytes - 1, 'a') + "\xEF\xBF\xBD");
}

TEST_F(TraceStoreTest, HostileIDsAreRefusedEverywhere) {
  struct Case {
    std::string task, run, want;
  };
  // The ids with a NUL byte need the explicit length, since a plain literal would end at the NUL
  // and arrive as "a" or "r".
  const std::vector<Case> cases = {
      {"", "R", "task_id and run_id are required"},
      {"T", "", "task_id and run_id are required"},
      {".", "R", "invalid task_id \".\""},
      {"..", "R", "invalid task_id \"..\""},
      {"../escape", "R", "invalid task_id"},
      {"/abs", "R", "invalid task_id"},
      {"a\\b", "R", "invalid task_id"},
      {std::string("a\0b", 3), "R", "invalid task_id \"a\\x00b\""},
      {"T", ".", "invalid run_id \".\""},
      {"T", "..", "invalid run_id"},
      {"T", "../../../outside", "invalid run_id"},
      {"T", "a\\b", "invalid run_id"},
      {"T", std::string("r\0", 2), "invalid run_id"},
  };
  for (const Case& c : cases) {
    auto seq = store_->Append(ctx_, MakeLine(c.task, c.run));
    ASSERT_FALSE(seq) << Quote(c.task) << " " << Quote(c.run);
    EXPECT_THAT(seq.error().Message(), HasSubstr(c.want));
    EXPECT_FALSE(store_->ListSince(ctx_, c.task, c.run, 0)) << c.want;
    EXPECT_FALSE(store_->Tail(ctx_, c.task, c.run, 0)) << c.want;
    // ListRuns takes only a task, so it is asked only where the task is the bad part. An empty
    // task has its own message, checked after the loop.
    if (!c.task.empty() && c.task != "T") {
      auto runs = store_->ListRuns(ctx_, c.task);
      ASSERT_FALSE(runs);
      EXPECT_THAT(runs.error().Message(), StartsWith("invalid task_id"));
    }
  }
  auto runs = store_->ListRuns(ctx_, "");
  ASSERT_FALSE(runs);
  EXPECT_EQ(runs.error().Message(), "task_id is required");

  // Nothing was written anywhere, not even inside the root.
  for (const auto& e : std::filesystem::recursive_directory_iterator(tmp_)) {
    // The walk starts at tmp_, above the root, so it would also find an escaped file:
    // "../../../outside" under T would land directly in tmp_. Directories are expected, since
    // SetUp makes the root.
    EXPECT_FALSE(e.is_regular_file()) << e.path();
  }
}

TEST_F(TraceStoreTest, DamagedAndPartialLinesHideNothingAfterThem) {
  const std::string path = RunPath("T", "R");
  MustAppend(MakeLine("T", "R", "one"));
  MustAppend(MakeLine("T", "R", "two"));
  MustAppend(MakeLine("T", "R", "three"));
  // Reopened before the damage, so the next number has to come from the file as it stands at the
  // later append. Three lines counted here would make that append 4 instead of 5.
  auto store = Reopen();
  ASSERT_TRUE(store);
  // Damage the second line and leave a torn fourth, as a crash in mid-write would.
  auto lines = SplitLines(ReadText(path));
  ASSERT_EQ(lines.size(), 3u);
  // Twenty bytes of the second line end just after the opening quote of the task_id value, so it
  // no longer parses but keeps its newline. The fourth line has no newline at all.
  WriteText(path, lines[0] + "\n" + lines[1].substr(0, 20) + "\n" + lines[2] + "\n" +
                      R"({"seq":4,"task_id":"T","ru)");

  EXPECT_THAT(Seqs(*store->ListSince(ctx_, "T", "R", 0)), ElementsAre(1, 3));

  // The writer ends the torn line before its own, and counts it.
  auto seq = store->Append(ctx_, MakeLine("T", "R", "five"));
  ASSERT_TRUE(seq) << seq.error().Message();
  EXPECT_EQ(*seq, 5);
  // Five lines show that the torn one was ended first. Written straight after it, the new line
  // would have merged with it into one undecodable line.
  EXPECT_EQ(SplitLines(ReadText(path)).size(), 5u);

  auto all = store->ListSince(ctx_, "T", "R", 0);
  ASSERT_TRUE(all);
  EXPECT_THAT(Seqs(*all), ElementsAre(1, 3, 5));
  EXPECT_EQ(all->back().Content, "five");
  EXPECT_THAT(Seqs(*store->ListSince(ctx_, "T", "R", 1)), ElementsAre(3, 5));
  EXPECT_THAT(Seqs(*store->Tail(ctx_, "T", "R", 1)), ElementsAre(5));
}

TEST_F(TraceStoreTest, ReopenedStoreContinuesNumbering) {
  for (int i = 0; i < 5; ++i) MustAppend(MakeLine("T", "R"));
  MustAppend(MakeLine("T", "other"));
  auto store = Reopen();
  ASSERT_TRUE(store);
  // Numbers are kept per run: five lines in R lead to 6, one line in "other" leads to 2, and a run
  // without a file starts at 1.
  EXPECT_EQ(*store->Append(ctx_, MakeLine("T", "R")), 6);
  EXPECT_EQ(*store->Append(ctx_, MakeLine("T", "other")), 2);
  EXPECT_EQ(*store->Append(ctx_, MakeLine("T", "new")), 1);
  EXPECT_THAT(Seqs(*store->ListSince(ctx_, "T", "R", 0)), ElementsAre(1, 2, 3, 4, 5, 6));
}

// The descriptors of the process that name `path`.
int OpenDescriptorsOf(const std::string& path) {
  int n = 0;
  // Entries here are symbolic links to the open files, which ties this to Linux. The comparison is
  // on the exact resolved name, so callers pass a canonical path.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // With an error code, a descriptor whose link cannot be read counts as no match instead of
    // throwing.
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == path) ++n;
  }
  return n;
}

// An ended run gives its descriptor back at once, not at the store's close; a line
// appended to it later opens the file again and numbers on.
TEST_F(TraceStoreTest, AnEndedRunHoldsNoDescriptorAndReopensOnAppend) {
  MustAppend(MakeLine("T", "R"));
  MustAppend(MakeLine("T", "kept"));
  const std::string path = std::filesystem::canonical(RunPath("T", "R")).string();
  EXPECT_EQ(OpenDescriptorsOf(path), 1);

  store_->EndRun("T", "R");
  EXPECT_EQ(OpenDescriptorsOf(path), 0);
  EXPECT_EQ(OpenDescriptorsOf(std::filesystem::canonical(RunPath("T", "kept")).string()), 1);
  store_->EndRun("T", "R");  // twice, and for a run never appended to: nothing happens
  store_->EndRun("T", "never");

  EXPECT_EQ(MustAppend(MakeLine("T", "R")), 2);
  EXPECT_EQ(OpenDescriptorsOf(path), 1);
  EXPECT_THAT(Seqs(*store_->ListSince(ctx_, "T", "R", 0)), ElementsAre(1, 2));
}

TEST_F(TraceStoreTest, ListRunsNewestFirstAndOnlyRunFiles) {
  const auto base = std::chrono::system_clock::now() - std::chrono::hours(1);
  const std::pair<const char*, int> runs[] = {{"a", 100}, {"b", 300}, {"c", 300}, {"d", 200}};
  for (auto [run, offset] : runs) {
    MustAppend(MakeLine("T", run));
    // Must follow the append, which itself moves the modification time to the present.
    SetModTime(RunPath("T", run), base + std::chrono::seconds(offset));
  }
  // Each of these fails a different condition: a directory with the right suffix, another suffix,
  // a name that leaves an empty run id, and an ending after .jsonl.
  std::filesystem::create_directory(root_ + "/T/sub.jsonl");
  WriteText(root_ + "/T/notes.txt", "n");
  WriteText(root_ + "/T/.jsonl", "");
  WriteText(root_ + "/T/e.jsonl.bak", "");

  auto got = store_->ListRuns(ctx_, "T");
  ASSERT_TRUE(got) << got.error().Message();
  // b and c share offset 300, and the tie puts the greater name first. Then come d at 200 and a at
  // 100.
  EXPECT_THAT(*got, ElementsAre("c", "b", "d", "a"));
}

TEST_F(TraceStoreTest, ClosedStoreRefusesEverything) {
  MustAppend(MakeLine("T", "R"));
  // Close returns an error that tests false on success.
  EXPECT_FALSE(store_->Close());

  auto seq = store_->Append(ctx_, MakeLine("T", "R"));
  ASSERT_FALSE(seq);
  EXPECT_TRUE(Is(seq.error(), ErrStoreClosed));
  EXPECT_EQ(seq.error().Message(), "trace store is closed");
  EXPECT_TRUE(Is(store_->ListSince(ctx_, "T", "R", 0).error(), ErrStoreClosed));
  EXPECT_TRUE(Is(store_->Tail(ctx_, "T", "R", 0).error(), ErrStoreClosed));
  EXPECT_TRUE(Is(store_->ListRuns(ctx_, "T").error(), ErrStoreClosed));
  EXPECT_TRUE(Is(store_->Close(), ErrStoreClosed));
  // The id check still comes first.
  EXPECT_EQ(store_->Append(ctx_, MakeLine("", "R")).error().Message(),
            "task_id and run_id are required");
}

TEST_F(TraceStoreTest, FailedOpenIsRetriedByTheNextAppend) {
  // A regular file where the task's directory belongs makes creating that directory fail.
  WriteText(root_ + "/T", "in the way");
  auto seq = store_->Append(ctx_, MakeLine("T", "R"));
  ASSERT_FALSE(seq);
  EXPECT_THAT(seq.error().Message(), StartsWith("create trace dir: "));

  std::filesystem::remove(root_ + "/T");
  // The failed attempt must neither use up a number nor be remembered: the same store now succeeds
  // and starts at 1.
  EXPECT_EQ(MustAppend(MakeLine("T", "R")), 1);
}

TEST(NewJSONLStore, ReportsARootThatCannotBeMade) {
  std::string pattern = (std::filesystem::temp_directory_path() / "trace-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  // Nothing can be created below a regular file, so this fails even for root, whom directory
  // permissions would not stop.
  WriteText(pattern + "/file", "x");
  auto store = NewJSONLStore(pattern + "/file/traces");
  ASSERT_FALSE(store);
  EXPECT_THAT(store.error().Message(), StartsWith("create trace root: "));
  std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace tavix::trace::testing
