#include "localrun/spool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/fs.h"
#include "base/fs_write.h"
#include "base/strings.h"
#include "cli/config.h"
#include "skillbundle/sha256.h"

namespace tavix::localrun {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBadSuffix = ".bad";

void stderrLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  (void)WriteAll(STDERR_FILENO, line);
}

Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return NewError("remove " + path + ": " + std::generic_category().message(errno));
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

void localRunMessageSpool::SetClock(std::shared_ptr<daemon::Clock> clock) { clock_ = std::move(clock); }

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
  const std::string run = TrimSpace(runID);
  if (run.empty()) return NewError("run ID is required");
  localCLIMessage m = message;
  m.SourceKey = TrimSpace(m.SourceKey);
  m.Source = TrimSpace(m.Source);
  if (m.SourceKey.empty()) return NewError("source_key is required");
  if (m.Source.empty()) m.Source = "local-run";
  const std::string runDir = JoinPath(dir_, safeSpoolName(run));
  if (Error err = MkdirAll(runDir, 0700)) return Wrap(err, "create local run spool dir");
  localRunSpoolEntry entry{run, std::move(m), now()};
  std::string data;
  try {
    data = encodeLocalRunSpoolEntry(entry);
  } catch (const std::exception& ex) {
    return Wrap(NewError(ex.what()), "encode local run spool entry");
  }
  const std::string path = JoinPath(runDir, safeSpoolName(entry.Message.SourceKey) + ".json");
  return Wrap(WriteFileAtomic(path, data, 0600, ".spool-*.tmp"), "write local run spool entry");
}

Result<std::vector<localRunSpoolFile>> localRunMessageSpool::entries(std::string_view runID) const {
  const std::string run = TrimSpace(runID);
  const std::string root = run.empty() ? dir_ : JoinPath(dir_, safeSpoolName(run));
  std::vector<localRunSpoolFile> out;
  std::error_code ec;
  const fs::file_status rootStatus = fs::symlink_status(root, ec);
  if (ec || !fs::exists(rootStatus)) {
    if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return out;
    return Fail(NewError("read local run spool " + root + ": " + ec.message()));
  }
  const SysTime cutoff = now() - kLocalRunSpoolTTL;

  // One bad file or directory is set aside or passed over; only an unreadable root
  // fails the listing.
  std::vector<std::string> dirs{root};
  bool isRoot = true;
  while (!dirs.empty()) {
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
      if (!HasSuffix(p.filename().string(), ".json") || !fs::is_regular_file(st)) continue;
      Result<std::string> data = ReadFile(path);
      if (!data && Is(data.error(), ErrNotExist)) continue;  // another sync delivered it
      Result<localRunSpoolEntry> entry =
          data ? decodeLocalRunSpoolEntry(*data) : Result<localRunSpoolEntry>(Fail(data.error()));
      if (!entry) {
        const std::string aside = path + kBadSuffix;
        std::error_code rec;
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
    if (ec) warn("tavix: stopped reading local run spool directory " + dir + ": " + ec.message());
  }
  std::stable_sort(out.begin(), out.end(), [](const localRunSpoolFile& a, const localRunSpoolFile& b) {
    if (a.Entry.RunID != b.Entry.RunID) return a.Entry.RunID < b.Entry.RunID;
    return a.Entry.CreatedAt < b.Entry.CreatedAt;
  });
  return out;
}

std::size_t localRunMessageSpool::Count(std::string_view runID) const {
  auto list = entries(runID);
  return list ? list->size() : 0;
}

localRunSyncResult localRunMessageSpool::Sync(const Context& ctx, const localRunMessagePoster* poster,
                                              std::string_view runID) const {
  return syncPendingLocalRunSpool(ctx, poster, this, runID);
}

localRunSyncResult syncPendingLocalRunSpool(const Context& ctx, const localRunMessagePoster* poster,
                                            const localRunMessageSpool* spool,
                                            std::string_view runID) {
  localRunSyncResult r;
  if (!spool) return r;
  auto list = spool->entries(runID);
  if (!list) {
    r.Err = list.error();
    return r;
  }
  for (const localRunSpoolFile& f : *list) {
    if (Error err = ctx.Err()) {
      r.Remaining = list->size() - r.Sent;
      r.Err = err;
      return r;
    }
    Error err = postLocalRunMessageWithRetryResult(ctx, poster, localRunMessagesPath(f.Entry.RunID),
                                                   spool->RetryBackoffs(), f.Entry.Message, nullptr);
    if (err) {
      r.Err = err;
      continue;
    }
    if (Error rm = removeFile(f.Path)) {
      r.Err = rm;
      continue;
    }
    ++r.Sent;
  }
  r.Remaining = spool->Count(runID);
  return r;
}

Result<std::shared_ptr<localRunMessageSpool>> newLocalRunMessageSpoolForCommand(
    const Env& env, std::string_view profile, std::string_view configPath) {
  auto dir = cli::StateDirForInstance(env, profile, configPath);
  if (!dir) return Fail(dir.error());
  return std::make_shared<localRunMessageSpool>(JoinPath(*dir, kLocalRunSpoolDirName));
}

std::string safeSpoolName(std::string_view text) { return skillbundle::Sha256Hex(text); }

}  // namespace tavix::localrun
