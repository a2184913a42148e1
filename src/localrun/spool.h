// The on-disk spool of local-run messages that could not be delivered, re-sent by the
// next run, discussion or `tavix local-run sync-pending`.
//
// Layout below the instance's state directory:
//   local-run-spool/                          0700
//   local-run-spool/<sha256(run id)>/         0700, one per run
//   local-run-spool/<run>/<sha256(key)>.json  0600, one localRunSpoolEntry per source key
//   local-run-spool/<run>/final-usage.record  0600, the run's undelivered usage totals
//   local-run-spool/<run>/final-status.record 0600, the run's undelivered final status
//   local-run-spool/<run>/.spool-*.tmp        a file being written
// Files appear only by rename, so several processes may write and sync one spool at
// once. Entries older than seven days are deleted when a listing meets them. A file
// that cannot be read or decoded is renamed aside (its name gains ".bad") with a
// warning and skipped, so one damaged file never stops a scope from draining; so is a
// file above the size limit, which is not read at all (nor is anything but a regular
// file).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/env.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "localrun/message.h"

namespace tavix::localrun {

inline constexpr const char* kLocalRunSpoolDirName = "local-run-spool";
inline constexpr Duration kLocalRunSpoolTTL = std::chrono::hours(24 * 7);
// A spool file larger than this is set aside unread, like a damaged one.
inline constexpr std::size_t kLocalRunSpoolEntryMaxBytes = std::size_t{16} << 20;

// One message file's content.
struct localRunSpoolEntry {
  std::string RunID;          // "run_id", trimmed
  localCLIMessage Message;    // "message"
  SysTime CreatedAt{};        // "created_at", RFC 3339 in UTC with up to nine fraction digits
};
// {"run_id":...,"message":{...},"created_at":...} followed by a line feed.
std::string encodeLocalRunSpoolEntry(const localRunSpoolEntry& e);
Result<localRunSpoolEntry> decodeLocalRunSpoolEntry(std::string_view text);

// One listed file.
struct localRunSpoolFile {
  std::string Path;
  localRunSpoolEntry Entry;
};

// The last two things a run tells the server, spooled when they could not be delivered:
// its usage totals (the body of PUT /api/local-runs/{id}/usage) and its final status
// (the body of PATCH /api/local-runs/{id}). They live beside the run's messages as
// "final-usage.record" and "final-status.record" (a later one replaces an earlier), and
// a sync delivers them after the run's messages, the usage before the status; both wait
// while messages of the run are still spooled, and a status waits while the run's
// usage is still undelivered.
enum class localRunFinalKind { Usage, Status };
struct localRunFinalFile {
  std::string Path;
  std::string RunID;
  localRunFinalKind Kind = localRunFinalKind::Usage;
  OrderedJson Body;
  SysTime CreatedAt{};
};

// What a sync did: messages delivered (their files removed), live entries left, and
// the last error met (empty when none).
struct localRunSyncResult {
  std::size_t Sent = 0;
  std::size_t Remaining = 0;
  Error Err;
  // A run's entry failed in a way worth waiting out (the server away, a 5xx answer),
  // so its later entries were held back.
  bool HeldBack = false;
};

// The spool as the message reporter uses it.
class localRunMessageSpooler {
 public:
  virtual ~localRunMessageSpooler() = default;
  // Live entries of the run (of every run for an empty id); 0 when listing fails.
  virtual std::size_t Count(std::string_view runID) const = 0;
  virtual localRunSyncResult Sync(const Context& ctx, const localRunMessagePoster* poster,
                                  std::string_view runID) const = 0;
  // The same with one try per entry: how a reporter that is behind finds out whether
  // the server takes its messages again, without holding up the messages behind them.
  virtual localRunSyncResult SyncOnce(const Context& ctx, const localRunMessagePoster* poster,
                                      std::string_view runID) const {
    return Sync(ctx, poster, runID);
  }
  virtual Error Write(std::string_view runID, const localCLIMessage& message) const = 0;
  // The same with the time the message was posted as its created_at, so that messages
  // spooled at different moments still list in the order they were posted.
  virtual Error WriteAt(std::string_view runID, const localCLIMessage& message, SysTime postedAt) const {
    (void)postedAt;
    return Write(runID, message);
  }
};

class localRunMessageSpool : public localRunMessageSpooler {
 public:
  explicit localRunMessageSpool(std::string dir);

