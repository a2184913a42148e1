/*
 * Puts the trace store under real threads: many appenders at once, a reader that tails a growing
 * run, and a collector that deletes files while they are written. What the writers recorded, or
 * can recompute from a line's number, is compared with what the store gives back. The std::jthread
 * objects join when their scope ends, so checks placed after an inner block see finished work.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "daemon/trace/store.h"
#include "trace_fixture.h"

namespace tavix::trace::testing {
namespace {

using ::testing::IsEmpty;

// One append as its writer saw it, kept for comparison with the file.
struct Appended {
  std::string run;
  std::int64_t seq;
  std::string content;
};

// The 8 threads write 960 lines: 480 to "shared", 180 each to run-0 and run-1, which three threads
// share, and 120 to run-2, which has two.
TEST_F(TraceStoreTest, ConcurrentAppendsGiveGapFreeNumbersAndWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 120;
  // Sized before the threads start, so each thread fills its own slot and no lock is needed.
  std::vector<std::vector<Appended>> done(kThreads);
  std::latch start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Holds every thread until all have started, so that the appends really overlap.
        start.arrive_and_wait();
        for (int j = 0; j < kPerThread; ++j) {
          // Half the lines go to one run that every thread shares, the rest to runs
          // shared by a few threads each.
          std::string run = j % 2 == 0 ? "shared" : "run-" + std::to_string(i % 3);
          // The prefix makes each content unique, and the changing length, from 500 filler bytes
          // up, would show up lines that were cut or mixed.
          std::string content = "t" + std::to_string(i) + "-" + std::to_string(j) + ":" +
                                std::string(500 + (i * 131 + j * 17) % 4000, 'x');
          auto seq = store_->Append(ctx_, MakeLine("T", run, content));
          // Inside the lambda a failed ASSERT ends only this thread's work.
          ASSERT_TRUE(seq) << seq.error().Message();
          done[i].push_back({run, *seq, std::move(content)});
        }
      });
    }
  }

  std::map<std::string, std::map<std::int64_t, std::string>> byRun;
  for (const auto& list : done) {
    for (const Appended& a : list) {
      // emplace refuses a key it already has, so a number handed out twice in one run fails here.
      EXPECT_TRUE(byRun[a.run].emplace(a.seq, a.content).second) << a.run << " seq " << a.seq;
    }
  }
  ASSERT_EQ(byRun.size(), 4u);
  for (const auto& [run, appended] : byRun) {
    // Numbers 1..N with no gap, and the file holds exactly those lines, in that order.
    EXPECT_EQ(appended.begin()->first, 1) << run;
    // The numbers are distinct, start at 1 and end at their own count, which leaves no room for a
    // gap.
    EXPECT_EQ(appended.rbegin()->first, static_cast<std::int64_t>(appended.size())) << run;
    EXPECT_EQ(SplitLines(ReadText(RunPath("T", run))).size(), appended.size()) << run;
    auto lines = MustListSince("T", run, 0);
    ASSERT_EQ(lines.size(), appended.size()) << run;
    for (std::size_t k = 0; k < lines.size(); ++k) {
      ASSERT_EQ(lines[k].Seq, static_cast<std::int64_t>(k + 1)) << run;
      ASSERT_EQ(lines[k].Content, appended.at(lines[k].Seq)) << run << " seq " << lines[k].Seq;
    }
  }
}

// Derives a line's content from its number alone, so the reader can check it without sharing data
// with the writer. Number 2 gives "2:" and 15838 % 8000 = 7838 filler bytes.
std::string ContentFor(std::int64_t seq) {
  return std::to_string(seq) + ":" + std::string(static_cast<std::size_t>(seq * 7919 % 8000), 'y');
}

TEST_F(TraceStoreTest, TailWhileAppendingSeesOnlyWholeLines) {
  constexpr int kLines = 300;
  std::atomic<bool> finished{false};
  // Declared after finished, which it sets, so it is joined before the flag goes away, even when
  // an ASSERT leaves the test early.
  std::jthread writer([&] {
    for (int j = 1; j <= kLines; ++j) {
      auto seq = store_->Append(ctx_, MakeLine("T", "R", ContentFor(j)));
      EXPECT_EQ(seq.value_or(-1), j);
    }
    finished = true;
  });

  bool last = false;
  while (!last) {
    // Must be read before Tail. If it is true, all appends came before the read and the full count
    // can be demanded; read afterwards, it could belong to a list taken too early.
    last = finished.load();
    auto lines = store_->Tail(ctx_, "T", "R", 0);
    ASSERT_TRUE(lines) << lines.error().Message();
    for (std::size_t k = 0; k < lines->size(); ++k) {
      const TraceLine& l = (*lines)[k];
      // A read during the appends may be short, but it must be an unbroken run of lines from
      // number 1.
      ASSERT_EQ(l.Seq, static_cast<std::int64_t>(k + 1));
      ASSERT_EQ(l.Content, ContentFor(l.Seq));
    }
    if (last) {
      EXPECT_EQ(lines->size(), static_cast<std::size_t>(kLines));
    }
  }
}

TEST_F(TraceStoreTest, GCRacingAppendsLosesNoLineAndNeverDeadlocks) {
  // Every line carries the same large content, so the bytes the collector reports
  // tell how many lines it removed: the rest of a line is far smaller than one
  // content. A line written into a file after its removal would go missing.
  constexpr std::size_t kContent = 64 * 1024;
  constexpr int kWriters = 2;
  constexpr int kPerWriter = 60;
  // A cutoff a day ahead makes every file expired, even one being written at that moment.
  const SysTime future = std::chrono::system_clock::now() + std::chrono::hours(24);

  std::atomic<int> writing{kWriters};
  // Changed by the collector thread and, once that has been joined, by this one, so it needs no
  // lock.
  TraceGCStats totals;
  std::vector<std::string> warnings;
  auto collect = [&] {
    auto [stats, w] = store_->GC(future);
    totals.TaskDirsRemoved += stats.TaskDirsRemoved;
    totals.FilesRemoved += stats.FilesRemoved;
    totals.BytesReclaimed += stats.BytesReclaimed;
    warnings.insert(warnings.end(), w.begin(), w.end());
  };
  {
    std::jthread collector([&] {
      while (writing.load() > 0) collect();
    });
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        const std::string run = "r" + std::to_string(i);
        for (int j = 0; j < kPerWriter; ++j) {
          auto seq = store_->Append(ctx_, MakeLine("T", run, std::string(kContent, 'z')));
          // EXPECT rather than ASSERT: leaving the lambda early would skip the countdown below,
          // and the collector would loop forever.
          EXPECT_TRUE(seq) << seq.error().Message();
        }
        --writing;
      });
    }
  }
  collect();  // whatever the racing passes left

  EXPECT_THAT(warnings, IsEmpty());
  // How many passes find the directory depends on timing, so only a lower bound is certain.
  EXPECT_GE(totals.TaskDirsRemoved, 1);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/T"));
  // The division drops the bytes around the contents. It gives exactly 120 as long as they stay
  // below 65536 in total, about 546 per line.
  EXPECT_EQ(totals.BytesReclaimed / static_cast<std::int64_t>(kContent), kWriters * kPerWriter);
}

}  // namespace
}  // namespace tavix::trace::testing
