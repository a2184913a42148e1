/*
 * Follows one transcript file in repeated passes and holds small helpers for finding that file and
 * comparing file times. Start hands Sync to a poller; each pass may look for the file again,
 * resets the read state on a switch, and reads appended lines when the time or size moved. Derived
 * classes supply discovery and line handling through virtual calls made under mu_, so those must
 * not call Sync, TotalActiveMs or Transcript, which take the same non-recursive lock. Close ends
 * polling before it posts a held-back reply.
 */
#include "localrun/providers/transcript_tracker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/scope_exit.h"
#include "localrun/discussion.h"
#include "localrun/pty_runner.h"

namespace tavix::localrun {

SysTime transcriptModTime(const struct stat& st) {
  auto d = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return SysTime(std::chrono::duration_cast<SysTime::duration>(d));
}

SysTime fileClockNow() {
  struct timespec ts {};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &ts) != 0) return std::chrono::system_clock::now();
  auto d = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  return SysTime(std::chrono::duration_cast<SysTime::duration>(d));
}

std::optional<std::vector<std::string>> listSubdirectories(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // A failure part-way keeps the names gathered so far; only a directory that cannot be opened
    // gives nullopt, and an empty one gives an empty list.
    if (ec) break;
    std::error_code tec;
    if (it->is_directory(tec)) out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void newestTranscript::consider(const std::string& candidate, const std::string& sessionID) {
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  SysTime mod = transcriptModTime(st);
  // Offers timed 10, 12 and 12 keep the second. Testing `found` first lets the first offer win
  // whatever its time.
  if (found && mod <= modTime) return;
  path = candidate;
  session = sessionID;
  modTime = mod;
  found = true;
}

std::function<void(const std::string&)> discussionSessionObserver(localDiscussionController* controller) {
  if (!controller) return {};
  // The pointer is captured bare, so the controller must outlive the tracker holding this
  // function.
  return [controller](const std::string& id) { controller->observeProviderSession(id); };
}

std::function<bool(const std::string&)> discussionPlanActionObserver(
    localDiscussionController* controller) {
  if (!controller) return {};
  return
      [controller](const std::string& text) { return controller->observeNativePlanAction(text); };
}

ProviderResult runFollowingTranscript(transcriptTracker& tracker, const std::vector<std::string>& args,
                                      const std::string& cwd, std::string_view initialInput, const localCLIEnv& env) {
  tracker.Start();
  ScopeExit closeTracker([&tracker] { tracker.Close(); });
  return runProviderPTY(args, cwd, initialInput, env);
}

transcriptTracker::transcriptTracker(Options o)
    : reporter_(std::move(o.reporter)),
      source_(std::move(o.source)),
      startedAt_(o.startedAt),
      observeSession_(std::move(o.observeSession)),
      nativePlanAction_(std::move(o.nativePlanAction)),
      clock_(o.clock ? std::move(o.clock) : SystemClock()),
      maxLine_(o.maxLine),
      firstPassInCaller_(o.firstPassInCaller),
      idleFlush_(o.idleFlush) {}

void transcriptTracker::Start() {
  std::call_once(startOnce_, [&] {
    if (firstPassInCaller_) Sync();
    // The interval is read here once, so setTickerInterval has to come before Start.
    poller_.Start(tickerInterval_, [this] { Sync(); });
  });
}

void transcriptTracker::Close() {
  std::call_once(closeOnce_, [&] {
    if (!poller_.Stop(true)) Sync();
    std::int64_t active;
    {
      std::lock_guard lock(mu_);
      flushPendingFinalLocked();
      // Copied out so that SetActiveMs is called without mu_ held.
      active = totalActiveMs_;
    }
    if (reporter_) reporter_.SetActiveMs(active);
  });
}

std::int64_t transcriptTracker::TotalActiveMs() {
  std::lock_guard lock(mu_);
  return totalActiveMs_;
}

std::string transcriptTracker::Transcript() {
  std::lock_guard lock(mu_);
  return transcript_;
}

void transcriptTracker::Sync() {
  std::lock_guard lock(mu_);
  SysTime t = now();
  // The comparison is strict: after a discovery at 100 s, a pass at 105 s does not look again, one
  // at 105.5 s does.
  if (transcript_.empty() || t - lastDiscovery_ > kTranscriptDiscoveryInterval) {
    discoverLocked();
    lastDiscovery_ = t;
  }
  if (transcript_.empty()) return;
  // Compared with the transcript last read rather than the one known before this pass:
  // a transcript that vanished and another found later is a switch too, so the seen
  // lines of the first never hide the lines of the second.
  if (transcript_ != followed_) {
    if (!followed_.empty()) {
      // Flushed before onSwitchLocked clears the per-transcript state, while the reply still
      // belongs to the old file.
      flushPendingFinalLocked();
      onSwitchLocked();
      lastActivity_ = {};
    }
    followed_ = transcript_;
    read_ = {};
    lastModTime_ = {};
    // No real size equals -1, so even an empty new file is read once.
    lastSize_ = -1;
  }
  beforeReadLocked();
  struct stat st {};
  if (::stat(transcript_.c_str(), &st) != 0) {
    // followed_ and read_ stay, so the same path coming back is not treated as a switch.
    transcript_.clear();  // found again by the next pass
    return;
  }
  // The size as well as the time: two appends within one tick of a coarse file clock
  // still make a change.
  SysTime mod = transcriptModTime(st);
  if (mod != lastModTime_ || static_cast<std::int64_t>(st.st_size) != lastSize_) {
    // Taken from the status before the read, so an append made meanwhile still shows as a change
    // next pass.
    lastModTime_ = mod;
    lastSize_ = static_cast<std::int64_t>(st.st_size);
    readNewEntriesLocked();
    return;
  }
  // With an 8 s flush and activity at 100 s, an unchanged pass at 107.5 s holds the reply and one
  // at 108 s posts it.
  if (idleFlush_ > Duration::zero() && pendingFinal_ && lastActivity_ != SysTime{} && t - lastActivity_ >= idleFlush_) {
    flushPendingFinalLocked();
  }
}

void transcriptTracker::readNewEntriesLocked() {
  int fd = openTranscriptFile(transcript_);
  if (fd < 0) return;
  bool found = false;
  readAppendedLines(fd, read_, maxLine_, [&](std::string_view raw, std::int64_t n) {
    if (handleLineLocked(raw, n)) found = true;
  });
  ::close(fd);
  // Lines that bring no new entry leave the idle timer running.
  if (found) lastActivity_ = now();
}

void transcriptTracker::flushPendingFinalLocked() {
  if (!pendingFinal_) return;
  post(std::move(*pendingFinal_));
  // Moving the value out leaves the optional engaged; without the reset the next flush would post
  // again.
  pendingFinal_.reset();
}

void transcriptTracker::post(localCLIMessage m) const { postTranscriptMessage(reporter_, std::move(m)); }

localCLIMessage transcriptTracker::message(std::string type, std::string tool, std::string content, Json input,
                                           std::string output, std::string sourceKey) const {
  return {std::move(type), std::move(tool), std::move(content), std::move(input), std::move(output), source_,
          std::move(sourceKey)};
}

void transcriptTracker::updateActiveAtLocked(SysTime t) {
  if (t == SysTime{} || t < startedAt_) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - startedAt_).count();
  // Entries may come out of time order: 2.5 s after the start gives 2500, and a later line at 1 s
  // leaves it there.
  if (ms > totalActiveMs_) totalActiveMs_ = ms;
}

}  // namespace tavix::localrun
