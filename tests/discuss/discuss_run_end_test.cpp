// The end of a discussion whose Issue continued as a local run, through the built
// executable in a tmux pane, with the server away when the plugin exits: the command
// says at once what it waits for, Ctrl-C (or SIGTERM) then leaves the run's last
// message, its usage and its result in the spool and the command ends as the agent
// did; a result the server refuses waits in the spool too.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/fs_read.h"
#include "base/strings.h"
#include "command_pane.h"
#include "localrun/reporter.h"
#include "localrun/spool.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace tavix::discuss {
namespace {

using testsupport::Reply;
using namespace tavix::discuss::testing;

// Through the drawn wizard to an Issue that continues in this session.
::testing::AssertionResult createIssueHere(CommandPane& pane) {
  pane.type("/tavixcreateissue");
  pane.key("Enter");
  for (const char* step : {"Scroll to review the full plan", "How should this Issue continue?", "> Add login page",
                           "Press / to filter projects.", "Space toggles a label", "Additional Issue settings",
                           "Ready to create?"}) {
    if (!pane.waitScreen(step)) return ::testing::AssertionFailure() << "no " << step << "\n" << pane.screen();
    pane.key("Enter");
  }
  pane.key("Enter");  // Create Issue
  return ::testing::AssertionSuccess();
}

TEST(DiscussRunEnd, WhatTheServerCouldNotTakeAtTheEndWaitsInTheSpool) {
  enum class Away { Messages, Result };
  struct Case {
    const char* name;
    Away away;  // Messages: messages hang and usage is refused; Result: the result PATCH is refused
    int sig;    // during the drain; 0: Ctrl-C typed into the pane, -1: none
    std::vector<std::string> spooledMessages;
    std::vector<std::string> spooledFinals;  // the final records' kinds, in order
  } cases[] = {
      {"Ctrl-C typed", Away::Messages, 0, {"implementing now"}, {"usage", "status"}},
      {"SIGTERM", Away::Messages, SIGTERM, {"implementing now"}, {"usage", "status"}},
      {"result refused", Away::Result, -1, {}, {"status"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempHome home;
    testsupport::FakeServer server;
    scriptServer(server);
    if (c.away == Away::Messages) {
      server.On("POST", "/api/local-runs/run-1/messages", Reply::Hang());
      server.On("PUT", "/api/local-runs/run-1/usage", Reply::Status(503));
    }
    std::string skip;
    CommandPane pane(home, server, skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_TRUE(pane.waitAgentReady(server)) << pane.screen();
    ASSERT_TRUE(createIssueHere(pane));
    // The plugin's answer to the continuation goes to the run.
    ASSERT_TRUE(server.WaitForRequest("POST", "/api/local-runs/run-1/messages", std::chrono::seconds(60)))
        << pane.screen();
    const std::string tavix = pane.agentAndCommand().second;
    ASSERT_FALSE(tavix.empty());
    if (c.away == Away::Result) server.On("PATCH", "/api/local-runs/run-1", Reply::Status(503));
    ASSERT_FALSE(WriteFileAtomic(home.Join("stop"), "", 0600));  // the plugin exits

    auto signalled = std::chrono::steady_clock::now();
    if (c.sig >= 0) {
      ASSERT_TRUE(pane.waitScreen("tavix: sending 1 message")) << "not said what it waits for\n" << pane.screen();
      EXPECT_TRUE(pane.waitScreen("Ctrl-C queues them for later")) << pane.screen();
      signalled = std::chrono::steady_clock::now();
      if (c.sig == 0) {
        pane.key("C-c");
      } else {
        ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(tavix)), c.sig), 0);
      }
    }
    ASSERT_TRUE(pane.waitFor([&] { return ReadFile(home.Join("rc")).has_value(); }, std::chrono::seconds(90)))
        << pane.screen();
    // Not held up for the drain time the reporter would otherwise wait out.
    if (c.sig >= 0) {
      EXPECT_LT(std::chrono::steady_clock::now() - signalled, localrun::kLocalRunReporterDrainTime);
    }
    const std::string screen = pane.screen();
    EXPECT_EQ(TrimSpace(ReadFile(home.Join("rc")).value_or("")), "0") << screen;
    EXPECT_FALSE(Contains(screen, "report local run result")) << screen;
    // On a line of its own, also after the echo of a Ctrl-C.
    EXPECT_TRUE(Contains("\n" + screen, "\nLocal run for PEL-7 finished in")) << screen;
    const std::string left = "tavix: " + std::to_string(c.spooledMessages.size() + c.spooledFinals.size()) +
                             " local run messages remain queued for later sync";
    EXPECT_TRUE(Contains(screen, left)) << screen;
    EXPECT_EQ(screen.find("remain queued"), screen.rfind("remain queued")) << "said more than once\n" << screen;

    localrun::localRunMessageSpool spool(home.Join(".tavix/local-run-spool"));
    auto entries = spool.entries("run-1");
    ASSERT_TRUE(entries);
    std::vector<std::string> contents;
    for (const auto& e : *entries) contents.push_back(e.Entry.Message.Content);
    EXPECT_EQ(contents, c.spooledMessages);
    std::vector<std::string> finals;
    for (const auto& f : spool.finalRecords("run-1")) {
      if (f.Kind == localrun::localRunFinalKind::Usage) {
        finals.push_back("usage");
        EXPECT_EQ(Json::parse(f.Body.dump()),
                  Json::parse(R"({"usage":[{"provider":"fakeplan","model":"fake-1","input_tokens":12,)"
                              R"("output_tokens":7,"cache_read_tokens":0,"cache_write_tokens":0}]})"));
      } else {
        finals.push_back("status");
        EXPECT_EQ(f.Body.value("status", ""), "completed") << f.Body.dump();
        EXPECT_EQ(f.Body.value("exit_code", -1), 0) << f.Body.dump();
      }
    }
    EXPECT_EQ(finals, c.spooledFinals);
  }
}

}  // namespace
}  // namespace tavix::discuss
