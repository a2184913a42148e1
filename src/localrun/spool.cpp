/*
 * Keeps undelivered local-run messages and final records as JSON files, one directory per run, and
 * sends them again later. A write goes through a temporary file and a rename. A listing reads the
 * files back, deletes expired ones, renames damaged ones and returns the rest sorted by run id. A
 * sync walks that listing, removing a file only after its request succeeded, and turns to a run's
 * final records once none of its messages wait. The files are the only state shared between
 * writers and syncs, so a file may vanish between being listed and being opened.
 */
#include "localrun/spool.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/fs.h"
#include "base/fs_read.h"
#include "base/fs_write.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "cli/config_file.h"
#include "cli/errors.h"
#include "cli/path_segment.h"
#include "localrun/usage.h"

namespace tavix::localrun {

namespace fs = std::filesystem;

namespace {

// Added after the whole name, so "x.json.bad" no longer ends in ".json" and
// "final-usage.record.bad" no longer matches the fixed record name. Later listings therefore pass
// over a file that was set aside.
constexpr const char* kBadSuffix = ".bad";

void stderrLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  (void)WriteAll(STDERR_FILENO, line);
}

// A file that is already gone counts as removed, since another sync of the same spool may have
// deleted it first.
Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return NewError("remove " + path + ": " + std::generic_category().message(errno));
}

Error errnoError(int e) { return NewError(std::generic_category().message(e)); }

// Writes `data` to `name` in `dir` by way of a temporary file renamed into place, each
// step failing with its own text so a report tells which one broke.
Error writeSpoolFile(const std::string& dir, const std::string& name, std::string_view data,
                     std::string_view what) {
  // The temporary file sits in the target directory so that the rename stays within one
  // filesystem. Its ".tmp" ending keeps entries() from picking it up half written.
  std::string tmp = JoinPath(dir, ".spool-XXXXXX.tmp");
  // The 4 is the length of ".tmp", the part after the X's that mkostemps must keep. The call
  // writes the chosen name back into tmp, which the later steps use.
  int fd = ::mkostemps(tmp.data(), 4, O_CLOEXEC);
  if (fd < 0) return Wrap(errnoError(errno), "create local run spool temp file");
  if (Error err = WriteAll(fd, data)) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Wrap(err, "write local run spool temp file");
  }
  // A delayed write error can surface at close, so a failure here discards the file instead of
  // renaming it into place. The descriptor is not closed a second time.
  if (::close(fd) != 0) {
    // The error is built before unlink runs, because unlink may overwrite errno.
    Error err = errnoError(errno);
    ::unlink(tmp.c_str());
    return Wrap(err, "close local run spool temp file");
  }
  if (::chmod(tmp.c_str(), 0600) != 0) {
    Error err = errnoError(errno);
    ::unlink(tmp.c_str());
    return Wrap(err, "chmod local run spool temp file");
  }
  // rename replaces an existing file of that name in one step, so a reader opens either the old
  // content or the new, not a mixture.
  if (::rename(tmp.c_str(), JoinPath(dir, name).c_str()) != 0) {
    Error err = errnoError(errno);
    ::unlink(tmp.c_str());
    return Wrap(err, "rename local run spool " + std::string(what));
  }
  return {};
}

// Whether a failed entry holds back the later ones of its run: a server that is away
// or overloaded takes them all later, in order; one that refused the entry itself (a
// 4xx answer other than a time-out or too many requests) will refuse it again, and the
// others need not wait for it.
bool worthWaitingFor(const Error& err) {
  const auto* h = As<cli::HTTPError>(err);
  // An error that carries no HTTP status counts as worth waiting for. With a status, 503 and 429
  // hold the run back, while 404 lets its later entries go ahead.
  if (!h) return true;
  return h->StatusCode < 400 || h->StatusCode >= 500 || h->StatusCode == 408 || h->StatusCode == 429;
}

}  // namespace

std::string encodeLocalRunSpoolEntry(const localRunSpoolEntry& e) {
  OrderedJson j = OrderedJson::object();
  j["run_id"] = e.RunID;
  j["message"] = e.Message;
  j["created_at"] = FormatRFC3339Nano(e.CreatedAt);
  return MarshalGo(j) + "\n";
}

