/*
 * Replays recorded streams through the backend without the SDK bridge and checks a run from the
 * outside: its result, messages and trace, what the agent read on stdin, and which processes are
 * left. Most tests give a fixture name to run() and look at what it returns. Two need the live
 * session, one to leave the messages undrained and one to cancel midway, so they call Execute
 * themselves and name the fixture in the environment. The fake agent leaves records of its stdin,
 * arguments, environment and pids, which the tests read back.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/child_env.h"
#include "agent/claude/harness.h"
#include "base/fs.h"
#include "base/strings.h"
#include "support/processes.h"

namespace tavix::agent {
namespace {

using namespace std::chrono_literals;

// Gives the same verdict to every request. The lambda copies the two pointers, so the vector and
// the mutex must outlive the run.
ApprovalCallback answering(bool approve, std::vector<ApprovalRequest>* seen, std::mutex* mu) {
  return [=](const Context&, const ApprovalRequest& req) -> tavix::Result<ApprovalAnswer> {
    std::lock_guard lk(*mu);
    seen->push_back(req);
    return ApprovalAnswer{approve ? "allow" : "deny", approve};
  };
}

// Adds nothing to the shared fixture; it only gives these tests a suite name of their own.
class ClaudeStreamTest : public ClaudeFixture {};

// How the end of a stream becomes the Result, fixture by fixture.
TEST_F(ClaudeStreamTest, ResultsOfRecordedStreams) {
  struct Case {
    const char* name;
    const char* fixture;
    std::string resume;
    std::string status, output, error, session;
    std::map<std::string, TokenUsage> usage;
  };
  // A failed run reports no output, even where a result had already arrived before the bad exit.
  // The session id survives a failure, as sess-cut and sess-big show; only the resume that found
  // no conversation reports an empty one. The line limit is 10 * 1024 * 1024 = 10485760 bytes.
  const Case cases[] = {
      {"plain turn: result text, modelUsage replaces the gathered usage", "plain_turn.jsonl", "", "completed",
       "Hello world", "", "sess-plain", {{"claude-sonnet-4-6", {100, 50, 20, 10}}}},
      {"usage of a result without modelUsage goes to its model", "tool_approval.jsonl", "", "completed", "Done", "",
       "sess-tool", {{"claude-opus-4-8", {7, 3, 0, 0}}}},
      {"the gathered usage's sums past int64 are held at its bound", "usage_past_int64.jsonl", "", "completed", "Two",
       "", "sess-huge", {{"m", {INT64_MAX, 3, 0, 3}}}},
      {"an error result fails with a fixed text", "error_result.jsonl", "", "failed", "",
       "claude returned an error result without details", "sess-err", {}},
      {"a launch in the background fails the run", "async_launch.jsonl", "", "failed", "",
       "claude launched an async background task; Tavix-managed runs require foreground execution", "sess-async", {}},
      {"a stream without a result fails; gathered usage stays", "no_result.jsonl", "", "failed", "",
       "claude stream ended without terminal result", "sess-cut", {}},
      {"a line over 10 MiB stops the reader", "oversized_line.jsonl", "", "failed", "",
       "claude stdout read error: line longer than 10485760 bytes", "sess-big", {}},
      {"an exit error after the result fails, with the stderr tail", "exit_after_result.jsonl", "", "failed", "",
       "claude exited with error: exit status 3; claude stderr: fatal: cleanup failed", "sess-exit", {}},
      {"a resume that found no conversation clears the session", "resume_lost.jsonl", "sess-old", "failed", "",
       "claude exited with error: exit status 1; claude stderr: No conversation found with session ID: sess-old", "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecOptions opts;
    opts.ResumeSessionID = c.resume;
    ClaudeRun r = run(c.fixture, opts);
    ASSERT_FALSE(r.startErr) << r.startErr.Message();
    EXPECT_EQ(r.result.Status, c.status);
    EXPECT_EQ(r.result.Output, c.output);
    EXPECT_EQ(r.result.Error, c.error);
    EXPECT_EQ(r.result.SessionID, c.session);
    EXPECT_EQ(r.result.Usage, c.usage);
    // Only a lower bound is checked, since replaying a short fixture may take less than a
    // millisecond.
    EXPECT_GE(r.result.DurationMs, 0);
    ASSERT_FALSE(r.displayTypes().empty());
    // Whatever the outcome, the last display event is a status. The fatal check before this keeps
    // back() off an empty list.
    EXPECT_EQ(r.displayTypes().back(), "status");
  }
}

TEST_F(ClaudeStreamTest, PlainTurnStreamsMessagesAndWritesThePromptLine) {
  ExecOptions opts;
  opts.Model = "claude-sonnet-4-6";
  ClaudeRun r = run("plain_turn.jsonl", opts);
  ASSERT_FALSE(r.startErr) << r.startErr.Message();
  std::vector<std::pair<std::string, std::string>> got;
  // A status is compared by its session id and the other messages by their content, so that one
  // list pins both the order and the values.
  for (const Message& m : r.messages) got.emplace_back(m.Type, m.Type == "status" ? m.SessionID : m.Content);
  std::vector<std::pair<std::string, std::string>> want = {
      {"status", "sess-plain"}, {"thinking", "The user wants a greeting."}, {"text", "Hello "}, {"text", "world"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(r.messages[0].Status, "running");

  std::vector<std::string> in = fake.StdinLines();
  ASSERT_EQ(in.size(), 1u);
  // Compared as text, so the order of the keys and the absence of spaces are part of what is
  // checked.
  EXPECT_EQ(in[0], R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"Say hello"}]}})");

  // Raw lines, blank ones included, reach the trace; the unknown and the broken line
  // are traced too but produce nothing else.
  int raw = 0, events = 0;
  // Each comparison adds 0 or 1, so the two counters are the numbers of records on their channels.
  for (const TraceRecord& t : r.trace) {
    raw += t.channel == "raw_stdout";
    events += t.channel == "provider_event";
  }
  EXPECT_EQ(raw, 7);
  EXPECT_EQ(events, 6);
}

// The fixture holds three requests, req-1 to req-3. Both verdicts are tried, so that a request the
// approver decides changes with the verdict and one it never sees does not.
TEST_F(ClaudeStreamTest, ControlRequestsGoToTheApproverUnlessTrusted) {
  for (bool approve : {true, false}) {
    SCOPED_TRACE(approve ? "approved" : "denied");
    std::mutex mu;
    std::vector<ApprovalRequest> seen;
    ExecOptions opts;
    opts.OnApproval = answering(approve, &seen, &mu);
    ClaudeRun r = run("tool_approval.jsonl", opts);
    ASSERT_FALSE(r.startErr) << r.startErr.Message();
    // A refused tool does not fail the run: the stream goes on to its result in both passes.
    EXPECT_EQ(r.result.Status, "completed");

    // The Write request and the piped Bash command reach the approver; the plain
    // platform command does not.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Type, "permission_request");
    EXPECT_EQ(seen[0].Title, "can_use_tool: Write");
    // The approver sees the input that is sent back as updatedInput below, with run_in_background
    // set to false and the keys in sorted order.
    EXPECT_EQ(seen[0].Detail, R"({"content":"hi","file_path":"notes.txt","run_in_background":false})");
    ASSERT_EQ(seen[0].Options.size(), 2u);
    EXPECT_EQ(seen[0].Options[0].ID, "allow");
    EXPECT_EQ(seen[0].Options[0].Label, "Approve Write");
    EXPECT_EQ(seen[0].Options[1].Label, "Reject Write");
    EXPECT_EQ(seen[0].DefaultOption, "deny");
    EXPECT_EQ(seen[1].Title, "can_use_tool: Bash");

    std::string verdict = approve ? "allow" : "deny";
    std::vector<std::string> in = fake.StdinLines();
    // The prompt comes first, then one response for each control request in the order of the
    // requests, so in[1] answers req-1 and in[3] answers req-3.
    ASSERT_EQ(in.size(), 4u);
    // Only the behavior differs between the verdicts; updatedInput goes back with a deny as well.
    EXPECT_EQ(in[1], R"({"type":"control_response","response":{"subtype":"success","request_id":"req-1","response":{"behavior":")" +
                         verdict +
                         R"(","updatedInput":{"content":"hi","file_path":"notes.txt","run_in_background":false}}}})");
    // Expects "allow" in the denying pass too, because req-2 is the platform command that is not
    // put to the approver.
    EXPECT_NE(in[2].find(R"("request_id":"req-2","response":{"behavior":"allow")"), std::string::npos) << in[2];
    EXPECT_NE(in[3].find(R"("request_id":"req-3","response":{"behavior":")" + verdict), std::string::npos) << in[3];

    // Tool use and its result are streamed as messages.
    bool sawUse = false, sawResult = false;
    for (const Message& m : r.messages) {
      if (m.Type == "tool-use") {
        sawUse = true;
        EXPECT_EQ(m.Tool, "Write");
        EXPECT_EQ(m.CallID, "tu-1");
        EXPECT_EQ(m.Input, Json({{"file_path", "notes.txt"}, {"content", "hi"}}));
      }
      if (m.Type == "tool-result") {
        sawResult = true;
        EXPECT_EQ(m.CallID, "tu-1");
        // The content list keeps "type" before "text" here, whereas the bridge's toolResultContent
        // writes the keys sorted.
        EXPECT_EQ(m.Output, R"([{"type":"text","text":"File written"}])");
      }
    }
    // Without these two flags the checks in the loop would pass on a run that streamed no tool
    // messages at all.
    EXPECT_TRUE(sawUse);
    EXPECT_TRUE(sawResult);
  }
}

// The piped Bash command, which an approver would be asked about, is allowed as well. The Write
// input still goes back with run_in_background false, so having no approver does not lift that
// rule.
TEST_F(ClaudeStreamTest, WithoutAnApproverEverythingIsAllowedButNeverInTheBackground) {
  ClaudeRun r = run("tool_approval.jsonl", ExecOptions{});
  ASSERT_FALSE(r.startErr) << r.startErr.Message();
  std::vector<std::string> in = fake.StdinLines();
  ASSERT_EQ(in.size(), 4u);
  EXPECT_NE(in[1].find(R"("behavior":"allow","updatedInput":{"content":"hi","file_path":"notes.txt","run_in_background":false})"),
            std::string::npos)
      << in[1];
  EXPECT_NE(in[3].find(R"("behavior":"allow")"), std::string::npos);
}

TEST_F(ClaudeStreamTest, ControlRequestsThatDoNotDecodeAreRefusedOrEndTheRun) {
  int approvals = 0;
  ExecOptions opts;
  opts.OnApproval = [&](const Context&, const ApprovalRequest&) -> tavix::Result<ApprovalAnswer> {
    ++approvals;
    // Allows on purpose: the denials checked below can then not have come from the approver.
    return ApprovalAnswer{"allow", true};
  };
  auto start = std::chrono::steady_clock::now();
  ClaudeRun r = run("bad_control_request.jsonl", opts);
  ASSERT_FALSE(r.startErr) << r.startErr.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "nobody waits for an answer that cannot be sent";
  EXPECT_EQ(approvals, 0);
  std::vector<std::string> in = fake.StdinLines();
  // The prompt and two refusals. The request without an id gets no line.
  ASSERT_EQ(in.size(), 3u);
  for (const char* id : {"req-odd", "req-typed"}) {
    bool found = false;
    // Searches all the lines, so the order of the two refusals is not pinned.
    for (const std::string& l : in) {
      found |= l.find(std::string(R"("request_id":")") + id + R"(","response":{"behavior":"deny")") != std::string::npos;
    }
    EXPECT_TRUE(found) << id;
  }
  EXPECT_EQ(r.result.Status, "failed");
  EXPECT_EQ(r.result.Error, "claude sent a control_request without a request_id; it cannot be answered");
}

// "blocked" is a status apart from "failed". One approval prompt is shown although no approver is
// set, and no output is reported.
TEST_F(ClaudeStreamTest, PermissionDeniedInToolOutputBlocksTheRun) {
  ClaudeRun r = run("permission_in_output.jsonl", ExecOptions{});
  EXPECT_EQ(r.result.Status, "blocked");
  EXPECT_EQ(r.result.Output, "");
  EXPECT_EQ(r.result.Error,
            "Claude reported a permission request in tool output but did not emit a control_request event; stopping "
            "this run to avoid repeated permission retries.");
  EXPECT_EQ(r.displayEvents("approval_prompt").size(), 1u);
}

// The line carries 9 * 1024 * 1024 = 9437184 bytes of text, which stays under the reader's limit
// of 10 MiB and must come through whole.
TEST_F(ClaudeStreamTest, ANineMebibyteLineIsOneMessage) {
  ClaudeRun r = run("big_line.jsonl", ExecOptions{});
  EXPECT_EQ(r.result.Status, "completed");
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.messages[1].Content.size(), 9437184u);
  EXPECT_EQ(r.result.Output.size(), 9437184u) << "the last assistant text stands in for an empty result";
}

// Calls Execute directly to fix the order: the result is taken first and the messages afterwards.
// A run that waited for its messages to be taken before giving its result would hang here.
TEST_F(ClaudeStreamTest, MessagesLeftUndrainedUntilTheResultAreAllKept) {
  Config cfg = config();
  cfg.Env["FAKE_AGENT_SCRIPT"] = fixture("many_messages.jsonl");
  claudeBackend b(cfg);
  auto session = b.Execute(Context::Background(), "go", ExecOptions{});
  ASSERT_TRUE(session) << session.error().Message();
  // Nobody drains the messages until the run is over.
  auto result = (*session)->Result->Recv(Context::Background());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Status, "completed");
  EXPECT_EQ(result->Output, "finished");
  // Recv gives nothing more once the run is over and the queue is empty, which ends the loop
  // below.
  std::size_t chunks = 0;
  while (auto m = (*session)->Messages->Recv(Context::Background())) chunks += m->Content == "chunk";
  EXPECT_EQ(chunks, 600u) << "every message is kept, none dropped";
  EXPECT_EQ((*session)->Messages->Dropped(), 0u);
  session->reset();
}

TEST_F(ClaudeStreamTest, CancellationKillsAChildThatIgnoresSigtermWithItsGroup) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ExecOptions opts;
  Config cfg = config();
  cfg.Env["FAKE_AGENT_SCRIPT"] = fixture("ignores_sigterm.jsonl");
  claudeBackend b(cfg);
  auto session = b.Execute(ctx, "hang", opts);
  ASSERT_TRUE(session) << session.error().Message();
  // Waits until the agent has spoken before its record is read, because std::stol throws on an
  // empty string.
  auto first = (*session)->Messages->Recv(Context::Background());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Type, "status");
  pid_t sleeper = static_cast<pid_t>(std::stol(fake.Record("sleeper.pid")));
  // Signal 0 only tests that the process exists. Without this check, the later one that it has
  // ended could pass for a sleeper that never ran.
  ASSERT_EQ(::kill(sleeper, 0), 0);

  // Taken before cancel(), so the measured time covers the whole grace and the lower bound below
  // holds.
  auto start = std::chrono::steady_clock::now();
  cancel();
  // Receives with a context of its own and not with `ctx`, which has just been cancelled and could
  // end the wait before the result is there.
  auto result = (*session)->Result->Recv(Context::Background());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Status, "aborted");
  EXPECT_EQ(result->Error, "execution cancelled");
  EXPECT_GE(took, claudeKillGrace) << "SIGTERM first, SIGKILL after the grace";
  // The two seconds are slack for a slow machine on top of the driver's own two waits.
  EXPECT_LT(took, claudeKillGrace + claudeWaitDelay + 2s);
  EXPECT_TRUE(testsupport::ProcessEnded(sleeper)) << "the whole group is killed";
  session->reset();
}

// A finished agent reports the result it gave even when descendants keep its output
// open (in its group, or in a session of their own) or when it lingers after its
// result; nothing of its group outlives the run.
TEST_F(ClaudeStreamTest, AFinishedAgentIsNotHeldUpByWhatKeepsItsOutputOpen) {
  struct Case {
    const char* name;
    const char* fixture;
    const char* output;
  };
  for (const Case& c : {Case{"descendants hold the output after the exit", "child_holds_output.jsonl", "All done"},
                        Case{"the agent lingers after its result", "hangs_after_result.jsonl", "Answered"}}) {
    SCOPED_TRACE(c.name);
    ExecOptions opts;
    opts.Timeout = 20s;  // without the grace the run would end only here
    ClaudeRun r = run(c.fixture, opts);
    // A run ended by the 20-second limit would have the status "timeout", so "completed" also
    // shows that the limit was not what ended it.
    EXPECT_EQ(r.result.Status, "completed") << r.result.Error;
    EXPECT_EQ(r.result.Output, c.output);
    const pid_t agent = static_cast<pid_t>(std::stol(fake.Record("pid")));
    const pid_t sleeper = static_cast<pid_t>(std::stol(fake.Record("sleeper.pid")));
    EXPECT_TRUE(testsupport::ProcessEnded(agent));
    EXPECT_TRUE(testsupport::ProcessEnded(sleeper)) << "the agent's group ends with it";
    // A holder in a session of its own is beyond the group, and it ends all the same.
    if (const std::string holder = TrimSpace(fake.Record("holder.pid")); !holder.empty()) {
      // Only reached when the fixture recorded such a holder; the trimmed record is empty
      // otherwise, and std::stol would throw on it.
      const pid_t pid = static_cast<pid_t>(std::stol(holder));
      // The holder is killed after the failure is recorded, so that a failing test leaves no stray
      // process behind.
      if (!testsupport::ProcessEnded(pid)) {
        ADD_FAILURE() << "a descendant in a session of its own outlived the run";
        ::kill(pid, SIGKILL);
      }
    }
  }
}

// Uses the agent that ignores SIGTERM, which would not finish by itself in time. The status is
// "timeout", where a cancelled run has "aborted".
TEST_F(ClaudeStreamTest, TimeoutEndsTheRunAsTimeout) {
  ExecOptions opts;
  opts.Timeout = 1s;
  ClaudeRun r = run("ignores_sigterm.jsonl", opts);
  EXPECT_EQ(r.result.Status, "timeout");
  EXPECT_EQ(r.result.Error, "claude timed out after 1s");
}

TEST_F(ClaudeStreamTest, StartFailuresStartNothing) {
  struct Case {
    const char* name;
    // Changes an otherwise working configuration in one respect, so the error can be put down to
    // that change.
    std::function<void(Config&, ExecOptions&)> setup;
    std::string error;  // a prefix
  };
  // Kept for putting back effectiveUserID, which is shared with the other tests and which the last
  // case replaces.
  uid_t realEuid = ::geteuid();
  const Case cases[] = {
      {"missing executable", [&](Config& c, ExecOptions&) { c.ExecutablePath = home.Join("nope/claude"); },
       "claude executable not found at \"" + home.Join("nope/claude") + "\": exec:"},
      {"missing working directory", [&](Config&, ExecOptions& o) { o.Cwd = home.Join("no-such-dir"); },
       "start claude: chdir " + home.Join("no-such-dir")},
      {"bypass under root outside a sandbox",
       [](Config& c, ExecOptions&) {
         // Removed from the configured variables and also listed as unset, so that a value
         // inherited from the test's own environment cannot take its place.
         c.Env.erase("IS_SANDBOX");
         c.EnvUnset = {"IS_SANDBOX"};
         effectiveUserID = [] { return uid_t(0); };
       },
       "Claude Code refuses bypassPermissions under root/sudo privileges."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = config();
    ExecOptions opts;
    c.setup(cfg, opts);
    ClaudeRun r = run("plain_turn.jsonl", opts, Context::Background(), cfg);
    // Put back before the assertions: a fatal one returns from the test at once and would leave
    // later tests running as a pretended root.
    effectiveUserID = [realEuid] { return realEuid; };
    ASSERT_TRUE(r.startErr);
    EXPECT_TRUE(HasPrefix(r.startErr.Message(), c.error)) << r.startErr.Message();
    EXPECT_EQ(fake.Record("pid"), "") << "the fake never ran";
  }
}

TEST_F(ClaudeStreamTest, TheChildGetsItsArgumentsAndACleanEnvironment) {
  ExecOptions opts;
  opts.Model = "claude-opus-4-8";
  opts.ThinkingLevel = "high";
  // The first of these must not reach the agent, since the driver reads stream-json; the second is
  // passed on, so "--verbose" appears twice in the expected list.
  opts.CustomArgs = {"--output-format=text", "--verbose"};
  opts.McpConfig = R"({"mcpServers":{"x":{"command":"x"}}})";
  Config cfg = config({{"ANTHROPIC_BASE_URL", "http://127.0.0.1:1"}, {"TAVIX_TOKEN", "task-token"}});
  cfg.EnvUnset = {"HOME"};
  ClaudeRun r = run("plain_turn.jsonl", opts, Context::Background(), cfg);
  ASSERT_FALSE(r.startErr) << r.startErr.Message();
  std::vector<std::string> args = fake.Args();
  // Fatal, because size() is unsigned and subtracting 2 from a shorter list would wrap around to a
  // huge index.
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[args.size() - 2], "--mcp-config");
  // The path is taken from the arguments themselves, as the test cannot know it beforehand, and is
  // then put into the expected list.
  std::string mcpPath = args.back();
  EXPECT_TRUE(HasPrefix(PathBase(mcpPath), "mcp-config.json"));
  EXPECT_FALSE(std::filesystem::exists(mcpPath)) << "the MCP file goes with the run";
  std::vector<std::string> want = {"-p", "--output-format", "stream-json", "--input-format", "stream-json",
                                   "--verbose", "--permission-mode", "bypassPermissions", "--disallowedTools",
                                   "AskUserQuestion", "--strict-mcp-config", "--model", "claude-opus-4-8", "--effort",
                                   "high", "--verbose", "--mcp-config", mcpPath};
  // Compares the whole list, so an extra argument or a changed order fails too. The custom
  // argument comes after the driver's own and the MCP file comes last.
  EXPECT_EQ(args, want);
  EXPECT_EQ(fake.EnvValue("ANTHROPIC_BASE_URL"), "http://127.0.0.1:1");
  EXPECT_EQ(fake.EnvValue("TAVIX_TOKEN"), "task-token") << "what the caller passes on is kept";
  EXPECT_EQ(fake.EnvValue("HOME"), "<unset>");
  EXPECT_EQ(fake.EnvValue("IS_SANDBOX"), "1");
}

}  // namespace
}  // namespace tavix::agent
