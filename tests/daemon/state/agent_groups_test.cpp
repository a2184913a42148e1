// The record of the agents' process groups against real processes: what an earlier
// daemon recorded and left running ends at the next start, and nothing the record
// cannot verify as that group is touched.
#include "daemon/state/agent_groups.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "support/captured_log.h"
#include "support/processes.h"
#include "support/temp_home.h"

namespace tavix::daemon {
namespace {

using namespace std::chrono_literals;

// A process group as an agent leaves one: its leader and a background member.
struct Group {
  explicit Group(const char* script = "sleep 60 & exec sleep 60") {
    SubprocessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", script};
    spec.stdoutMode = Stdio::Null();
    spec.stderrMode = Stdio::Null();
    spec.ownProcessGroup = true;
    auto started = Subprocess::Start(spec);
    EXPECT_TRUE(started) << started.error().Message();
    if (started) proc.emplace(std::move(*started));
  }
  ~Group() {
    if (!proc) return;
    (void)proc->SignalGroup(SIGKILL);
    (void)proc->Wait(Context::Background());
  }
  pid_t pid() const { return proc ? proc->Pid() : 0; }
  // Whether every process of the group has ended.
  bool Ended() {
    if (!proc) return false;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    (void)proc->Wait(ctx);
    cancel();
    return testsupport::GroupEnded(pid());
  }
  // Waits until the shell has started its background member.
  bool HasMember() {
    for (int i = 0; i < 250; ++i) {
      if (testsupport::LiveGroupMembers(pid()).size() >= 2) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::optional<Subprocess> proc;
};

class AgentGroupRecordTest : public ::testing::Test {
 protected:
  std::string path() const { return home.Join(kAgentGroupsFile); }
  testsupport::TempHome home;
  testsupport::CapturedLog log;
};

TEST_F(AgentGroupRecordTest, ALeftGroupEndsAtTheNextStartAndAnEndedOneIsForgotten) {
  Group left, finished;
  ASSERT_TRUE(left.HasMember());
  {
    AgentGroupRecord first(path(), log.logger);
    first.started(left.pid());
    first.started(finished.pid());
    first.ended(finished.pid());  // its agent ended normally: not the next start's business
  }
  const Json written = ParseJSON(*ReadFile(path())).value();
  ASSERT_EQ(written["groups"].size(), 1u) << written.dump();
  EXPECT_EQ(written["groups"][0]["pgid"], left.pid());

  AgentGroupRecord next(path(), log.logger);
  EXPECT_EQ(next.endLeftovers(), 1);
  EXPECT_TRUE(left.Ended());
  EXPECT_TRUE(testsupport::LiveGroupMembers(finished.pid()).size() >= 1);  // untouched
  EXPECT_EQ(ParseJSON(*ReadFile(path())).value()["groups"], Json::array());
  EXPECT_EQ(next.endLeftovers(), 0);
}

// Workers start and end agents at once and one of them writes for the others: once
// they are all back, the file holds exactly the groups still running.
TEST_F(AgentGroupRecordTest, ConcurrentStartsAndEndsLeaveTheFileWithTheGroupsStillRunning) {
  AgentGroupRecord groups(path(), log.logger);
  constexpr int kWorkers = 8;
  std::vector<pid_t> ids(kWorkers);
  std::barrier last(kWorkers);  // the last changes come at once, most of them while one is written
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    // A thread's id names a live task whose stat the record reads, as a leader's would.
    workers.emplace_back([&, w] {
      const pid_t self = ::gettid();
      ids[w] = self;
      for (int i = 0; i < 40; ++i) {
        groups.started(self);
        groups.ended(self);
      }
      last.arrive_and_wait();
      if (w % 2 == 0) groups.started(self);
    });
  }
  for (std::thread& t : workers) t.join();
  std::set<pid_t> running;
  for (int w = 0; w < kWorkers; w += 2) running.insert(ids[w]);
  const Json record = ParseJSON(*ReadFile(path())).value();
  std::set<pid_t> written;
  for (const Json& g : record["groups"]) written.insert(g["pgid"].get<pid_t>());
  EXPECT_EQ(written, running) << record.dump();
}

// A record that cannot be written when an agent starts (the disk is full; here the
// state directory is in the way) is written as soon as it can be, without waiting
// for another agent to start or end; one warning says so, not one per retry.
TEST_F(AgentGroupRecordTest, ARecordThatCouldNotBeWrittenIsWrittenOnceItCanBe) {
  Group agent;
  const std::string dir = home.Join("state");
  ASSERT_FALSE(WriteFileAtomic(dir, "in the way", 0600));
  const std::string file = JoinPath(dir, kAgentGroupsFile);
  AgentGroupRecord groups(file, log.logger, "", 10ms);
  groups.started(agent.pid());
  EXPECT_FALSE(PathExists(file));

  ASSERT_EQ(::unlink(dir.c_str()), 0);
  ASSERT_FALSE(MkdirAll(dir, 0700));
  auto saying = [&](std::string_view text) {
    const std::vector<std::string> lines = log.Lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return Contains(l, text); });
  };
  // The line that says so follows the write.
  bool written = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !written && std::chrono::steady_clock::now() < until;) {
    if (auto text = ReadFile(file); text && saying("agent process groups recorded again") > 0) {
      auto record = ParseJSON(*text);
      written = record && (*record)["groups"].size() == 1 && (*record)["groups"][0]["pgid"] == agent.pid();
    }
    if (!written) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(written) << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(saying("agent process groups not recorded"), 1) << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(saying("agent process groups recorded again"), 1) << ::testing::PrintToString(log.Lines());
}

TEST_F(AgentGroupRecordTest, MembersOfAGroupWhoseLeaderIsGoneEndToo) {
  Group group("sleep 60 & exit 0");
  ASSERT_TRUE(group.proc);
  const pid_t pgid = group.pid();
  AgentGroupRecord first(path(), log.logger);
  first.started(pgid);
  // The leader exits and is reaped; its background member keeps the group.
  ASSERT_TRUE(group.proc->Wait(Context::Background()));
  ASSERT_FALSE(testsupport::LiveGroupMembers(pgid).empty());

  AgentGroupRecord next(path(), log.logger);
  EXPECT_EQ(next.endLeftovers(), 1);
  EXPECT_TRUE(testsupport::GroupEnded(pgid));
}

TEST_F(AgentGroupRecordTest, WhatCannotBeVerifiedIsLeftAlone) {
  Group live;
  ASSERT_TRUE(live.HasMember());
  const std::uint64_t ticks = processStartTicks(live.pid()).value();
  const std::string boot = currentBootID();
  ASSERT_FALSE(boot.empty());
  struct Case {
    const char* name;
    std::string record;
  };
  const std::string pgid = std::to_string(live.pid());
  for (const Case& c : {
           Case{"another start time: the number was reused",
                R"({"boot_id":")" + boot + R"(","groups":[{"pgid":)" + pgid + R"(,"start_ticks":)" +
                    std::to_string(ticks + 1) + "}]}"},
           Case{"another boot", R"({"boot_id":"not-this-boot","groups":[{"pgid":)" + pgid +
                                    R"(,"start_ticks":)" + std::to_string(ticks) + "}]}"},
           Case{"no boot id", R"({"groups":[{"pgid":)" + pgid + R"(,"start_ticks":)" + std::to_string(ticks) + "}]}"},
           Case{"init and the caller's group", R"({"boot_id":")" + boot +
                                                   R"(","groups":[{"pgid":1,"start_ticks":0},{"pgid":0,"start_ticks":0}]})"},
           Case{"not a record", "{\"groups\": 7"},
       }) {
    ASSERT_FALSE(WriteFileAtomic(path(), c.record, 0600)) << c.name;
    AgentGroupRecord next(path(), log.logger);
    EXPECT_EQ(next.endLeftovers(), 0) << c.name;
    EXPECT_EQ(testsupport::LiveGroupMembers(live.pid()).size(), 2u) << c.name;
    EXPECT_EQ(ParseJSON(*ReadFile(path())).value()["groups"], Json::array()) << c.name;
  }
}

}  // namespace
}  // namespace tavix::daemon
