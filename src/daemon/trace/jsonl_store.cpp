/*
 * Keeps each run's trace as one file in its task's directory, numbers the lines as they are
 * appended and reads them back. Appends go through the open files in open_, while reads open the
 * file by its path and do not use those handles. mu_ guards open_ and closed_, and each file's own
 * mutex guards its writes; where both are needed, mu_ is taken first. After Close, appends and
 * reads fail with ErrStoreClosed.
 */
#include "daemon/trace/store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/fs.h"
#include "daemon/trace/jsonl_file.h"
#include "daemon/trace/paths.h"

namespace tavix::trace {

const Error ErrStoreClosed = NewError("trace store is closed");

namespace {

// Traces hold raw agent output, so they are private to the user.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// Checked ids hold no slash, so two different pairs cannot share a key, and all keys of a task
// start with "<task>/", which the collection of expired traces relies on.
std::string fileKey(std::string_view taskID, std::string_view runID) {
  std::string key(taskID);
  key += '/';
  key += runID;
  return key;
}

// Sets the flag on a cut but never clears it, so Append can pass the same flag for both fields.
void truncateField(std::string& field, bool& truncated) {
  if (field.size() > kMaxFieldBytes) {
    field.resize(kMaxFieldBytes);
    truncated = true;
  }
}

// Lines are split at line feeds and each decoded on its own, so a line left damaged
// by a crash costs only itself. An unfinished last line (being written right now)
// does not decode and is skipped the same way.
std::vector<TraceLine> decodeLines(std::string_view data) {
  std::vector<TraceLine> lines;
  while (!data.empty()) {
    auto nl = data.find('\n');
    // Without a line feed nl is npos, so this takes all the rest and the next statement empties
    // data, which ends the loop.
    std::string_view text = data.substr(0, nl);
    data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
    if (text.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    auto line = DecodeTraceLine(text);
    if (line) lines.push_back(std::move(*line));
  }
  return lines;
}

}  // namespace

JSONLStore::JSONLStore(std::string root) : root_(std::move(root)) {}

JSONLStore::~JSONLStore() = default;

// Creates the root at once, so an unusable location fails here and not at the first append.
Result<std::shared_ptr<JSONLStore>> NewJSONLStore(std::string_view root) {
  std::string dir = CleanPath(std::string(root));
  if (Error err = MkdirAll(dir, kDirMode)) return Fail(Wrap(err, "create trace root"));
  return std::shared_ptr<JSONLStore>(new JSONLStore(std::move(dir)));
}

// Only builds the path and creates nothing, so reading an unknown task leaves no directory behind.
Result<std::string> JSONLStore::runPath(std::string_view taskID, std::string_view runID) const {
  if (Error err = CheckID("task_id", taskID)) return Fail(err);
  if (Error err = CheckID("run_id", runID)) return Fail(err);
  auto dir = ChildPath(root_, taskID);
  if (!dir) return Fail(dir.error());
  return ChildPath(*dir, std::string(runID) + std::string(kRunFileExt));
}

// Runs with mu_ held and with ids that Append has checked. The task directory is created on each
// open because a collection may have removed it.
Result<std::shared_ptr<JSONLStore::jsonlFile>> JSONLStore::openFile(const std::string& taskID,
                                                                    const std::string& runID) {
  auto dir = ChildPath(root_, taskID);
  if (!dir) return Fail(dir.error());
  auto path = ChildPath(*dir, runID + std::string(kRunFileExt));
  if (!path) return Fail(path.error());
  if (Error err = MkdirAll(*dir, kDirMode)) return Fail(Wrap(err, "create trace dir"));

  // Opened for reading too, because countLines reads through the same descriptor. O_APPEND puts
  // each write at the end of the file, and O_CLOEXEC keeps the descriptor out of programs the
  // process executes.
  int fd = ::open(path->c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return Fail(Wrap(PathErr("open", *path, errno), "open trace file"));
  auto jf = std::make_shared<jsonlFile>(fd, *path);

  auto count = jf->countLines();
  if (!count) {
    jf->closeFile();
    return Fail(Wrap(count.error(), "count trace lines"));
  }
  // Numbering goes on from the lines already there: a file with 41 lines gives the next append
  // number 42.
  jf->seq.store(*count);
  return jf;
}

// Finds or opens the run's file under the store's lock, then numbers and writes the line under the
// file's lock alone, so a slow write holds up other runs only if something waits for this file
// while holding mu_.
Result<std::int64_t> JSONLStore::Append(const Context& /*ctx*/, TraceLine line) {
  if (line.TaskID.empty() || line.RunID.empty()) {
    return Fail(NewError("task_id and run_id are required"));
  }
  if (Error err = CheckID("task_id", line.TaskID)) return Fail(err);
  if (Error err = CheckID("run_id", line.RunID)) return Fail(err);

  std::unique_lock storeLock(mu_);
  if (closed_) return Fail(ErrStoreClosed);
  const std::string key = fileKey(line.TaskID, line.RunID);
  std::shared_ptr<jsonlFile> jf;
  if (auto it = open_.find(key); it != open_.end()) {
    jf = it->second;
  } else {
    // Opening under mu_ keeps two appends from both opening a new run, counting its lines
    // separately and handing out the same numbers.
    auto opened = openFile(line.TaskID, line.RunID);
    if (!opened) return Fail(opened.error());
    jf = *opened;
    open_.emplace(key, jf);
  }
  // Taken before mu_ is released; in a gap between the two, EndRun, Close or a collection could
  // close the file just found.
  std::unique_lock fileLock(jf->mu);
  storeLock.unlock();

  // Number and write share one hold of the file's lock, so the order in the file follows the
  // numbers, as ListSince needs. The number of a failed write is not given back, so gaps can
  // occur.
  line.Seq = jf->seq.fetch_add(1) + 1;
  line.Timestamp = std::chrono::system_clock::now();
  truncateField(line.Content, line.Truncated);
  truncateField(line.RawPayload, line.Truncated);

  std::string data = EncodeTraceLine(line);
  data += '\n';
  if (Error err = jf->writeLine(data)) return Fail(Wrap(err, "encode trace line"));
  return line.Seq;
}

// Holds mu_ only to check closed_, so a long read does not block appends. The read may meet a
// half-written last line, which decodeLines drops. A run without a file reads as an empty list,
// not as an error.
Result<std::vector<TraceLine>> JSONLStore::readRun(std::string_view taskID,
                                                   std::string_view runID) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrStoreClosed);
  }
  auto path = runPath(taskID, runID);
  if (!path) return Fail(path.error());
  auto data = ReadFile(*path);
  if (!data) {
    if (Is(data.error(), ErrNotExist)) return std::vector<TraceLine>{};
    return Fail(Wrap(data.error(), "open trace file for read"));
  }
  return decodeLines(*data);
}

