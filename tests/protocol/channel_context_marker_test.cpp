/*
 * Exercises the marker that records which channel message was read for a task: writing it,
 * matching it against expected ids and removing it. Each test works in a temporary home, with the
 * marker in the .tavix directory below work. A successful write comes first, since the later
 * checks and the removal act on that file, and its managed_by value decides whether it may be
 * replaced or deleted.
 */
#include "protocol/channel_context_marker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "base/fs.h"
#include "base/timefmt.h"
#include "support/temp_home.h"

namespace tavix::protocol {
namespace {

void Put(const std::string& path, const std::string& content) {
  ASSERT_FALSE(MkdirAll(PathDir(path), 0755)) << path;
  ASSERT_FALSE(WriteFileAtomic(path, content, 0644)) << path;
}

std::string Text(const std::string& path) {
  auto r = ReadFile(path);
  return r ? *r : "<unreadable: " + r.error().Message() + ">";
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class ChannelContextMarkerTest : public ::testing::Test {
 protected:
  testsupport::TempHome home;
  // Members are initialised in order of declaration, so home must stay above the two paths built
  // from it.
  std::string work = home.Join("work");
  // The daemon's agent-task marker, beside which the channel marker lies.
  std::string marker = home.Join("work/.tavix/agent-task.json");
};

// Without a thread root the message read is the trigger itself, m1; with a root it is that root.
ChannelContextReadMarker Expected(std::string threadRoot) {
  return {.TaskID = "t", .WorkspaceID = "w", .ChannelID = "c", .TriggerMessageID = "m1",
          .ReadMessageID = threadRoot.empty() ? "m1" : threadRoot, .ThreadRootMessageID = threadRoot};
}

TEST_F(ChannelContextMarkerTest, ChannelContextReadMarkerMatching) {
  struct Case {
    std::string name;
    std::string threadRoot;
    bool includeReplies;
    std::int64_t recent;
    bool matches;
  } cases[] = {
      {"main timeline, no recent messages", "", true, 0, false},
      {"main timeline with recent messages", "", true, 5, true},
      {"thread, no recent messages", "root", true, 0, true},
      {"without replies", "root", false, 5, false},
  };
  for (const auto& c : cases) {
    ChannelContextReadMarker m = Expected(c.threadRoot);
    m.IncludeReplies = c.includeReplies;
    m.Recent = c.recent;
    m.ManagedBy = "someone else";  // the writer sets its own
    ASSERT_FALSE(WriteChannelContextReadMarker(work, m)) << c.name;
    // IncludeReplies and Recent are judged on the stored marker and not compared with the expected
    // one, which leaves them unset. Replies are required in either timeline; the main one also
    // needs recent messages, so 0 fails there while a thread accepts it.
    EXPECT_EQ(ChannelContextReadMarkerMatches(work, Expected(c.threadRoot)), c.matches) << c.name;
  }
  auto [read, ok] = ReadChannelContextReadMarker(work);
  ASSERT_TRUE(ok);
  EXPECT_EQ(read.ManagedBy, "tavix-channel-context");
  EXPECT_TRUE(ParseRFC3339(read.ReadAt)) << read.ReadAt;
  EXPECT_FALSE(ChannelContextReadMarkerMatches(work, Expected("other-root")));
}

TEST_F(ChannelContextMarkerTest, ChannelContextReadMarkerWriterRefusals) {
  ChannelContextReadMarker good = Expected("root");
  good.IncludeReplies = true;
  ASSERT_FALSE(WriteChannelContextReadMarker(work, good));
  std::string path = work + "/.tavix/channel-context-read.json";
  std::string before = Text(path);

  ChannelContextReadMarker blank = good;
  // Blanks alone count as a missing value, and the refused write must leave the earlier marker as
  // it was.
  blank.ReadMessageID = "  ";
  EXPECT_EQ(WriteChannelContextReadMarker(work, blank).Message(),
            "channel context read marker requires workdir, task, workspace, channel, trigger message, and read "
            "message");
  EXPECT_EQ(Text(path), before);

  Put(path, R"({"managed_by":"tavix-daemon"})");
  EXPECT_EQ(WriteChannelContextReadMarker(work, good).Message(),
            "foreign or malformed channel context read marker at " + path);

  // The link leads to a real directory that now holds the foreign marker, yet the error concerns
  // the directory: it is checked first, and a link is not accepted in its place.
  std::string linkedWork = home.Join("lw");
  ASSERT_FALSE(MkdirAll(linkedWork, 0755));
  ASSERT_EQ(::symlink((work + "/.tavix").c_str(), (linkedWork + "/.tavix").c_str()), 0);
  EXPECT_EQ(WriteChannelContextReadMarker(linkedWork, good).Message(),
            "channel context read marker directory is not a real directory: " + linkedWork + "/.tavix");
}

TEST_F(ChannelContextMarkerTest, CleanupRemovesOnlyTheChannelWritersMarker) {
  ChannelContextReadMarker m = Expected("root");
  ASSERT_FALSE(WriteChannelContextReadMarker(work, m));
  // The argument is the agent-task path, from which the channel marker beside it is found; the
  // agent-task file itself need not exist.
  ASSERT_FALSE(removeChannelContextReadMarker(marker));
  EXPECT_FALSE(Exists(work + "/.tavix/channel-context-read.json"));

  Put(work + "/.tavix/channel-context-read.json", R"({"managed_by":"me"})");
  // A marker with another managed_by value is left in place, and that is not reported as an error.
  ASSERT_FALSE(removeChannelContextReadMarker(marker));
  EXPECT_TRUE(Exists(work + "/.tavix/channel-context-read.json"));
}

}  // namespace
}  // namespace tavix::protocol
