#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tavix {
namespace {

using namespace std::chrono_literals;

TEST(QueueTest, TrySendDropsWhenFullAndKeepsOrder) {
  Queue<int> q(2);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.TrySend(2));
  EXPECT_FALSE(q.TrySend(3));  // full: dropped, not waited for
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.TryRecv(), 1);
  EXPECT_TRUE(q.TrySend(4));
  EXPECT_EQ(*q.Recv(Context::Background()), 2);
  EXPECT_EQ(*q.Recv(Context::Background()), 4);
  EXPECT_EQ(q.TryRecv(), std::nullopt);
}

TEST(QueueTest, CloseLetsReceiversDrainThenReportsClosed) {
  Queue<std::string> q(4);
  ASSERT_TRUE(q.TrySend("a"));
  ASSERT_TRUE(q.TrySend("b"));
  q.Close();
  q.Close();  // harmless
  EXPECT_TRUE(q.Closed());
  EXPECT_FALSE(q.TrySend("c"));
  EXPECT_TRUE(Is(q.Send(Context::Background(), "c"), ErrQueueClosed));
  EXPECT_EQ(*q.Recv(Context::Background()), "a");
  EXPECT_EQ(*q.Recv(Context::Background()), "b");
  auto end = q.Recv(Context::Background());
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), ErrQueueClosed));
}

TEST(QueueTest, BlockedReceiverWakesOnValueOrClose) {
  Queue<int> q(1);
  std::thread t([&] { q.TrySend(7); });
  EXPECT_EQ(*q.Recv(Context::Background()), 7);
  t.join();

  std::thread closer([&] { q.Close(); });
  auto r = q.Recv(Context::Background());
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrQueueClosed));
}

TEST(QueueTest, ContextEndsAWaitingReceiverOrSender) {
  struct Case {
    const char* name;
    bool send;
    bool deadline;
  };
  for (const Case& c : {Case{"recv cancel", false, false}, Case{"recv deadline", false, true},
                        Case{"send cancel", true, false}, Case{"send deadline", true, true}}) {
    SCOPED_TRACE(c.name);
    Queue<int> q(1);
    if (c.send) {
      ASSERT_TRUE(q.TrySend(0));  // full, so Send must wait
    }
    auto [ctx, cancel] = c.deadline ? WithTimeout(Context::Background(), 20ms) : WithCancel(Context::Background());
    std::thread canceller;
    if (!c.deadline) canceller = std::thread([&, cancel = cancel] { cancel(); });
    Error err = c.send ? q.Send(ctx, 1) : q.Recv(ctx).error();
    if (canceller.joinable()) canceller.join();
    EXPECT_TRUE(Is(err, c.deadline ? ErrDeadlineExceeded : ErrCanceled)) << err.Message();
    EXPECT_EQ(q.Size(), c.send ? 1u : 0u);  // nothing was added by the failed send
  }
}

TEST(QueueTest, WaitingSenderGetsInOnceThereIsRoomOrSeesClose) {
  Queue<int> q(1);
  ASSERT_TRUE(q.TrySend(1));
  Error sendErr;
  std::thread sender([&] { sendErr = q.Send(Context::Background(), 2); });
  EXPECT_EQ(*q.Recv(Context::Background()), 1);
  EXPECT_EQ(*q.Recv(Context::Background()), 2);
  sender.join();
  EXPECT_FALSE(sendErr);

  ASSERT_TRUE(q.TrySend(3));
  std::thread late([&] { sendErr = q.Send(Context::Background(), 4); });
  q.Close();
  late.join();
  EXPECT_TRUE(Is(sendErr, ErrQueueClosed));
  EXPECT_EQ(*q.Recv(Context::Background()), 3);  // what was queued before the close survives
}

TEST(QueueTest, ManyProducersAndConsumersLoseNothingWithWaitingSends) {
  constexpr int kProducers = 4, kConsumers = 3, kEach = 2000;
  Queue<int> q(8);
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      for (;;) {
        auto v = q.Recv(Context::Background());
        if (!v) return;
        sum += *v;
        ++count;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) ASSERT_FALSE(q.Send(Context::Background(), p * kEach + i));
    });
  }
  for (auto& t : producers) t.join();
  q.Close();
  for (auto& t : consumers) t.join();
  long n = static_cast<long>(kProducers) * kEach;
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

std::size_t stringBytes(const std::string& s) { return s.size(); }

// A lossless queue of strings bounded to 4 values and 64 bytes.
std::shared_ptr<Queue<std::string>> losslessQueue(Context release = {}) {
  return std::make_shared<Queue<std::string>>(QueueLimits<std::string>{
      .count = 4, .bytes = 64, .sizeOf = &stringBytes, .lossless = true, .release = std::move(release)});
}

