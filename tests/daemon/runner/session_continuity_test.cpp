/*
 * Table-driven checks of which continuity word a task gets, at its start and after its earlier
 * session turns out to be lost. The builders make a task and a snapshot whose ids agree, and a row
 * then spoils or adds something before both functions read the same task. Issue tasks carry a
 * structured snapshot, while channel tasks carry JSON text that must parse and match before the
 * conversation counts as rebuildable. The answers are compared as plain strings, so the four words
 * are part of the contract.
 */
#include "daemon/runner/session_continuity.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tavix::daemon {
namespace {

// The ids repeat those of issueTask(), so an unedited snapshot belongs to that task and a row
// needs to change just the field under test.
protocol::IssueContextSnapshot matchingSnapshot(std::vector<std::string> commentIDs = {}) {
  protocol::IssueContextSnapshot s;
  s.SchemaVersion = 1;
  s.Available = true;
  s.WorkspaceID = "w1";
  s.IssueID = "i1";
  s.TaskID = "t1";
  for (auto& id : commentIDs) {
    protocol::IssueContextComment c;
    c.ID = std::move(id);
    s.Comments.push_back(std::move(c));
  }
  return s;
}

// The trigger comment id lets rows separate the comment that started the task from real history: a
// snapshot holding "c-trigger" alone starts as "new", and adding "c-0" turns that into
// "reconstructed".
Task issueTask() {
  Task t;
  t.ID = "t1";
  t.WorkspaceID = "w1";
  t.IssueID = "i1";
  t.TriggerCommentID = "c-trigger";
  return t;
}

// The snapshot goes in as raw text, so rows can also pass malformed or empty JSON. IssueID stays
// empty, which keeps this a pure channel task.
Task channelTask(std::string snapshot) {
  Task t;
  t.ID = "t1";
  t.WorkspaceID = "w1";
  t.ChannelID = "ch1";
  t.ChannelMessageID = "m1";
  t.ChannelContextSnapshot = std::move(snapshot);
  return t;
}

// The closing brace is left off on purpose: a row appends either "}" or further fields and then
// the brace. Used alone, the text is not valid JSON.
const std::string kChannelSnapshot =
    R"({"schema_version":1,"context_revision":"r7","workspace_id":"w1","channel_id":"ch1","trigger_message_id":"m1")";

TEST(SessionContinuity, InitialAndAfterResumeLoss) {
  struct Case {
    const char* name;
    std::function<void(Task&)> edit;
    const char* initial;
    const char* afterLoss;
  };
  for (const Case& c : std::vector<Case>{
           {"issue without snapshot", [](Task&) {}, "new", "new"},
           {"issue without snapshot, prior session", [](Task& t) { t.PriorSessionID = "s"; }, "resumed", "new"},
           {"prior session, matching snapshot",
            [](Task& t) {
              t.PriorSessionID = "s";
              // The snapshot changes the fallback, not the start: with it a lost session becomes
              // "reconstructed", where the row above falls back to "new".
              t.IssueContextSnapshot = matchingSnapshot();
            },
            "resumed", "reconstructed"},
           {"prior session, unavailable snapshot",
            [](Task& t) {
              t.PriorSessionID = "s";
              t.IssueContextSnapshot = matchingSnapshot();
              // A snapshot that is present but unavailable outranks the prior session, which by
              // itself would have given "resumed".
              t.IssueContextSnapshot->Available = false;
            },
            "blocked", "blocked"},
           {"snapshot with only the trigger comment",
            [](Task& t) { t.IssueContextSnapshot = matchingSnapshot({"c-trigger"}); }, "new", "reconstructed"},
           {"snapshot with an earlier comment",
            [](Task& t) { t.IssueContextSnapshot = matchingSnapshot({"c-trigger", "c-0"}); }, "reconstructed",
            "reconstructed"},
           {"schema version 2",
            [](Task& t) {
              t.IssueContextSnapshot = matchingSnapshot({"c-0"});
              t.IssueContextSnapshot->SchemaVersion = 2;
            },
            "blocked", "blocked"},
           {"task without an issue id",
            [](Task& t) {
              t.IssueContextSnapshot = matchingSnapshot({"c-0"});
              // Both sides are cleared so the ids still equal each other; the block therefore
              // comes from the id being empty, not from a mismatch.
              t.IssueID.clear();
              t.IssueContextSnapshot->IssueID.clear();
            },
            "blocked", "blocked"},
           {"chat task with a foreign snapshot",
            [](Task& t) {
              t.ChatSessionID = "chat-1";
              t.IssueContextSnapshot = matchingSnapshot({"c-0"});
              // For an issue task a snapshot can block, but a chat session id takes it out of the
              // decision. This foreign snapshot and the matching one in the next row both give
              // "new".
              t.IssueContextSnapshot->TaskID = "other";
            },
            "new", "new"},
           {"chat task with a matching snapshot",
            [](Task& t) {
              t.ChatSessionID = "chat-1";
              t.IssueContextSnapshot = matchingSnapshot({"c-0"});
            },
            "new", "new"},
       }) {
    // The task is rebuilt per row, so an edit cannot leak into the next case.
    Task t = issueTask();
    c.edit(t);
    EXPECT_EQ(initialSessionContinuityState(t), c.initial) << c.name;
    EXPECT_EQ(continuityStateAfterResumeLoss(t), c.afterLoss) << c.name;
  }
}

TEST(SessionContinuity, ChannelSnapshotTest) {
  struct Case {
    const char* name;
    std::string snapshot;
    // This is the task's side of the thread root; the snapshot's side is inside the JSON. An
    // absent key matches an empty root here.
    const char* threadRoot;
    bool want;
  };
  // The wrong type row repeats context_revision, this time as a number. The text before it would
  // match, so the refusal rests on that second value.
  for (const Case& c : std::vector<Case>{
           {"matching, no thread root on either side", kChannelSnapshot + "}", "", true},
           {"ids compared after trimming", R"({"schema_version":1,"context_revision":"r7","workspace_id":" w1 ",
              "channel_id":"ch1","trigger_message_id":"m1 ","thread_root_message_id":" root"})",
            "root", true},
           {"thread root differs", kChannelSnapshot + R"(,"thread_root_message_id":"root"})", "", false},
           {"blank revision",
            R"({"schema_version":1,"context_revision":"  ","workspace_id":"w1","channel_id":"ch1","trigger_message_id":"m1"})",
            "", false},
           {"schema version 2",
            R"({"schema_version":2,"context_revision":"r","workspace_id":"w1","channel_id":"ch1","trigger_message_id":"m1"})",
            "", false},
           {"other trigger message", R"({"schema_version":1,"context_revision":"r7","workspace_id":"w1",
              "channel_id":"ch1","trigger_message_id":"m2"})",
            "", false},
           {"repo decision out of scope", kChannelSnapshot + R"(,"repo_decision":{"status":" out_of_scope "}})", "",
            false},
           {"repo decision contradictory", kChannelSnapshot + R"(,"repo_decision":{"status":"contradictory"}})", "",
            false},
           {"repo decision accepted", kChannelSnapshot + R"(,"repo_decision":{"status":"confirmed"}})", "", true},
           {"repo decision without status", kChannelSnapshot + R"(,"repo_decision":{}})", "", true},
           {"not JSON", "{not json", "", false},
           {"wrong type", kChannelSnapshot + R"(,"context_revision":7})", "", false},
           {"empty", "", "", false},
       }) {
    Task t = channelTask(c.snapshot);
    t.ChannelThreadRootMsgID = c.threadRoot;
    EXPECT_EQ(channelContextSupportsReconstruction(t), c.want) << c.name;
    // A channel task has no "new" fallback after a loss: a snapshot that fails the check blocks
    // it.
    EXPECT_EQ(continuityStateAfterResumeLoss(t), c.want ? "reconstructed" : "blocked") << c.name;
    // The start ignores the snapshot's quality, so even the row with broken JSON begins as "new".
    EXPECT_EQ(initialSessionContinuityState(t), "new") << c.name;
  }
  Task resumed = channelTask("");
  // The empty snapshot would block after a loss, yet a prior session id is enough to start as
  // "resumed".
  resumed.PriorSessionID = "s";
  EXPECT_EQ(initialSessionContinuityState(resumed), "resumed");
}

}  // namespace
}  // namespace tavix::daemon
