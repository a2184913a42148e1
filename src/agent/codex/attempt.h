// One Codex attempt, shared by its two halves: the launch, reader and cleanup
// (backend.cpp) and the driver's steps (driver.cpp).
//
// Threads and locks: an attempt runs a reader thread (read, the client's line
// handling and the hooks), a driver thread (drive) and, during cleanup, a waiter; all
// three are the attempt's and joined by its destruction. codexActivitySignal's mu_
// guards what the reader published for the driver; outMu guards `output` (appended by
// the reader, read and cut by the driver); cleanupOnce makes the cleanup record
// written once, read by the driver afterwards. The rest is set before the threads
// start, or belongs to the one thread its comment names.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "agent/agent.h"
#include "agent/agent_process.h"
#include "agent/codex/codex.h"
#include "agent/diagnostics.h"
#include "base/queue.h"
#include "base/strings.h"
#include "base/thread_name.h"

namespace tavix::agent {

inline std::int64_t codexMsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

// A turn's input of one text.
inline Json codexTextInput(const std::string& text) {
  return Json::array({Json{{"type", "text"}, {"text", text}}});
}

// The reader's semantic activity as the driver's turn loop reads it: not a queue of
// every description but what the loop decides on. The reader gathers it in a record of
// its own and publishes that once per read of the agent's output (and before it waits
// on a server request), just before it wakes the driver through `wake`; the driver
// takes what was published when woken or when a timer runs out. A reset (before a
// turn starts) drops what was recorded before it, published or not: every record
// belongs to the reset epoch it was made in. mu_ guards the published state; the
// gathering record is the reader's; epoch_ is written under mu_.
class codexActivitySignal {
 public:
  struct Seen {
    std::optional<std::string> progress;  // the last progress activity since the last take
    bool running = false;                 // "status:running" came this turn
    bool progressAfterRunning = false;    // and a first-turn progress activity after it
  };

  Queue<std::monostate> wake{1};

  // Reader thread: one description, in the order they came.
  void record(const std::string& d) {
    if (const std::uint64_t e = epoch_.load(std::memory_order_acquire); e != gathering_.epoch) {
      gathering_.epoch = e;
      gathering_.fresh = gathering_.running = gathering_.progressAfterRunning = gathering_.runningInEpoch = false;
    }
    if (isCodexSemanticProgressActivity(d)) {
      gathering_.last.assign(d);
      gathering_.fresh = true;
    }
    if (d == "status:running") {
      gathering_.running = gathering_.runningInEpoch = true;
    } else if (gathering_.runningInEpoch && isCodexFirstTurnProgressActivity(d)) {
      gathering_.progressAfterRunning = true;
    }
  }
  // Reader thread: what was recorded since the last publish becomes the driver's.
  void publish() {
    if (!gathering_.fresh && !gathering_.running && !gathering_.progressAfterRunning) return;
    {
      std::lock_guard lk(mu_);
      if (gathering_.epoch == epoch_.load(std::memory_order_relaxed)) {
        if (gathering_.fresh) {
          last_.swap(gathering_.last);
          fresh_ = true;
        }
        running_ = running_ || gathering_.running;
        progressAfterRunning_ = progressAfterRunning_ || gathering_.progressAfterRunning;
      }
    }
    gathering_.fresh = gathering_.running = gathering_.progressAfterRunning = false;
  }
  Seen take() {
    std::lock_guard lk(mu_);
    Seen s;
    if (fresh_) s.progress = std::move(last_);
    fresh_ = false;
    s.running = running_;
    s.progressAfterRunning = progressAfterRunning_;
    return s;
  }
  // Before a turn starts.
  void reset() {
    {
      std::lock_guard lk(mu_);
      epoch_.fetch_add(1, std::memory_order_release);
      last_.clear();
      fresh_ = running_ = progressAfterRunning_ = false;
    }
    (void)wake.TryRecv();
  }

 private:
  std::mutex mu_;
  std::atomic<std::uint64_t> epoch_{0};
  std::string last_;
  bool fresh_ = false, running_ = false, progressAfterRunning_ = false;
  // The reader's gathering since its last publish, of reset epoch `epoch`;
  // runningInEpoch: "status:running" was recorded in that epoch, published or not.
  struct {
    std::uint64_t epoch = 0;
    std::string last;
    bool fresh = false, running = false, progressAfterRunning = false, runningInEpoch = false;
  } gathering_;
};

// One attempt: one app-server process and its conversation. The fields up to `client`
// are set before the threads start and only read afterwards. The reader thread owns
// the client's line handling; the driver owns the turn state below `client`. The
// attempt is owned by the relay, whose destruction of it joins both threads.
class codexAttempt {
 public:
  Config cfg;
  ExecOptions opts;
  tavix::Logger log;
  std::string prompt, exe;
  int attempt = 1;
  Context runCtx;
  CancelFunc cancel;
  std::vector<std::string> env;
  std::shared_ptr<stderrTail> tail;
  std::unique_ptr<agentProcess> proc;
  std::unique_ptr<codexClient> client;
  std::chrono::steady_clock::time_point spawnTime;
  pid_t pid = 0;