// How a consumer takes from the stream: at once; in steps paced by back-pressure (after
// each batch it waits until the producer is held by a full queue); or not at all until
// the producer is held, and then at once.
enum class ConsumerPace { kFast, kPacedByBackPressure, kStalledThenReleased };

// How the producer hands values over: one TrySend each, or TrySendAll of runs of 7
// (longer than the queue's count, so a run is held part way through).
enum class ProducerHandOver { kOneByOne, kInRuns };

// How the consumer takes a batch: joined into one vector, or in the runs it is kept in.
enum class ConsumerTake { kAll, kRuns };

// One batch as the consumer takes it, flattened; empty with `err` set once it fails.
std::vector<std::string> takeBatch(Queue<std::string>& q, ConsumerTake how, const Context& ctx, Error& err) {
  if (how == ConsumerTake::kAll) {
    Result<std::vector<std::string>> all = q.RecvAll(ctx);
    if (!all) err = all.error();
    return all ? std::move(*all) : std::vector<std::string>();
  }
  Result<std::vector<std::vector<std::string>>> runs = q.RecvRuns(ctx);
  if (!runs) {
    err = runs.error();
    return {};
  }
  std::vector<std::string> flat;
  for (std::vector<std::string>& run : *runs) {
    EXPECT_FALSE(run.empty()) << "no run handed out is empty";
    for (std::string& v : run) flat.push_back(std::move(v));
  }
  return flat;
}

TEST(LosslessQueueTest, EveryValueArrivesInOrderWhateverTheConsumersPace) {
  constexpr int kValues = 500;
  for (ConsumerTake take : {ConsumerTake::kAll, ConsumerTake::kRuns})
  for (ProducerHandOver handOver : {ProducerHandOver::kOneByOne, ProducerHandOver::kInRuns})
    for (ConsumerPace pace : {ConsumerPace::kFast, ConsumerPace::kPacedByBackPressure,
                              ConsumerPace::kStalledThenReleased}) {
      SCOPED_TRACE(static_cast<int>(pace) + 10 * static_cast<int>(handOver) + 100 * static_cast<int>(take));
      auto q = losslessQueue();
      // Sizes vary so that both bounds bite: the byte budget on long values, the count
      // on short ones; one value is larger than the whole budget.
      auto value = [](int i) {
        return std::to_string(i) + std::string(i == 250 ? 100 : i % 23, '.');
      };
      std::atomic<bool> done{false};
      std::thread producer([&] {
        if (handOver == ProducerHandOver::kOneByOne) {
          for (int i = 0; i < kValues; ++i) ASSERT_TRUE(q->TrySend(value(i))) << i;
        } else {
          std::vector<std::string> run;
          for (int i = 0; i < kValues; ++i) {
            run.push_back(value(i));
            if (run.size() == 7 || i + 1 == kValues) {
              const std::size_t n = run.size();
              ASSERT_EQ(q->TrySendAll(run), n) << i;
              EXPECT_TRUE(run.empty());
            }
          }
        }
        done = true;
        q->Close();
      });
      // Returns once the producer waits for room (or has nothing left to send).
      auto untilProducerHeld = [&] {
        while (!done.load() && q->WaitingSenders() == 0) std::this_thread::yield();
      };
      std::vector<std::string> got;
      if (pace == ConsumerPace::kStalledThenReleased) {
        untilProducerHeld();
        EXPECT_FALSE(done.load()) << "the producer is held, not dropping the rest";
        EXPECT_LE(q->Size(), 4u);
      }
      for (;;) {
        Error err;
        std::vector<std::string> batch = takeBatch(*q, take, Context::Background(), err);
        if (err) {
          EXPECT_TRUE(Is(err, ErrQueueClosed));
          break;
        }
        EXPECT_FALSE(batch.empty());
        EXPECT_LE(batch.size(), 4u);
        for (std::string& v : batch) got.push_back(std::move(v));
        if (pace == ConsumerPace::kPacedByBackPressure) untilProducerHeld();
      }
      producer.join();
      ASSERT_EQ(got.size(), static_cast<std::size_t>(kValues));
      for (int i = 0; i < kValues; ++i) EXPECT_EQ(got[i], value(i)) << i;
      EXPECT_EQ(q->Dropped(), 0u);
    }
}

