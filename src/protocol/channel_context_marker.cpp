/*
 * Writes, reads, compares and removes one JSON file under a work directory. Each path that finds
 * an existing file decodes it with the same function and then checks managed_by against one
 * constant. A file that fails either test is left in place: the writer returns an error, the
 * reader reports no marker, and removal succeeds without doing anything. Matching is built on the
 * reader, so it sees those files as no marker too.
 */
#include "protocol/channel_context_marker.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/fs.h"
#include "base/fs_look.h"
#include "base/fs_read.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "protocol/record_json.h"

namespace tavix::protocol {

namespace {

constexpr std::string_view kMarkerDir = ".tavix";
constexpr std::string_view kChannelContextReadFile = "channel-context-read.json";

// Go's json.Unmarshal into the record: an object (or null) whose known keys have the
// right types.
Result<ChannelContextReadMarker> decodeChannelMarker(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error());
  // JSON null passes this check and yields a default record; its empty ManagedBy then makes the
  // callers treat it as foreign.
  if (Error err = CheckRecordJSON(*j, "record")) return Fail(err);
  ChannelContextReadMarker m;
  // The first pair spells out its type so that the element type of the list can be deduced for the
  // braced pairs after it.
  for (auto [key, field] :
       {std::pair{"managed_by", &m.ManagedBy}, {"task_id", &m.TaskID}, {"workspace_id", &m.WorkspaceID},
        {"channel_id", &m.ChannelID}, {"trigger_message_id", &m.TriggerMessageID},
        {"read_message_id", &m.ReadMessageID}, {"thread_root_message_id", &m.ThreadRootMessageID},
        {"read_at", &m.ReadAt}}) {
    if (Error err = ReadField(*j, key, *field)) return Fail(err);
  }
  if (Error err = ReadField(*j, "include_replies", m.IncludeReplies)) return Fail(err);
  if (Error err = ReadField(*j, "recent", m.Recent)) return Fail(err);
  return m;
}

std::string channelMarkerPath(const std::string& workDir) {
  return JoinPath(workDir, kMarkerDir, kChannelContextReadFile);
}

OrderedJson channelMarkerJSON(const ChannelContextReadMarker& m) {
  OrderedJson j = OrderedJson::object();
  j["managed_by"] = m.ManagedBy;
  j["task_id"] = m.TaskID;
  j["workspace_id"] = m.WorkspaceID;
  j["channel_id"] = m.ChannelID;
  j["trigger_message_id"] = m.TriggerMessageID;
  j["read_message_id"] = m.ReadMessageID;
  // The key is written only when there is a thread, so a marker for a main-timeline read lacks it.
  if (!m.ThreadRootMessageID.empty()) j["thread_root_message_id"] = m.ThreadRootMessageID;
  j["include_replies"] = m.IncludeReplies;
  j["recent"] = m.Recent;
  j["read_at"] = m.ReadAt;
  return j;
}

}  // namespace