Result<localRunSpoolEntry> decodeLocalRunSpoolEntry(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return Fail(NewError("json: cannot unmarshal local run spool entry: not an object"));
  localRunSpoolEntry e;
  std::string createdAt;
  if (Error err = ReadField(j, "run_id", e.RunID)) return Fail(err);
  // An entry without a "message" key still decodes and keeps a default message; only a message
  // that fails to convert makes the entry unreadable.
  if (const Json* m = FindKey(j, "message")) {
    if (Error err = FromJSON(*m, e.Message)) return Fail(err);
  }
  if (Error err = ReadField(j, "created_at", createdAt)) return Fail(err);
  if (!createdAt.empty()) {
    auto t = ParseRFC3339(createdAt);
    if (!t) return Fail(t.error());
    e.CreatedAt = *t;
  }
  return e;
}

localRunMessageSpool::localRunMessageSpool(std::string dir)
    : dir_(std::move(dir)), backoffs_(localRunMessageRetryBackoffs()) {}

void localRunMessageSpool::SetClock(std::shared_ptr<Clock> clock) { clock_ = std::move(clock); }

void localRunMessageSpool::SetWarningHandler(std::function<void(std::string_view)> handler) {
  warn_ = std::move(handler);
}

void localRunMessageSpool::SetRetryBackoffs(std::vector<Duration> backoffs) { backoffs_ = std::move(backoffs); }

SysTime localRunMessageSpool::now() const {
  return clock_ ? clock_->Now() : std::chrono::system_clock::now();
}

void localRunMessageSpool::warn(std::string_view text) const {
  if (warn_) {
    warn_(text);
  } else {
    stderrLine(text);
  }
}

Error localRunMessageSpool::Write(std::string_view runID, const localCLIMessage& message) const {
  return WriteAt(runID, message, now());
}

// The file name comes from the trimmed source key, so " k1 " and "k1" share one file and a second
// write for the same run and key replaces the first.
Error localRunMessageSpool::WriteAt(std::string_view runID, const localCLIMessage& message, SysTime postedAt) const {
  const std::string run = TrimSpace(runID);
  if (run.empty()) return NewError("run ID is required");
  localCLIMessage m = message;
  m.SourceKey = TrimSpace(m.SourceKey);
  m.Source = TrimSpace(m.Source);
  if (m.SourceKey.empty()) return NewError("source_key is required");
  if (m.Source.empty()) m.Source = "local-run";
  const std::string runDir = JoinPath(dir_, safeSpoolName(run));
  if (Error err = MkdirAll(runDir, 0700)) return Wrap(err, "create local run spool dir");
  // m is moved from here, so the source key for the file name below has to be read from
  // entry.Message.
  localRunSpoolEntry entry{run, std::move(m), postedAt};
  std::string data;
  // An exception thrown while encoding becomes an ordinary Error, before a temporary file exists.
  // The run's directory has already been made and stays.
  try {
    data = encodeLocalRunSpoolEntry(entry);
  } catch (const std::exception& ex) {
    return Wrap(NewError(ex.what()), "encode local run spool entry");
  }
  return writeSpoolFile(runDir, safeSpoolName(entry.Message.SourceKey) + ".json", data, "entry");
}

namespace {

// The names do not end in ".json", so entries() and Count() leave final records out. Being fixed,
// they also limit a run to one record of each kind.
const char* finalFileName(localRunFinalKind kind) {
  return kind == localRunFinalKind::Usage ? "final-usage.record" : "final-status.record";
}

// Limits each PUT or PATCH separately. A run whose usage times out costs one such wait, because
// its status is then skipped.
constexpr Duration kFinalRecordTryTimeout = std::chrono::seconds(10);

}  // namespace

// The trimmed run id is stored beside the body because the directory name is only a hash, from
// which a listing of all runs could not get the id back.
Error localRunMessageSpool::WriteFinal(std::string_view runID, localRunFinalKind kind,
                                       const OrderedJson& body) const {
  const std::string run = TrimSpace(runID);
  if (run.empty()) return NewError("run ID is required");
  const std::string runDir = JoinPath(dir_, safeSpoolName(run));
  if (Error err = MkdirAll(runDir, 0700)) return Wrap(err, "create local run spool dir");
  std::string data;
  try {
    OrderedJson j = OrderedJson::object();
    j["run_id"] = run;
    j["body"] = body;
    j["created_at"] = FormatRFC3339Nano(now());
    data = MarshalGo(j) + "\n";
  } catch (const std::exception& ex) {
    return Wrap(NewError(ex.what()), "encode local run spool entry");
  }
  return writeSpoolFile(runDir, finalFileName(kind), data, "entry");
}