TEST(LosslessQueueTest, AWaitingSenderReturnsWhenTheRunEndsOrTheConsumerCloses) {
  enum class Release { kCancel, kConsumerCloses };
  for (Release how : {Release::kCancel, Release::kConsumerCloses}) {
    SCOPED_TRACE(static_cast<int>(how));
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto q = losslessQueue(ctx);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(q->TrySend("v"));
    EXPECT_FALSE(q->HeldBack()) << "full, but nobody has waited yet";
    Queue<bool> returned(1);
    std::thread sender([&, q] { returned.TrySend(q->TrySend("late")); });
    // The sender is held by the full queue: nothing comes back until the release.
    while (q->WaitingSenders() == 0) std::this_thread::yield();
    EXPECT_EQ(returned.TryRecv(), std::nullopt);
    EXPECT_TRUE(q->HeldBack());
    if (how == Release::kCancel) {
      cancel();
    } else {
      q->Close();
    }
    auto r = returned.Recv(Context::Background());  // bounded by the release, not a timer
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << "a released sender reports its value as not queued";
    sender.join();
    EXPECT_EQ(q->Dropped(), 1u);
    // What was queued before the release is still there for the consumer.
    EXPECT_EQ(q->TryRecvAll().size(), 4u);
    cancel();
  }
}

TEST(QueueTest, TrySendAllDropsWhatDoesNotFitOrFollowsARelease) {
  // A plain queue takes what fits and drops the rest at once.
  Queue<int> plain(3);
  ASSERT_TRUE(plain.TrySend(0));
  std::vector<int> run{1, 2, 3, 4};
  EXPECT_EQ(plain.TrySendAll(run), 2u);
  EXPECT_EQ(plain.Dropped(), 2u);
  EXPECT_EQ(plain.TryRecvAll(), (std::vector<int>{0, 1, 2}));

  // A lossless queue whose run ends while the sender waits: the waiting value and
  // everything after it are dropped, what went in before stays.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto q = losslessQueue(ctx);
  Queue<std::size_t> returned(1);
  std::thread sender([&, q] {
    std::vector<std::string> values{"a", "b", "c", "d", "e", "f"};
    returned.TrySend(q->TrySendAll(values));
  });
  while (q->WaitingSenders() == 0) std::this_thread::yield();
  cancel();
  auto r = returned.Recv(Context::Background());
  sender.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 4u);
  EXPECT_EQ(q->Dropped(), 2u);
  EXPECT_EQ(q->TryRecvAll(), (std::vector<std::string>{"a", "b", "c", "d"}));

  // A closed queue takes nothing.
  q->Close();
  std::vector<std::string> late{"x"};
  EXPECT_EQ(q->TrySendAll(late), 0u);
  EXPECT_EQ(q->Dropped(), 3u);
}

// Against a model of the queue (a deque and its byte sum): single values and runs in,
// single values and batches out, in mixes that leave a long taken prefix (compacted
// as values keep coming), hand a run over whole to an empty queue, and fill it to
// either bound. What comes out, what is dropped and the room left must match the model
// at every step, so a byte count that drifts or a value out of order shows at once.
TEST(QueueTest, OrderDropsAndRoomFollowTheModelWhateverTheMixOfSendsAndTakes) {
  struct Mix {
    const char* name;
    int runPercent;   // of sends: a TrySendAll of up to longestRun values, else one TrySend
    int takePercent;  // of steps: a take, else a send
    int batchPercent; // of takes: TryRecvAll or TryRecvRuns, else TryRecv
    std::uint32_t longestRun = 9;
  };
  const Mix mixes[] = {
      {"single values, taken one by one", 0, 45, 0},
      {"runs, taken one by one and slower than they come", 80, 30, 0},
      {"runs, taken in batches", 80, 40, 100},
      {"everything mixed", 50, 50, 30},
      // Long enough to be kept whole behind what is queued, and joined when taken.
      {"long runs and single values, taken one by one and in batches", 60, 45, 40, 70},
  };
  for (const Mix& mix : mixes) {
    SCOPED_TRACE(mix.name);
    Queue<std::string> q(QueueLimits<std::string>{.count = 150, .bytes = 900, .sizeOf = &stringBytes, .lossless = false, .release = {}});
    std::deque<std::string> model;
    std::size_t modelBytes = 0, modelDropped = 0;
    auto modelRoom = [&](std::size_t n) {
      return model.empty() || (model.size() < 150 && modelBytes + n <= 900);
    };
    std::uint32_t seed = 12345;
    auto next = [&](std::uint32_t bound) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 8) % bound;
    };
    int serial = 0;
    auto value = [&] { return std::to_string(serial++) + std::string(next(12), '.') + (next(50) == 0 ? std::string(1000, '!') : ""); };
    for (int step = 0; step < 20000; ++step) {
      SCOPED_TRACE(step);
      if (static_cast<int>(next(100)) < mix.takePercent) {
        if (static_cast<int>(next(100)) < mix.batchPercent) {
          std::vector<std::string> all;
          if (next(2) == 0) {
            all = q.TryRecvAll();
          } else {
            // In the runs kept: none empty, and together the same values in order.
            for (std::vector<std::string>& run : q.TryRecvRuns()) {
              ASSERT_FALSE(run.empty());
              all.insert(all.end(), run.begin(), run.end());
            }
          }
          ASSERT_EQ(all, std::vector<std::string>(model.begin(), model.end()));
          model.clear();
          modelBytes = 0;
        } else {
          std::optional<std::string> v = q.TryRecv();
          ASSERT_EQ(v.has_value(), !model.empty());
          if (v) {
            ASSERT_EQ(*v, model.front());
            modelBytes -= model.front().size();
            model.pop_front();
          }
        }
      } else if (static_cast<int>(next(100)) < mix.runPercent) {
        std::vector<std::string> run;
        for (std::uint32_t i = 0, n = 1 + next(mix.longestRun); i < n; ++i) run.push_back(value());
        std::size_t fit = 0;
        for (const std::string& v : run) {
          if (!modelRoom(v.size())) break;
          model.push_back(v);
          modelBytes += v.size();
          ++fit;
        }
        modelDropped += run.size() - fit;
        ASSERT_EQ(q.TrySendAll(run), fit);
        ASSERT_TRUE(run.empty());
      } else {
        std::string v = value();
        const bool room = modelRoom(v.size());
        if (room) {
          model.push_back(v);
          modelBytes += v.size();
        } else {
          ++modelDropped;
        }
        ASSERT_EQ(q.TrySend(v), room);
      }
      ASSERT_EQ(q.Size(), model.size());
      ASSERT_EQ(q.Dropped(), modelDropped);
    }
  }
}