// The marker is taken by value because the function rewrites its own copy: ManagedBy and ReadAt
// from the caller are replaced, and a task ID of " t1 " is stored as "t1".
Error WriteChannelContextReadMarker(const std::string& workDir, ChannelContextReadMarker m) {
  m.ManagedBy = std::string(kChannelContextReadManagedBy);
  for (std::string* id : {&m.TaskID, &m.WorkspaceID, &m.ChannelID, &m.TriggerMessageID, &m.ReadMessageID,
                          &m.ThreadRootMessageID}) {
    *id = TrimSpace(*id);
  }
  // Tested after trimming, so an ID of blanks counts as missing. The thread root is trimmed but
  // may be empty.
  if (TrimSpace(workDir).empty() || m.TaskID.empty() || m.WorkspaceID.empty() || m.ChannelID.empty() ||
      m.TriggerMessageID.empty() || m.ReadMessageID.empty()) {
    return NewError(
        "channel context read marker requires workdir, task, workspace, channel, trigger message, and read message");
  }
  m.ReadAt = FormatRFC3339Nano(std::chrono::system_clock::now());

  std::string dir = JoinPath(workDir, kMarkerDir);
  // A failed look is not Absent either, so the error has to be tested before the file type.
  if (PathLook l = LookAtPath(dir); !l.Absent()) {
    if (l.err != 0) return Wrap(LookError(dir, l), "inspect channel context read marker directory");
    if (!l.Dir()) return Errorf("channel context read marker directory is not a real directory: {}", dir);
  }
  std::string path = channelMarkerPath(workDir);
  // An existing marker is replaced only if it is a regular file, can be read and decoded, and
  // names this writer. Any other outcome returns before something is written.
  if (PathLook l = LookAtPath(path); !l.Absent()) {
    if (l.err != 0) return Wrap(LookError(path, l), "inspect channel context read marker");
    if (!l.Regular()) return Errorf("existing channel context read marker is not a regular file: {}", path);
    auto text = ReadRegularFile(path);
    if (!text) return Wrap(text.error(), "read existing channel context read marker");
    auto old = decodeChannelMarker(*text);
    if (!old || old->ManagedBy != kChannelContextReadManagedBy) {
      return Errorf("foreign or malformed channel context read marker at {}", path);
    }
  }
  // The directory is created only after the checks, so a refused write leaves no new directory
  // behind.
  if (Error err = MkdirAll(dir, 0755)) return Wrap(err, "create channel context read marker dir");
  return Wrap(WriteFileAtomic(path, MarshalGo(channelMarkerJSON(m), MarshalOptions{.indent = "  "}), 0644, ".channel-context-read-*.json.tmp"),
              "rename channel context read marker");
}

// Drops the reason for a failure: a blank directory, an unreadable file, bad JSON and a foreign
// writer all give a default marker and false.
std::pair<ChannelContextReadMarker, bool> ReadChannelContextReadMarker(const std::string& workDir) {
  if (TrimSpace(workDir).empty()) return {{}, false};
  auto text = ReadRegularFileHere(channelMarkerPath(workDir));
  if (!text) return {{}, false};
  auto m = decodeChannelMarker(*text);
  if (!m || m->ManagedBy != kChannelContextReadManagedBy) return {{}, false};
  return {*m, true};
}

bool ChannelContextReadMarkerMatches(const std::string& workDir, const ChannelContextReadMarker& want) {
  // Without this test an empty wanted ID would equal an empty ID in a marker file.
  if (TrimSpace(workDir).empty() || want.TaskID.empty() || want.WorkspaceID.empty() || want.ChannelID.empty() ||
      want.TriggerMessageID.empty() || want.ReadMessageID.empty()) {
    return false;
  }
  auto [m, ok] = ReadChannelContextReadMarker(workDir);
  if (!ok) return false;
  // IDs are compared exactly, and the writer stores them trimmed, so wanted IDs must carry no
  // surrounding blanks. The replies, recent and time tests look at the stored marker, not at the
  // wanted one. With no wanted thread, a stored Recent of 20 passes and 0 fails; with a thread,
  // Recent is ignored.
  return m.TaskID == want.TaskID && m.WorkspaceID == want.WorkspaceID && m.ChannelID == want.ChannelID &&
         m.TriggerMessageID == want.TriggerMessageID && m.ReadMessageID == want.ReadMessageID &&
         m.ThreadRootMessageID == want.ThreadRootMessageID && m.IncludeReplies && !m.ReadAt.empty() &&
         (!want.ThreadRootMessageID.empty() || m.Recent > 0);
}

Error removeChannelContextReadMarker(const std::string& agentTaskMarkerPath) {
  // Swaps the last path element: "w/.tavix/agent-task.json" leads to
  // "w/.tavix/channel-context-read.json".
  std::string path = JoinPath(PathDir(agentTaskMarkerPath), kChannelContextReadFile);
  PathLook l = LookAtPath(path);
  if (l.Absent()) return {};
  if (l.err != 0) return LookError(path, l);
  if (!l.Regular()) return {};
  auto text = ReadRegularFile(path);
  if (!text) return text.error();
  auto m = decodeChannelMarker(*text);
  if (!m || m->ManagedBy != kChannelContextReadManagedBy) return {};
  // The file may vanish between the look and this call; ENOENT then means the goal is already
  // reached.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathErr("remove", path, errno);
  return {};
}

}  // namespace tavix::protocol