  const std::string& Dir() const { return dir_; }
  // The time source of created_at and of expiry (the system clock by default).
  void SetClock(std::shared_ptr<Clock> clock);
  // Where warnings go (a skipped file); by default one line on standard error.
  void SetWarningHandler(std::function<void(std::string_view)> handler);
  // The waits between the POST tries of a sync (localRunMessageRetryBackoffs by default).
  void SetRetryBackoffs(std::vector<Duration> backoffs);
  const std::vector<Duration>& RetryBackoffs() const { return backoffs_; }

  std::size_t Count(std::string_view runID) const override;
  localRunSyncResult Sync(const Context& ctx, const localRunMessagePoster* poster,
                          std::string_view runID) const override;
  localRunSyncResult SyncOnce(const Context& ctx, const localRunMessagePoster* poster,
                              std::string_view runID) const override;
  // Failures: "run ID is required", "source_key is required", "create local run spool
  // dir: %w", "encode local run spool entry: %w", then one text per step of the write:
  // "create local run spool temp file: %w", "write local run spool temp file: %w",
  // "close local run spool temp file: %w", "chmod local run spool temp file: %w" and
  // "rename local run spool entry: %w" (the temporary file is removed after each).
  Error Write(std::string_view runID, const localCLIMessage& message) const override;
  Error WriteAt(std::string_view runID, const localCLIMessage& message, SysTime postedAt) const override;
  // Spools a run's final usage or status body (failures as Write's, for the record).
  Error WriteFinal(std::string_view runID, localRunFinalKind kind, const OrderedJson& body) const;
  // The live final records of the run (of every run for a blank id), by run id, each
  // run's usage first. An unreadable record is set aside like a damaged message file.
  std::vector<localRunFinalFile> finalRecords(std::string_view runID) const;

  // The live entries of the run (of every run for a blank id), ordered by run id and,
  // within a run, oldest first. A missing root lists as empty; only a root that exists
  // and cannot be read is an error.
  Result<std::vector<localRunSpoolFile>> entries(std::string_view runID) const;

 private:
  SysTime now() const;
  void warn(std::string_view text) const;

  std::string dir_;
  std::shared_ptr<Clock> clock_;
  std::function<void(std::string_view)> warn_;
  std::vector<Duration> backoffs_;
};

// The spool at "local-run-spool" in the state directory of the profile and
// configuration path; the state directory's error is returned. Nothing is created.
Result<std::shared_ptr<localRunMessageSpool>> newLocalRunMessageSpoolForCommand(
    const Env& env, std::string_view profile, std::string_view configPath);

// Re-sends the live entries of the run (of every run for a blank id) in listing order,
// each with the retrying POST (with `backoffs`, the spool's own when none are given);
// a delivered entry's file is removed. An entry that fails for a server away or
// overloaded holds back the later entries of its run, so that the server gets a run's
// messages in their order (one it refused outright does not). Then, when the
// poster also has the PUT and PATCH verbs (localRunUsagePutter, localRunRecordPatcher),
// the final records in their order; they count among the sent and remaining. When ctx ends the
// sync stops with (sent so far, listed minus sent, ctx's error). Remaining is a fresh
// count after the last entry. An absent spool gives (0, 0, none).
localRunSyncResult syncPendingLocalRunSpool(const Context& ctx, const localRunMessagePoster* poster,
                                            const localRunMessageSpool* spool,
                                            std::string_view runID,
                                            const std::vector<Duration>* backoffs = nullptr);

// The final records alone (see above), for one run or every run.
localRunSyncResult syncLocalRunFinalRecords(const Context& ctx, const localRunMessagePoster* poster,
                                            const localRunMessageSpool* spool, std::string_view runID);

// The 64 lower-case hex digits of the SHA-256 of the text's bytes.
std::string safeSpoolName(std::string_view text);

}  // namespace tavix::localrun