// Although const, this changes the disk: expired records are deleted and unreadable ones renamed
// as they are met. A spool root that cannot be opened gives an empty result and no error.
std::vector<localRunFinalFile> localRunMessageSpool::finalRecords(std::string_view runID) const {
  const std::string run = TrimSpace(runID);
  std::vector<std::string> runDirs;
  std::error_code ec;
  if (!run.empty()) {
    runDirs.push_back(JoinPath(dir_, safeSpoolName(run)));
  } else {
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      // symlink_status does not follow links, so a symbolic link to a directory is not taken for a
      // run's directory.
      if (it->symlink_status(sec).type() == fs::file_type::directory) runDirs.push_back(it->path().string());
    }
  }
  const SysTime cutoff = now() - kLocalRunSpoolTTL;
  std::vector<localRunFinalFile> out;
  for (const std::string& dir : runDirs) {
    for (localRunFinalKind kind : {localRunFinalKind::Usage, localRunFinalKind::Status}) {
      const std::string path = JoinPath(dir, finalFileName(kind));
      Result<std::string> data = ReadRegularFile(path, kLocalRunSpoolEntryMaxBytes);
      // Most often a run simply has no record of this kind, so absence is passed over without a
      // warning.
      if (!data && Is(data.error(), ErrNotExist)) continue;
      localRunFinalFile f{path, "", kind, OrderedJson(), SysTime{}};
      // The read error and each content check end up in bad, so a single branch below sets the
      // file aside and warns.
      Error bad = data ? Error() : data.error();
      if (!bad) {
        auto parsed = ParseJSON(*data);
        std::string createdAt;
        if (!parsed || !parsed->is_object()) {
          bad = parsed ? NewError("not a JSON object") : parsed.error();
        } else if (Error err = ReadField(*parsed, "run_id", f.RunID)) {
          bad = err;
        } else if (Error err2 = ReadField(*parsed, "created_at", createdAt)) {
          bad = err2;
        } else if (const Json* body = FindKey(*parsed, "body"); !body || !body->is_object() ||
                                                                 TrimSpace(f.RunID).empty()) {
          bad = NewError("no run id or body");
        } else {
          // The parsed value is a Json and the record holds an OrderedJson, so the body is
          // converted by way of its text.
          f.Body = OrderedJson::parse(body->dump());
          // A created_at that does not parse leaves the zero time, and the expiry check below
          // exempts that value, so the record is kept and not treated as ancient.
          if (auto t = ParseRFC3339(createdAt)) f.CreatedAt = *t;
        }
      }
      if (bad) {
        std::error_code rec;
        fs::rename(path, path + kBadSuffix, rec);
        warn("tavix: skipped unreadable local run spool file " + path + ": " + bad.Message() +
             (rec ? " (could not move it aside: " + rec.message() + ")" : "; moved it to " + path + kBadSuffix));
        continue;
      }
      if (f.CreatedAt != SysTime{} && f.CreatedAt < cutoff) {
        (void)removeFile(path);
        continue;
      }
      out.push_back(std::move(f));
    }
  }
  // Syncing relies on this order: a run's records stand next to each other, with the usage ahead
  // of the status.
  std::stable_sort(out.begin(), out.end(), [](const localRunFinalFile& a, const localRunFinalFile& b) {
    if (a.RunID != b.RunID) return a.RunID < b.RunID;
    return a.Kind == localRunFinalKind::Usage && b.Kind == localRunFinalKind::Status;
  });
  return out;
}