TEST(QueueTest, RecvAllTakesABatchInOrderAndWaitsForTheFirstValue) {
  for (ConsumerTake take : {ConsumerTake::kAll, ConsumerTake::kRuns}) {
    SCOPED_TRACE(static_cast<int>(take));
    Queue<std::string> q(8);
    EXPECT_TRUE(q.TryRecvAll().empty());
    EXPECT_TRUE(q.TryRecvRuns().empty());
    Error err;
    for (int i = 0; i < 3; ++i) q.TrySend(std::to_string(i));
    EXPECT_EQ(takeBatch(q, take, Context::Background(), err), (std::vector<std::string>{"0", "1", "2"}));
    std::thread late([&] { q.TrySend("7"); });
    EXPECT_EQ(takeBatch(q, take, Context::Background(), err), std::vector<std::string>{"7"});
    late.join();
    EXPECT_FALSE(err);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    EXPECT_TRUE(takeBatch(q, take, ctx, err).empty());
    EXPECT_TRUE(Is(err, ErrCanceled));
    err = {};
    // After a close, what was queued still comes out, and then the close is reported.
    q.TrySend("kept");
    q.Close();
    EXPECT_EQ(takeBatch(q, take, Context::Background(), err), std::vector<std::string>{"kept"});
    EXPECT_FALSE(err);
    EXPECT_TRUE(takeBatch(q, take, Context::Background(), err).empty());
    EXPECT_TRUE(Is(err, ErrQueueClosed));
  }
}

TEST(QueueTest, ABatchReceiverWaitingOnAnEmptyQueueIsWokenByTheClose) {
  for (ConsumerTake take : {ConsumerTake::kAll, ConsumerTake::kRuns}) {
    SCOPED_TRACE(static_cast<int>(take));
    Queue<std::string> q(8);
    Error waitErr;
    std::thread waiter([&] { EXPECT_TRUE(takeBatch(q, take, Context::Background(), waitErr).empty()); });
    q.Close();
    waiter.join();
    EXPECT_TRUE(Is(waitErr, ErrQueueClosed));
  }
}