Result<std::vector<TraceLine>> JSONLStore::ListSince(const Context& /*ctx*/,
                                                     std::string_view taskID,
                                                     std::string_view runID,
                                                     std::int64_t afterSeq) {
  auto lines = readRun(taskID, runID);
  if (!lines) return lines;
  auto first = std::upper_bound(lines->begin(), lines->end(), afterSeq,
                                [](std::int64_t seq, const TraceLine& l) { return seq < l.Seq; });
  lines->erase(lines->begin(), first);
  return lines;
}

Result<std::vector<TraceLine>> JSONLStore::Tail(const Context& /*ctx*/, std::string_view taskID,
                                                std::string_view runID, int n) {
  auto lines = readRun(taskID, runID);
  if (!lines) return lines;
  // A count of zero or less, or one that reaches the number of lines, returns the whole run.
  if (n > 0 && static_cast<std::size_t>(n) < lines->size()) {
    lines->erase(lines->begin(), lines->end() - n);
  }
  return lines;
}

Result<std::vector<std::string>> JSONLStore::ListRuns(const Context& /*ctx*/,
                                                      std::string_view taskID) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrStoreClosed);
  }
  if (Error err = CheckID("task_id", taskID)) return Fail(err);
  auto dir = ChildPath(root_, taskID);
  if (!dir) return Fail(dir.error());
  auto entries = ReadDir(*dir);
  if (!entries) {
    if (Is(entries.error(), ErrNotExist)) return std::vector<std::string>{};
    return Fail(Wrap(entries.error(), "read trace task dir"));
  }

  struct runFile {
    std::string id;
    SysTime modTime;
  };
  std::vector<runFile> runs;
  for (const DirEntry& e : *entries) {
    if (e.isDir || FileExt(e.name) != kRunFileExt) continue;
    std::string id = e.name.substr(0, e.name.size() - kRunFileExt.size());
    // A name no append could have made (".jsonl") would list a run nobody can read.
    if (CheckID("run_id", id)) continue;
    auto st = Lstat(JoinPath(*dir, e.name));
    // A file that vanished after the directory was listed is left out without an error.
    if (!st) continue;
    runs.push_back(runFile{std::move(id), st->modTime});
  }
  // Newest first; equal times fall back to the id, descending, so the order does not vary between
  // calls.
  std::sort(runs.begin(), runs.end(), [](const runFile& a, const runFile& b) {
    if (a.modTime != b.modTime) return a.modTime > b.modTime;
    return a.id > b.id;
  });
  std::vector<std::string> ids;
  ids.reserve(runs.size());
  for (auto& r : runs) ids.push_back(std::move(r.id));
  return ids;
}

// Closes the run's file and forgets it; a run with no open file is left alone. A later append is
// still allowed and opens and counts the file again.
void JSONLStore::EndRun(std::string_view taskID, std::string_view runID) {
  std::lock_guard lock(mu_);
  auto it = open_.find(fileKey(taskID, runID));
  if (it == open_.end()) return;
  // An append in progress finishes its write first; the store's lock, held throughout,
  // keeps a next append from opening the file again (and counting its lines) meanwhile.
  {
    std::lock_guard fileLock(it->second->mu);
    (void)it->second->closeFile();
  }
  // Comes after the inner block because erasing may destroy the file object, whose mutex must be
  // unlocked by then.
  open_.erase(it);
}

// A second call returns ErrStoreClosed. A close that fails does not stop the others, and the first
// error is the one returned.
Error JSONLStore::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return ErrStoreClosed;
  closed_ = true;
  Error first;
  for (auto& [key, jf] : open_) {
    // Waiting for a write in progress keeps its descriptor from being closed (and its
    // number reused by another file) under it.
    std::lock_guard fileLock(jf->mu);
    if (Error err = jf->closeFile(); err && !first) first = err;
  }
  open_.clear();
  return first;
}

}  // namespace tavix::trace