  std::shared_ptr<Queue<Message>> messages = newMessageQueue();
  std::shared_ptr<Queue<agent::Result>> results = std::make_shared<Queue<agent::Result>>(1);
  codexActivitySignal semantic;
  Queue<bool> turnDone{1};
  Queue<std::monostate> goalWake{1};  // goal notifications, coalesced
  std::shared_ptr<codexLiveInputGate> liveInput;
  std::mutex outMu;
  std::string output;
  std::atomic<bool> semanticObserved{false};
  Queue<std::monostate> readerDone{1};  // closed when the reader ends

  // Cleanup record: written once under cleanupOnce, read by the driver afterwards.
  std::once_flag cleanupOnce;
  bool cleanupConfirmed = false;
  bool groupGone = false;  // goal mode: the process group was confirmed gone
  tavix::Error waitErr;

  std::jthread reader, driver, waiter;

  ~codexAttempt() {
    if (cancel) cancel();
    messages->Close();  // a reader waiting for room in the lossless queue returns
    if (driver.joinable()) driver.join();
    if (reader.joinable()) reader.join();
    if (waiter.joinable()) waiter.join();
    // The process is gone by now, so a steer still in flight returns at once.
    if (liveInput) liveInput->close();
    if (client) client->joinServerRequests();
  }

  void start(Duration semanticTimeout) {
    reader = std::jthread([this] { SetThreadName("codex reader"); read(); });
    driver = std::jthread([this, semanticTimeout] { SetThreadName("codex driver"); drive(semanticTimeout); });
  }

  // --- hooks (reader thread) ---------------------------------------------------------
  // Messages of the lines read so far, handed to the queue in one go before the reader
  // may wait (for more output, or on a server request it answers itself), so that the
  // relay wakes once per read rather than once per message.
  std::vector<Message> outbox;
  bool activitySeen = false;  // since the last hand-over

  void onMessage(Message&& m) {
    logCodexAgentMessage(&log, m);
    if (m.Type == MessageText) {
      std::lock_guard lk(outMu);
      output += m.Content;
    }
    std::string d = describeCodexSemanticActivity(m);
    if (!d.empty()) observeSemantic();
    semantic.record(d);
    activitySeen = true;
    outbox.push_back(std::move(m));
  }
  void observeSemantic() {
    if (!semanticObserved.load(std::memory_order_relaxed)) semanticObserved.store(true);
  }
  void onSemanticActivity(const std::string& d) {
    if (opts.OnActivity) {
      if (std::string name = codexActivityName(d); !name.empty()) opts.OnActivity(name);
    }
    observeSemantic();
    if (log.Enabled(LogLevel::Debug)) log.Debug("codex semantic activity observed", {{"activity", d}});
    semantic.record(d);
    activitySeen = true;
  }
  // What the hooks held back goes out: the activity (first, so that a driver whose
  // timer runs out while the reader waits for room in the queue still counts it), the
  // messages, then the driver's wake-up.
  void handOver() {
    if (activitySeen) semantic.publish();
    if (!outbox.empty()) {
      const std::size_t n = outbox.size();
      messages->TrySendAll(outbox);
      // The next read is likely as large: its room is taken once rather than grown into.
      if (outbox.capacity() < n) outbox.reserve(n);
    }
    if (activitySeen) {
      activitySeen = false;
      semantic.wake.TrySend(std::monostate{});
    }
  }

  // --- reader and cleanup (backend.cpp) ------------------------------------------------
  void read();
  // Once: standard input closed, the reader given the grace to end, the process reaped
  // (stopped when it lingers), the cleanup record written and logged.
  void cleanup();

  std::string stderrSuffix(const std::string& msg) {
    return withAgentStderr(msg, "codex", sanitizeAgentDiagnostic(tail->Tail()));
  }

  void stage(const char* name, std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point end,
             std::map<std::string, std::string> attrs = {}) {
    if (opts.StartupStageCallback) opts.StartupStageCallback(name, start, end, attrs);
  }

  void deliver(agent::Result r) { (void)results->Send(Context::Background(), std::move(r)); }

  std::string turnText(std::size_t mark) {
    std::lock_guard lk(outMu);
    return mark <= output.size() ? TrimSpace(std::string_view(output).substr(mark)) : std::string();
  }

  // --- driver ---------------------------------------------------------------------------
  void drive(Duration semanticTimeout);
};

}  // namespace tavix::agent
