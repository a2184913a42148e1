// The receipt journal of live input: durable writes, acknowledgements that delete
// the receipt once the server recorded it, and the replay of receipts left behind.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/fs.h"
#include "base/fs_read.h"
#include "base/json.h"
#include "base/uuid.h"
#include "daemon/liveinput/task_input_core.h"
#include "protocol/wire_records.h"

namespace tavix::daemon {

namespace {

// Counted from the end of one pass to the start of the next, since the loop sleeps only after a
// pass has returned.
constexpr Duration kReplayInterval = std::chrono::seconds(30);
// Younger receipts belong to a poller that may still be writing or acknowledging them.
constexpr Duration kReplayMinAge = std::chrono::seconds(60);
constexpr const char* kReceiptExt = ".json";

// The canonical text of a UUID, or the parse error.
Result<std::string> canonicalUUID(const std::string& text) {
  // Parsing and formatting again gives every accepted spelling of an id the same text, so saving,
  // acknowledging and replaying all arrive at the same file name.
  Result<UUID> id = ParseUUID(text);
  if (!id) return Fail(id.error());
  return FormatUUID(*id);
}

// What one journal file holds. The task id is stored beside the receipt because an acknowledgement
// needs it and the file name carries only the input id.
struct journalEntry {
  std::string taskID;
  protocol::TaskInputReceipt receipt;
};

// Any missing or malformed part makes the whole entry an error, never a half-filled one; the
// replay then leaves the file where it is.
Result<journalEntry> readEntry(const std::string& path) {
  Result<std::string> text = ReadRegularFile(path);
  if (!text) return Fail(text.error());
  Result<Json> j = ParseJSON(*text);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(NewError("receipt journal is not a JSON object"));
  journalEntry out;
  if (Error err = ReadField(*j, "task_id", out.taskID)) return Fail(err);
  const Json* receipt = FindKey(*j, "receipt");
  if (receipt == nullptr || !receipt->is_object()) return Fail(NewError("receipt journal has no receipt"));
  if (Error err = protocol::FromJSON(*receipt, out.receipt)) return Fail(err);
  return out;
}

}  // namespace

std::string LiveInput::core::journalDir() const { return JoinPath(deps.workspacesRoot, kTaskInputReceiptsDir); }

// An empty root is refused first, because joining onto it would give a path that no longer lies
// under a workspaces folder.
Result<std::string> LiveInput::core::receiptPath(const std::string& inputID) const {
  if (deps.workspacesRoot.empty()) return Fail(NewError("no workspaces root for the task input receipts"));
  // The file is named after the canonical form, so an id from the server is never a
  // path of its own making.
  Result<std::string> id = canonicalUUID(inputID);
  if (!id) return Fail(id.error());
  return JoinPath(journalDir(), *id + kReceiptExt);
}

// The poller calls this twice for one input: with "uncertain" before the hand-over and with the
// real status after it. Both writes go to the same path, so the second replaces the first. If the
// daemon dies in between, the file still says "uncertain", and that is what the replay reports.
Error LiveInput::core::save(const std::string& taskID, const std::string& inputID, const std::string& sessionID,
                            const std::string& status) const {
  Result<std::string> path = receiptPath(inputID);
  if (!path) return path.error();
  if (Error err = MkdirAll(journalDir(), 0700)) return err;
  // The input id is stored as it was given, not in canonical form, which is why the replay
  // converts it again before comparing it with the file name.
  const OrderedJson body = {{"task_id", taskID},
                            {"receipt", protocol::TaskInputReceipt{inputID, sessionID, status}}};
  // A temporary file left by an interrupted write does not disturb the replay: in a name like
  // ".receipt-123" the last dot is at 0, so its "extension" is the whole name and not ".json".
  return WriteFileAtomic(*path, MarshalGo(body), 0600, ".receipt-*");
}

// The server is asked first and the file goes last. A crash or failure at any point before the
// removal keeps the receipt, at the cost of perhaps acknowledging it twice.
Error LiveInput::core::ack(const Context& ctx, const std::string& taskID, const std::string& inputID,
                           const std::string& sessionID, const std::string& status) const {
  const protocol::TaskInputReceipt sent{inputID, sessionID, status};
  Result<protocol::TaskInputReceipt> recorded = deps.client->AckTaskInput(ctx, taskID, sent);
  if (!recorded) return recorded.error();
  // All three fields must come back exactly as sent. On any difference the file stays, since the
  // server has not recorded this outcome.
  if (recorded->ID != sent.ID || recorded->SessionID != sent.SessionID || recorded->Status != sent.Status) {
    return NewError("task input acknowledgement mismatch");
  }
  Result<std::string> path = receiptPath(inputID);
  if (!path) return path.error();
  // A receipt already gone was confirmed by someone else: that is the aim too.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return PathErr("remove", *path, errno);
  return {};
}

void LiveInput::core::replayPass(const Context& ctx) const {
  if (deps.workspacesRoot.empty()) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(journalDir(), ec);
  if (ec) return;  // none yet, or unreadable: nothing to replay
  // The names are gathered before any receipt is handled, because a successful acknowledgement
  // deletes files from the very directory being read.
  std::vector<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // A read error ends the listing only; the names collected so far are still replayed.
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  for (const std::string& name : names) {
    if (ctx.Err()) return;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.substr(dot) != kReceiptExt) continue;
    // Only names this journal writes are opened: a canonical UUID and the extension.
    const std::string stem = name.substr(0, dot);
    Result<std::string> canonical = canonicalUUID(stem);
    if (!canonical || *canonical != stem) {
      deps.logger.Warn("task input receipt: ignoring a file not named after an input id", {{"file", name}});
      continue;
    }
    const std::string path = JoinPath(journalDir(), name);
    struct stat st {};
    // The entry itself is examined, not a link's target, so a symbolic link fails the regular-file
    // test below. A file that vanished since the listing was probably acknowledged by its poller
    // and is passed over silently.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) {
      deps.logger.Warn("task input receipt: ignoring a receipt that is not a regular file", {{"file", name}});
      continue;
    }
    const SysTime modified{std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
    // At 59 s a receipt is skipped, at 60 s it is taken. The poller allows 15 s for the handler
    // and 5 s for the acknowledgement, and its second write renews the time, so the margin is
    // wide. A modification time in the future gives a negative age and also waits.
    if (deps.clock->Now() - modified < kReplayMinAge) continue;
    Result<journalEntry> entry = readEntry(path);
    if (!entry) {
      deps.logger.Warn("task input receipt: unreadable receipt left in place", {{"file", name}, {"error", entry.error()}});
      continue;
    }
    Result<std::string> receiptID = canonicalUUID(entry->receipt.ID);
    if (!ParseUUID(entry->taskID) || !receiptID) continue;
    // Acknowledging deletes the file named after the receipt's id: it must be this one.
    if (*receiptID != stem) {
      deps.logger.Warn("task input receipt: receipt id differs from its file name", {{"file", name}});
      continue;
    }
    // Each receipt gets its own 5 s, so one slow request does not use up the time of those after
    // it.
    auto [ackCtx, cancel] = WithTimeout(ctx, kTaskInputAckTimeout);
    Error err = ack(ackCtx, entry->taskID, entry->receipt.ID, entry->receipt.SessionID, entry->receipt.Status);
    cancel();
    // A failed receipt keeps its old modification time and is therefore due again on the next
    // pass.
    if (err) {
      deps.logger.Debug("task input receipt: replayed acknowledgement failed; kept for the next pass",
                        {{"input_id", entry->receipt.ID}, {"error", err}});
    } else {
      deps.logger.Info("task input receipt acknowledged on replay",
                       {{"task_id", entry->taskID}, {"input_id", entry->receipt.ID}, {"status", entry->receipt.Status}});
    }
  }
}

LiveInput::LiveInput(LiveInputDeps deps) : core_(std::make_shared<const core>(core{std::move(deps)})) {}

Error LiveInput::saveTaskInputReceipt(const std::string& taskID, const std::string& inputID,
                                      const std::string& sessionID, const std::string& status) const {
  return core_->save(taskID, inputID, sessionID, status);
}

Error LiveInput::ackTaskInput(const Context& ctx, const std::string& taskID, const std::string& inputID,
                              const std::string& sessionID, const std::string& status) const {
  return core_->ack(ctx, taskID, inputID, sessionID, status);
}

Result<std::string> LiveInput::taskInputReceiptPath(const std::string& inputID) const {
  return core_->receiptPath(inputID);
}

void LiveInput::replayTaskInputReceipts(const Context& ctx) const {
  for (;;) {
    core_->replayPass(ctx);
    // A true result means the context ended during the wait, which is the way out of this loop.
    if (core_->deps.clock->Sleep(ctx, kReplayInterval)) return;
  }
}

}  // namespace tavix::daemon