// The runs as kept: a long run handed over behind what is queued comes out as the
// storage it was handed over in, after the values before it; a prefix taken one by one
// is not handed out again.
TEST(QueueTest, RecvRunsHandsLongRunsOverAsTheyWereQueued) {
  Queue<std::string> q(256);
  ASSERT_TRUE(q.TrySend("a"));
  ASSERT_TRUE(q.TrySend("b"));
  ASSERT_TRUE(q.TrySend("c"));
  std::vector<std::string> run;
  for (int i = 0; i < 40; ++i) run.push_back("r" + std::to_string(i));
  const std::string* storage = run.data();
  ASSERT_EQ(q.TrySendAll(run), 40u);
  ASSERT_TRUE(q.TrySend("z"));  // joins the run queued last
  EXPECT_EQ(q.TryRecv(), "a");
  std::vector<std::vector<std::string>> runs = q.TryRecvRuns();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], (std::vector<std::string>{"b", "c"}));
  ASSERT_EQ(runs[1].size(), 41u);
  EXPECT_EQ(runs[1].data(), storage) << "the long run's values were not moved";
  EXPECT_EQ(runs[1].front(), "r0");
  EXPECT_EQ(runs[1].back(), "z");
  EXPECT_EQ(q.Size(), 0u);
  // The queue is whole again after the take.
  ASSERT_TRUE(q.TrySend("next"));
  EXPECT_EQ(q.TryRecvRuns(), std::vector<std::vector<std::string>>{{"next"}});
}

TEST(SelectTest, TakesFromWhicheverQueueIsReady) {
  Queue<int> a(1);
  Queue<std::string> b(1);
  std::optional<int> av;
  std::optional<std::string> bv;

  std::thread t([&] { b.TrySend("hello"); });
  auto r = Select(Context::Background(), {a.RecvCase(av), b.RecvCase(bv)});
  t.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(bv, "hello");
  EXPECT_FALSE(av);

  // A closed, drained queue fires with no value.
  a.Close();
  r = Select(Context::Background(), {a.RecvCase(av), b.RecvCase(bv)});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  EXPECT_FALSE(av);
}

TEST(SelectTest, ContextAndTimeLimit) {
  Queue<int> q(1);
  std::optional<int> v;

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] { c(); });
  auto r = Select(ctx, {q.RecvCase(v)});
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));

  r = SelectFor(Context::Background(), 5ms, {q.RecvCase(v)});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, kSelectTimedOut);

  // An ended context wins over a ready value, and the value stays queued.
  ASSERT_TRUE(q.TrySend(1));
  r = Select(ctx, {q.RecvCase(v)});
  ASSERT_FALSE(r);
  EXPECT_EQ(q.Size(), 1u);
  r = SelectFor(Context::Background(), 0ms, {q.RecvCase(v)});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(v, 1);
}

TEST(SelectTest, ReadyQueuesAreChosenFairly) {
  Queue<int> a(1), b(1);
  std::set<std::size_t> seen;
  for (int i = 0; i < 200 && seen.size() < 2; ++i) {
    a.TrySend(1);
    b.TrySend(2);
    std::optional<int> av, bv;
    auto r = Select(Context::Background(), {a.RecvCase(av), b.RecvCase(bv)});
    ASSERT_TRUE(r);
    seen.insert(*r);
  }
  EXPECT_EQ(seen.size(), 2u);
}

TEST(WakeupSignalTest, BurstsCoalesceIntoOnePendingWakeup) {
  WakeupSignal s;
  EXPECT_FALSE(s.TryConsume());
  for (int i = 0; i < 5; ++i) s.Notify();
  EXPECT_TRUE(s.Pending());
  EXPECT_FALSE(s.Wait(Context::Background()));
  EXPECT_FALSE(s.TryConsume());  // one wake-up for the whole burst

  std::thread t([&] { s.Notify(); });
  EXPECT_FALSE(s.Wait(Context::Background()));
  t.join();

  auto [ctx, cancel] = WithTimeout(Context::Background(), 5ms);
  EXPECT_TRUE(Is(s.Wait(ctx), ErrDeadlineExceeded));
  cancel();
}

TEST(WakeupSignalTest, SelectsBesideAQueue) {
  WakeupSignal s;
  Queue<int> q(1);
  std::optional<int> v;
  std::thread t([&] { s.Notify(); });
  auto r = Select(Context::Background(), {q.RecvCase(v), s.Case()});
  t.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  EXPECT_FALSE(s.Pending());  // the case consumed it
}

TEST(WakeupSignalTest, ConcurrentNotifiersAndOneWaiterNeverLoseTheLastWakeup) {
  // The waiter must see a wake-up after the last Notify, however the calls interleave.
  WakeupSignal s;
  std::atomic<int> generation{0};
  constexpr int kRounds = 500;
  std::thread notifier([&] {
    for (int i = 1; i <= kRounds; ++i) {
      generation.store(i);
      s.Notify();
    }
  });
  int seen = 0;
  while (seen < kRounds) {
    ASSERT_FALSE(s.Wait(Context::Background()));
    seen = generation.load();
  }
  notifier.join();
}

}  // namespace
}  // namespace tavix