Result<std::vector<localRunSpoolFile>> localRunMessageSpool::entries(std::string_view runID) const {
  const std::string run = TrimSpace(runID);
  const std::string root = run.empty() ? dir_ : JoinPath(dir_, safeSpoolName(run));
  std::vector<localRunSpoolFile> out;
  std::error_code ec;
  const fs::file_status rootStatus = fs::symlink_status(root, ec);
  if (ec || !fs::exists(rootStatus)) {
    // A missing root may show up without an error or as one of these two codes; both mean an empty
    // spool. Any other code, such as a denied permission, fails the listing.
    if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return out;
    return Fail(NewError("read local run spool " + root + ": " + ec.message()));
  }
  const SysTime cutoff = now() - kLocalRunSpoolTTL;

  // One bad file or directory is set aside or passed over; only an unreadable root
  // fails the listing.
  std::vector<std::string> dirs{root};
  bool isRoot = true;
  while (!dirs.empty()) {
    // Directories are taken last in, first out; the order does not matter because the result is
    // sorted at the end.
    const std::string dir = std::move(dirs.back());
    dirs.pop_back();
    fs::directory_iterator it(dir, ec), end;
    if (ec) {
      if (isRoot) return Fail(NewError("read local run spool " + dir + ": " + ec.message()));
      warn("tavix: skipped unreadable local run spool directory " + dir + ": " + ec.message());
      continue;
    }
    isRoot = false;
    for (; it != end; it.increment(ec)) {
      const fs::path p = it->path();
      const std::string path = p.string();
      std::error_code sec;
      const fs::file_status st = it->symlink_status(sec);
      if (sec) continue;  // gone since the directory was read
      if (fs::is_directory(st)) {
        dirs.push_back(path);
        continue;
      }
      // Leaves out temporary files, final records and files set aside, as well as symbolic links,
      // even one whose name ends in ".json".
      if (!HasSuffix(p.filename().string(), ".json") || !fs::is_regular_file(st)) continue;
      Result<std::string> data = ReadRegularFile(path, kLocalRunSpoolEntryMaxBytes);
      if (!data && Is(data.error(), ErrNotExist)) continue;  // another sync delivered it
      Result<localRunSpoolEntry> entry =
          data ? decodeLocalRunSpoolEntry(*data) : Result<localRunSpoolEntry>(Fail(data.error()));
      if (!entry) {
        const std::string aside = path + kBadSuffix;
        std::error_code rec;
        // If the rename fails, the file keeps its name, so the next listing meets it and warns
        // again.
        fs::rename(p, aside, rec);
        warn("tavix: skipped unreadable local run spool file " + path + ": " + entry.error().Message() +
             (rec ? " (could not move it aside: " + rec.message() + ")" : "; moved it to " + aside));
        continue;
      }
      if (entry->CreatedAt < cutoff) {
        (void)removeFile(path);
        continue;
      }
      out.push_back({path, std::move(*entry)});
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops there and the
    // entries already collected are still returned.
    if (ec) warn("tavix: stopped reading local run spool directory " + dir + ": " + ec.message());
  }
  std::stable_sort(out.begin(), out.end(), [](const localRunSpoolFile& a, const localRunSpoolFile& b) {
    if (a.Entry.RunID != b.Entry.RunID) return a.Entry.RunID < b.Entry.RunID;
    return a.Entry.CreatedAt < b.Entry.CreatedAt;
  });
  return out;
}

// This is a full listing: it reads and decodes the files and also expires or sets them aside. It
// costs more than counting names, and a 0 can also mean that the listing failed.
std::size_t localRunMessageSpool::Count(std::string_view runID) const {
  auto list = entries(runID);
  return list ? list->size() : 0;
}

localRunSyncResult localRunMessageSpool::Sync(const Context& ctx, const localRunMessagePoster* poster,
                                              std::string_view runID) const {
  return syncPendingLocalRunSpool(ctx, poster, this, runID);
}

localRunSyncResult localRunMessageSpool::SyncOnce(const Context& ctx, const localRunMessagePoster* poster,
                                                  std::string_view runID) const {
  // An empty list has no wait in it and so allows no second try. It must be passed as a pointer to
  // an empty list, since a null pointer selects the spool's own waits.
  static const std::vector<Duration> once;
  return syncPendingLocalRunSpool(ctx, poster, this, runID, &once);
}

localRunSyncResult syncPendingLocalRunSpool(const Context& ctx, const localRunMessagePoster* poster,
                                            const localRunMessageSpool* spool,
                                            std::string_view runID, const std::vector<Duration>* backoffs) {
  localRunSyncResult r;
  if (!spool) return r;
  auto list = spool->entries(runID);
  if (!list) {
    r.Err = list.error();
    return r;
  }
  // One name is enough because the listing is sorted by run id: once another run's entries begin,
  // the held-back run does not come up again.
  std::string heldBack;  // the run whose entry failed: its later entries wait for it
  for (const localRunSpoolFile& f : *list) {
    if (Error err = ctx.Err()) {
      // With 5 entries listed and 2 sent, Remaining is 3, including entries already tried without
      // success. Final records are neither tried nor counted on this path.
      r.Remaining = list->size() - r.Sent;
      r.Err = err;
      return r;
    }
    if (!heldBack.empty() && f.Entry.RunID == heldBack) continue;
    Error err = postLocalRunMessageWithRetryResult(ctx, poster, localRunMessagesPath(f.Entry.RunID),
                                                   backoffs ? *backoffs : spool->RetryBackoffs(), f.Entry.Message,
                                                   nullptr);
    if (err) {
      if (worthWaitingFor(err)) {
        heldBack = f.Entry.RunID;
        r.HeldBack = true;
      }
      r.Err = err;
      continue;
    }
    // A message whose file cannot be removed is not counted as sent. Its file stays in the spool
    // and is included in the count below.
    if (Error rm = removeFile(f.Path)) {
      r.Err = rm;
      continue;
    }
    ++r.Sent;
  }
  r.Remaining = spool->Count(runID);
  // Called even when messages failed, because it checks run by run: one run's waiting messages do
  // not stop another run's records.
  localRunSyncResult f = syncLocalRunFinalRecords(ctx, poster, spool, runID);
  r.Sent += f.Sent;
  r.Remaining += f.Remaining;
  // An error from the final records replaces one from the messages; without it the message error
  // stands.
  if (f.Err) r.Err = f.Err;
  return r;
}

localRunSyncResult syncLocalRunFinalRecords(const Context& ctx, const localRunMessagePoster* poster,
                                            const localRunMessageSpool* spool, std::string_view runID) {
  localRunSyncResult r;
  if (!spool) return r;
  // Casting a null poster gives null as well, so a missing poster and one lacking the verb both
  // end in the "no client" error below.
  const auto* putter = dynamic_cast<const localRunUsagePutter*>(poster);
  const auto* patcher = dynamic_cast<const localRunRecordPatcher*>(poster);
  std::vector<localRunFinalFile> finals = spool->finalRecords(runID);
  std::string usageLeftFor;  // the run whose usage is still undelivered
  std::string checkedRun;    // the run whose messages were last counted
  bool messagesLeft = false;
  for (const localRunFinalFile& f : finals) {
    if (Error err = ctx.Err()) {
      r.Err = err;
      break;
    }
    // A run's result follows its messages: while some still wait, so do its records.
    if (f.RunID != checkedRun) {
      checkedRun = f.RunID;
      // Count() reads the run's directory, so the answer is kept for the run's second record. This
      // works because records of one run are adjacent.
      messagesLeft = spool->Count(f.RunID) > 0;
    }
    // Skipped without setting an error; the record shows up only in Remaining.
    if (messagesLeft) continue;
    const bool usage = f.Kind == localRunFinalKind::Usage;
    if (!usage && usageLeftFor == f.RunID) continue;  // the usage goes first
    Error err;
    // Only the verb this record needs is checked, so a poster with PUT alone can still deliver
    // usages.
    if (usage ? !putter : !patcher) {
      err = NewError("no client for the final records of local runs");
    } else {
      auto [tryCtx, cancel] = WithTimeout(ctx, kFinalRecordTryTimeout);
      err = usage ? putter->PutJSON(tryCtx, localRunUsagePath(f.RunID), f.Body, {})
                  : patcher->PatchJSON(tryCtx, "/api/local-runs/" + cli::pathSegment(f.RunID), f.Body, {});
      cancel();
    }
    // Removal is part of delivery here: a usage that was sent but whose file remains counts as a
    // failure and also holds back the run's status.
    if (!err) err = removeFile(f.Path);
    if (err) {
      if (usage) usageLeftFor = f.RunID;
      r.Err = err;
      continue;
    }
    ++r.Sent;
  }
  // Listed afresh, so records that were skipped, failed or not reached after ctx ended are all
  // counted.
  r.Remaining = spool->finalRecords(runID).size();
  return r;
}

Result<std::shared_ptr<localRunMessageSpool>> newLocalRunMessageSpoolForCommand(
    const Env& env, std::string_view profile, std::string_view configPath) {
  auto dir = cli::StateDirForInstance(env, profile, configPath);
  if (!dir) return Fail(dir.error());
  return std::make_shared<localRunMessageSpool>(JoinPath(*dir, kLocalRunSpoolDirName));
}

// Hashing gives a single path component of fixed length, whatever characters an id or key holds:
// one containing "/" adds no directory level.
std::string safeSpoolName(std::string_view text) { return Sha256Hex(text); }

}  // namespace tavix::localrun
