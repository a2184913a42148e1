// The task trace store: one JSON Lines file per run of a task,
// <root>/<task id>/<run id>.jsonl, appended to while the agent runs and read back by
// the local trace routes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "daemon/trace/trace_line.h"

namespace tavix::trace {

// "trace store is closed"; compare with Is.
extern const Error ErrStoreClosed;

class TraceStore {
 public:
  virtual ~TraceStore() = default;

  // Stores one line and returns its sequence number; the store sets Seq and Timestamp
  // and cuts Content and RawPayload to kMaxFieldBytes.
  virtual Result<std::int64_t> Append(const Context& ctx, TraceLine line) = 0;
  virtual Error Close() = 0;
  // The run has ended: its file's descriptor is given back now rather than at the
  // store's close, which a long-lived daemon reaches only after thousands of runs. A
  // later append to the run opens the file again and numbers on.
  virtual void EndRun(std::string_view /*taskID*/, std::string_view /*runID*/) {}
  // Run ids of the task, newest first.
  virtual Result<std::vector<std::string>> ListRuns(const Context& ctx,
                                                    std::string_view taskID) = 0;
  // The lines whose sequence number is greater than `afterSeq`, in file order.
  virtual Result<std::vector<TraceLine>> ListSince(const Context& ctx, std::string_view taskID,
                                                   std::string_view runID,
                                                   std::int64_t afterSeq) = 0;
  // The last `n` lines, or all of them when n <= 0 or n is not smaller than their number.
  virtual Result<std::vector<TraceLine>> Tail(const Context& ctx, std::string_view taskID,
                                              std::string_view runID, int n) = 0;
};

struct TraceGCStats {
  int TaskDirsRemoved = 0;
  int FilesRemoved = 0;  // run files only; other files in a removed directory go too
  std::int64_t BytesReclaimed = 0;
};

class JSONLStore final : public TraceStore {
 public:
  ~JSONLStore() override;
  JSONLStore(const JSONLStore&) = delete;
  JSONLStore& operator=(const JSONLStore&) = delete;

  Result<std::int64_t> Append(const Context& ctx, TraceLine line) override;
  Error Close() override;
  void EndRun(std::string_view taskID, std::string_view runID) override;
  Result<std::vector<std::string>> ListRuns(const Context& ctx, std::string_view taskID) override;
  Result<std::vector<TraceLine>> ListSince(const Context& ctx, std::string_view taskID,
                                           std::string_view runID, std::int64_t afterSeq) override;
  Result<std::vector<TraceLine>> Tail(const Context& ctx, std::string_view taskID,
                                      std::string_view runID, int n) override;

  // Removes the task directories whose newest run file (or, without one, the directory
  // itself) was modified at or before `cutoff`. Returns the totals and one warning
  // text per problem, in the order they arose. Works on a closed store too.
  std::pair<TraceGCStats, std::vector<std::string>> GC(SysTime cutoff);

 private:
  struct jsonlFile;
  friend Result<std::shared_ptr<JSONLStore>> NewJSONLStore(std::string_view root);

  explicit JSONLStore(std::string root);

  Result<std::shared_ptr<jsonlFile>> openFile(const std::string& taskID, const std::string& runID);
  Result<std::string> runPath(std::string_view taskID, std::string_view runID) const;
  Result<std::vector<TraceLine>> readRun(std::string_view taskID, std::string_view runID);
  std::pair<TraceGCStats, Error> deleteTaskTraceIfExpired(const std::string& taskID,
                                                          const std::string& taskDir,
                                                          SysTime dirTime, SysTime cutoff);

  const std::string root_;
  std::mutex mu_;  // guards closed_ and open_; taken before any file's lock
  bool closed_ = false;
  // "<task id>/<run id>" -> the run file open for appending.
  std::map<std::string, std::shared_ptr<jsonlFile>> open_;
};

// Creates `root` (and its parents) and returns an open, empty store over it.
Result<std::shared_ptr<JSONLStore>> NewJSONLStore(std::string_view root);

}  // namespace tavix::trace
