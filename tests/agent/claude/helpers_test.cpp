/*
 * Checks the Claude backend's helper functions directly, without starting an agent: the command
 * line, the child's environment, the JSON going in and out, the reading of denials and plan
 * choices, and the line reader. Most tests are tables of cases run through one loop that names the
 * failing case. The line reader tests pull from an in-memory source whose chunk size decides where
 * a read splits a line and whose call count shows what growth costs. The sandbox test replaces a
 * global function, so it has to put an answer back before it ends.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/child_env.h"
#include "agent/claude/claude.h"
#include "agent/pipe_io.h"
#include "base/fs.h"
#include "base/strings.h"

namespace tavix::agent {
namespace {

// What counts for the command line is that OnApproval is set; the default answer given here plays
// no part in it.
ApprovalCallback anyApprover() {
  return [](const Context&, const ApprovalRequest&) -> tavix::Result<ApprovalAnswer> { return ApprovalAnswer{}; };
}

TEST(BuildClaudeArgsTest, CommandLines) {
  // Ends with --permission-mode on purpose: the case's mode is pushed right after it as its value.
  const std::vector<std::string> head = {"-p", "--output-format", "stream-json", "--input-format", "stream-json",
                                         "--verbose", "--permission-mode"};
  struct Case {
    const char* name;
    std::function<void(ExecOptions&)> setup;
    std::string mode;
    std::vector<std::string> tail;  // after "--disallowedTools AskUserQuestion"
  };
  const Case cases[] = {
      {"no approver always bypasses", [](ExecOptions& o) { o.ClaudePermissionMode = "plan"; }, "bypassPermissions", {}},
      {"approver with a known mode", [](ExecOptions& o) {
         o.OnApproval = anyApprover();
         o.ClaudePermissionMode = "acceptEdits";
       },
       "acceptEdits", {}},
      {"approver with a mode in another case", [](ExecOptions& o) {
         // Modes are matched with their exact case, so "AcceptEdits" is unknown and becomes
         // "default" instead of being passed on.
         o.OnApproval = anyApprover();
         o.ClaudePermissionMode = "AcceptEdits";
       },
       "default", {}},
      {"model, effort, turns, system prompt, resume", [](ExecOptions& o) {
         o.Model = "claude-sonnet-4-6";
         o.ThinkingLevel = "xhigh";
         o.MaxTurns = 12;
         o.SystemPrompt = "Be brief.";
         o.ResumeSessionID = "sess-1";
       },
       "bypassPermissions",
       {"--model", "claude-sonnet-4-6", "--effort", "xhigh", "--max-turns", "12", "--append-system-prompt", "Be brief.",
        "--resume", "sess-1"}},
      {"managed settings for a gateway pin", [](ExecOptions& o) { o.ClaudeSettingsPath = "/env/claude-settings.json"; },
       "bypassPermissions", {"--settings", "/env/claude-settings.json", "--setting-sources", "project"}},
      {"MCP configuration makes it strict", [](ExecOptions& o) { o.McpConfig = "{}"; }, "bypassPermissions",
       {"--strict-mcp-config"}},
      {"a null MCP configuration is none", [](ExecOptions& o) { o.McpConfig = " null "; }, "bypassPermissions", {}},
      {"extra then custom arguments, filtered", [](ExecOptions& o) {
         // Extra arguments come before custom ones, and both are filtered. --effort=max goes as
         // one word, --output-format takes "text" with it, and -p goes alone. --model='opus' loses
         // its shell quotes, as no shell will strip them later. The skip flag stays because there
         // is no approver.
         o.ExtraArgs = {"--add-dir", "/repo", "--effort=max"};
         o.CustomArgs = {"--output-format", "text", "-p", "--model='opus'", "--dangerously-skip-permissions"};
       },
       "bypassPermissions", {"--add-dir", "/repo", "--model=opus", "--dangerously-skip-permissions"}},
      {"bypass flags are dropped under an approver", [](ExecOptions& o) {
         // --permission-mode has to take its value with it; otherwise "bypassPermissions" would be
         // left behind as a stray word. --debug shows that filtering stops there.
         o.OnApproval = anyApprover();
         o.CustomArgs = {"--dangerously-skip-permissions", "--allow-dangerously-skip-permissions", "--permission-mode",
                         "bypassPermissions", "--debug"};
       },
       "default", {"--debug"}},
      // Under a policy other than "auto" nothing in the custom arguments may approve
      // tools ahead, widen the directories or hand the prompts to a tool; the lists
      // take every word up to the next flag.
      {"widening flags are dropped under a deny policy", [](ExecOptions& o) {
         // --allowedTools swallows "Bash(*)" and "Edit", and the first --add-dir swallows "/" and
         // "/etc". The forms with "=" carry their value and go as one word, and
         // --permission-prompt-tool takes its tool name along. Only --debug is left.
         o.OnApproval = anyApprover();
         o.ApprovalPolicy = "deny";
         o.CustomArgs = {"--allowedTools", "Bash(*)", "Edit", "--add-dir", "/", "/etc", "--allowed-tools=Read",
                         "--permission-prompt-tool", "mcp__auto__approve", "--add-dir=/root", "--debug"};
       },
       "default", {"--debug"}},
      {"and under a prompt policy", [](ExecOptions& o) {
         // The list of --add-dir ends at --verbose, which is kept even though the fixed head
         // already has one.
         o.OnApproval = anyApprover();
         o.ApprovalPolicy = "prompt";
         o.CustomArgs = {"--add-dir", "/", "--verbose"};
       },
       "default", {"--verbose"}},
      {"an auto policy keeps them", [](ExecOptions& o) {
         o.ApprovalPolicy = "auto";
         o.CustomArgs = {"--allowedTools", "Bash(*)", "--add-dir", "/repo"};
       },
       "bypassPermissions", {"--allowedTools", "Bash(*)", "--add-dir", "/repo"}},
      // A resume value is a session id or nothing: never a path, never a flag.
      {"a resume value that is no session id is dropped", [](ExecOptions& o) {
         // The first --resume goes together with its path, and --resume=/tmp/x goes whole. The -r
         // with a UUID stays. The last --resume is followed by a flag, which is not taken for its
         // value, so both stay.
         o.CustomArgs = {"--resume", "../../etc/passwd", "-r", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",
                         "--resume=/tmp/x", "--resume", "--debug"};
       },
       "bypassPermissions", {"-r", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "--resume", "--debug"}},
      {"a prior session that is no session id starts afresh", [](ExecOptions& o) { o.ResumeSessionID = "-x"; },
       "bypassPermissions", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecOptions o;
    c.setup(o);
    std::vector<std::string> want = head;
    want.push_back(c.mode);
    want.insert(want.end(), {"--disallowedTools", "AskUserQuestion"});
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    // Whole vectors are compared, so the order of the flags counts too: a flag added to
    // buildClaudeArgs must be put at the same place in head or in the tails.
    EXPECT_EQ(buildClaudeArgs(Logger(), o), want);
  }
}

TEST(MergeEnvTest, DropsSessionAndPlatformVariables) {
  // CLAUDECODE, names starting with CLAUDECODE_ and CLAUDE_CODE_SSE_PORT are dropped, but
  // CLAUDE_CODE_OTHER shows that the CLAUDE_CODE_ prefix alone is not enough. TAVIX_ is matched in
  // either case and only at the start of a name, so MY_TAVIX_X stays.
  std::vector<std::string> base = {"PATH=/bin",        "CLAUDECODE=1",       "CLAUDECODE_X=2",
                                   "CLAUDE_CODE_SSE_PORT=3", "CLAUDE_CODE_OTHER=4", "TAVIX_TOKEN=daemon",
                                   "tavix_debug=1",    "MY_TAVIX_X=kept",    "HOME=/home/u",
                                   "ANTHROPIC_API_KEY=k"};
  // The third argument names further variables to drop, here HOME.
  std::vector<std::string> got =
      mergeEnv(base, {{"TAVIX_TOKEN", "task"}, {"ANTHROPIC_API_KEY", "override"}}, {"HOME"});
  // An extra does not replace the base entry of the same name: ANTHROPIC_API_KEY appears twice,
  // the override later. Extras come out in key order, not in the order given above.
  std::vector<std::string> want = {"PATH=/bin", "CLAUDE_CODE_OTHER=4", "MY_TAVIX_X=kept", "ANTHROPIC_API_KEY=k",
                                   "ANTHROPIC_API_KEY=override", "TAVIX_TOKEN=task"};
  EXPECT_EQ(got, want) << "extras come last, so the child sees them";
}

TEST(SandboxTest, TheLastEntryDecides) {
  EXPECT_TRUE(envHasSandbox({"IS_SANDBOX=0", "X=1", "IS_SANDBOX=TRUE"}));
  EXPECT_FALSE(envHasSandbox({"IS_SANDBOX=TRUE", "IS_SANDBOX=0"}));
  EXPECT_TRUE(envHasSandbox({"IS_SANDBOX=on"}));
  // The name has to match in full up to the "=", so a longer name with the same beginning does not
  // count.
  EXPECT_FALSE(envHasSandbox({"IS_SANDBOXED=1"}));

  uid_t saved = effectiveUserID();
  struct Case {
    uid_t uid;
    std::vector<std::string> args, env;
    bool refused;
  };
  // A refusal needs all three: uid 0, a bypass in either of its two spellings, and no sandbox in
  // the environment. IS_SANDBOX=0 counts as no sandbox.
  const Case cases[] = {
      {0, {"--permission-mode", "bypassPermissions"}, {}, true},
      {0, {"--dangerously-skip-permissions"}, {"IS_SANDBOX=0"}, true},
      {0, {"--permission-mode", "bypassPermissions"}, {"IS_SANDBOX=yes"}, false},
      {0, {"--permission-mode", "default"}, {}, false},
      {1000, {"--dangerously-skip-permissions"}, {}, false},
  };
  for (const Case& c : cases) {
    // The preflight asks this replaceable function for the uid, so the root cases can be tested
    // under an ordinary user and the other way round.
    effectiveUserID = [uid = c.uid] { return uid; };
    EXPECT_EQ(static_cast<bool>(claudeRootSudoPreflight(c.args, c.env)), c.refused);
  }
  // Without this, later tests in the process would see the last case's uid of 1000. The loop uses
  // EXPECT rather than ASSERT, so a failing case still gets here.
  effectiveUserID = [saved] { return saved; };
}

TEST(McpConfigTempTest, WrittenPrivatelyAndRemovedWithItsDirectory) {
  auto path = writeMcpConfigToTemp(R"({"mcpServers":{}})");
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_TRUE(HasPrefix(PathBase(PathDir(*path)), "tavix-mcp-"));
  EXPECT_EQ(*ReadFile(*path), R"({"mcpServers":{}})");
  // Masked to the permission bits and compared for equality: the mode must be exactly 0600, and
  // one bit for group or others fails the test.
  EXPECT_EQ(std::filesystem::status(*path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Takes the path of the file but removes the directory made for it as well, which the next line
  // checks.
  cleanupMcpConfigTemp(*path);
  EXPECT_FALSE(std::filesystem::exists(PathDir(*path)));
}

TEST(ClaudeInputTest, OneUserMessageLine) {
  // The newline in the prompt must come out as an escape, because the input stream holds one JSON
  // message per line and a raw newline would cut this one in two. The angle brackets are escaped
  // as well.
  EXPECT_EQ(buildClaudeInput("a \"quoted\"\nline <b>"),
            R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"a \"quoted\"\nline \u003cb\u003e"}]}})");
}

TEST(ClaudeEventsTest, AsyncLaunchShapes) {
  struct Case {
    const char* content;
    bool launched;
  };
  // The marker is found on the object itself, on a block inside its content, or on an element of a
  // bare array. It must be the value of "status": the same word as a plain string does not count.
  for (const Case& c : {Case{R"({"status":"async_launched"})", true},
                        Case{R"({"content":[{"type":"text"},{"status":"async_launched"}]})", true},
                        Case{R"([{"status":"async_launched"}])", true}, Case{R"({"status":"done"})", false},
                        Case{R"("async_launched")", false}, Case{"null", false}}) {
    EXPECT_EQ(claudeToolResultHasAsyncLaunch(*ParseJSON(c.content)), c.launched) << c.content;
  }
}

TEST(ClaudeEventsTest, ResultUsageFallsBackToTheEventsModel) {
  struct Case {
    const char* name;
    std::string line;
    std::string fallback;
    std::map<std::string, TokenUsage> want;
  };
  // In the first case "b" is dropped for having no tokens and "" for having no model name,
  // although it counts 5. In the second, modelUsage yields nothing, so the 2 output tokens go to
  // the event's own model "m" ahead of the fallback "f". With no name from either source the usage
  // is dropped, not filed under "".
  const Case cases[] = {
      {"modelUsage entries with tokens",
       R"({"type":"result","modelUsage":{"a":{"inputTokens":1},"b":{"inputTokens":0},"":{"inputTokens":5}}})", "",
       {{"a", {1, 0, 0, 0}}}},
      {"only empty modelUsage: the usage under the event's model",
       R"({"type":"result","model":"m","modelUsage":{"a":{}},"usage":{"output_tokens":2}})", "f", {{"m", {0, 2, 0, 0}}}},
      {"the fallback model", R"({"type":"result","usage":{"input_tokens":3}})", "f", {{"f", {3, 0, 0, 0}}}},
      {"no model at all", R"({"type":"result","usage":{"input_tokens":3}})", "", {}},
  };
  for (const Case& c : cases) {
    claudeSDKMessage ev;
    Json line = *ParseJSON(c.line);
    // The decoder returns an error, so false means the line was accepted.
    ASSERT_FALSE(decodeClaudeSDKMessage(line, ev)) << c.name;
    EXPECT_EQ(claudeResultUsage(c.fallback, ev), c.want) << c.name;
  }
}

TEST(ClaudeEventsTest, AMemberOfTheWrongTypeFailsTheLine) {
  // A string for a flag, a fraction for a token count, a number for the type and a line that is no
  // object each fail, rather than being read as a default value.
  for (const char* line : {R"({"type":"result","is_error":"yes"})", R"({"type":"result","usage":{"input_tokens":1.5}})",
                           R"({"type":7})", R"([1])"}) {
    claudeSDKMessage ev;
    Json j = *ParseJSON(line);
    EXPECT_TRUE(decodeClaudeSDKMessage(j, ev)) << line;
  }
}

TEST(ClaudeEventsTest, SessionIDAfterAFailedResume) {
  struct Case {
    std::string requested, emitted;
    bool failed;
    std::string stderrText, want;
  };
  // After a failed run, an emitted id that differs from the requested one means the resume did not
  // take, so neither id is kept; the same id is kept. When the run did not fail the new id wins.
  // With nothing requested there was no resume to fail, so the phrase in stderr changes nothing.
  const Case cases[] = {
      {"old", "", true, "Error: No Conversation Found for old", ""},
      {"old", "new", true, "", ""},
      {"old", "old", true, "", "old"},
      {"old", "new", false, "", "new"},
      {"", "new", true, "no conversation found", "new"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveSessionID(c.requested, c.emitted, c.failed, {c.stderrText}), c.want)
        << c.requested << "/" << c.emitted;
  }
}

TEST(ClaudeEventsTest, ToolResultTextsKeepTheLinesOrder) {
  std::string line =
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"a","content":"say \"hi\""},)"
      R"({"type":"text","text":"x"},{"type":"tool_result","tool_use_id":"b","content":[{"type":"text","text":"t"}]},)"
      R"({"type":"tool_result","tool_use_id":"c"}]}})";
  // The texts are the raw JSON of each content, quotes and escapes included. The text block in
  // between is skipped, while result "c", which has no content, still gives an empty entry, so the
  // n-th text belongs to the n-th tool result.
  EXPECT_EQ(claudeToolResultTexts(line),
            (std::vector<std::string>{R"("say \"hi\"")", R"([{"type":"text","text":"t"}])", ""}));
}

TEST(PermissionNotGrantedTest, OnlyRealDenialLines) {
  const std::string denial = "Claude requested permissions to edit /x, but you haven't granted it yet.";
  struct Case {
    const char* name;
    std::string output;
    bool denied;
  };
  // Tool output may merely quote the sentence, as source code or documentation does. So it counts
  // only at the start of a line, outside fences, and with no quote or backquote right before the
  // key phrase. A JSON string or array of blocks is unpacked first, which is why its own quotes do
  // no harm.
  const Case cases[] = {
      {"plain line", denial, true},
      {"JSON string", "\"" + denial + "\"", true},
      {"JSON array of blocks", R"([{"type":"text","text":"other"},{"type":"text","text":")" + denial + R"("}])", true},
      {"inside a fenced block", "```\n" + denial + "\n```", false},
      {"inside a tilde fence", "~~~\n" + denial + "\n~~~", false},
      {"phrase in backquotes", "Claude requested permissions to see `you haven't granted it yet`", false},
      {"phrase after a quote", "Claude requested permissions to x \"you haven't granted it yet", false},
      {"quoted in code", "if strings.Contains(out, \"x\") { " + denial + " }", false},
      {"not at the start of the line", "note: " + denial, false},
      {"CRLF lines", "first\r\n" + denial + "\r\n", true},
  };
  for (const Case& c : cases) EXPECT_EQ(isClaudePermissionNotGranted(c.output), c.denied) << c.name;
}

TEST(PlanStageTest, StagesByChoice) {
  struct Case {
    const char* choice;
    bool approved;
    const char* title;  // "" for no event
    const char* stage;
  };
  // Choices are matched without regard to case. The choice outranks the approved flag: "allow" is
  // accepted with false, and "keep_planning" stays in planning with true. An unknown choice emits
  // nothing, even when approved.
  const Case cases[] = {
      {"allow", false, "Plan accepted", "executing"},  {"Accept_Similar", false, "Plan accepted", "executing"},
      {"revise", false, "Plan revision requested", "planning"}, {"keep_planning", true, "Plan revision requested", "planning"},
      {"something", true, "", ""},                        {"TIMED_OUT", false, "Plan approval expired", "expired"},
      {"cancelled", false, "Plan approval cancelled", "cancelled"}, {"deny", false, "Plan rejected", "rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice);
    std::vector<Json> events;
    // Fills a local vector without a lock, which relies on the trace being called before
    // emitPlanApprovalStage returns.
    TraceCallback trace = [&](const std::string&, const std::string& content, const std::string&) {
      events.push_back(*ParseJSON(content));
    };
    emitPlanApprovalStage(trace, c.choice, c.approved, "reply", "en");
    if (std::string_view(c.title).empty()) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "plan_stage");
    EXPECT_EQ(events[0]["title"], c.title);
    EXPECT_EQ(events[0]["metadata"]["stage"], c.stage);
  }
  // The reply is trimmed and set under its own heading after a blank line. In the next check the
  // language "fr" has no text of its own and gets the English one.
  EXPECT_EQ(localizedPlanStageContent("zh-CN", "revise", " 拆小 "),
            "Claude 将继续停留在计划模式中修改方案。\n\n修改要求：\n拆小");
  EXPECT_EQ(localizedPlanStageContent("fr", "rejected", ""), "The plan was rejected and Claude should stop this plan run.");
  EXPECT_TRUE(shouldAbortPlanApproval(" Timed_Out ", {}));
  // An error aborts whatever the choice says, even "allow".
  EXPECT_TRUE(shouldAbortPlanApproval("allow", NewError("x")));
  EXPECT_FALSE(shouldAbortPlanApproval("revise", {}));
}

// Input that does not parse is no failure: it is trimmed and becomes the detail, so the question
// can still be shown, only without options to pick from.
TEST(QuestionRequestTest, UndecodableInputIsShownRaw) {
  ApprovalRequest r = buildClaudeSDKUserInputRequest("  not json  ");
  EXPECT_EQ(r.Type, "user_input_request");
  EXPECT_EQ(r.Title, "Question from Claude");
  EXPECT_EQ(r.Detail, "not json");
  EXPECT_TRUE(r.Options.empty());
}

// Feeds a LineReader from memory in chunks of a given size.
struct ChunkSource {
  std::string data;
  // The most one call hands out; std::size_t(-1) sets no limit, so each read fills the room the
  // reader offers.
  std::size_t chunk;
  std::size_t pos = 0;
  // Counts the last read too, the one that returns nothing.
  std::size_t calls = 0;
  tavix::Result<std::size_t> operator()(char* buf, std::size_t n) {
    ++calls;
    // The smallest of the reader's room, the chunk size and what is left. Once the data is used up
    // this is 0, which tells the reader that the input has ended.
    std::size_t k = std::min({n, chunk, data.size() - pos});
    std::memcpy(buf, data.data() + pos, k);
    pos += k;
    return k;
  }
};

// Returns the lines read before an error as well, so a test can check what came through ahead of
// it. Without err the error is dropped, and only the lines can show that reading stopped early.
std::vector<std::string> readAll(LineReader& r, tavix::Error* err = nullptr) {
  std::vector<std::string> out;
  for (;;) {
    auto l = r.Next();
    if (!l) {
      if (err) *err = l.error();
      return out;
    }
    // A result without a line is the end of the input, unlike an empty line, which is a value and
    // is kept.
    if (!*l) return out;
    // Copied, because the line is a view into the reader's buffer, which a later Next may
    // overwrite or move.
    out.emplace_back(**l);
  }
}

TEST(LineReaderTest, LinesAcrossChunksAndBufferGrowth) {
  std::string longLine(5000, 'L');
  // The first 7 bytes end just after the first 'L', so the long line is split from its start, and
  // its 5000 bytes must outgrow a buffer of 16. A carriage return before the newline is dropped,
  // the empty line is kept, and "last" counts although no newline ends it.
  auto src = std::make_shared<ChunkSource>(ChunkSource{"a\r\n\nb\n" + longLine + "\nlast", 7});
  LineReader r([src](char* b, std::size_t n) { return (*src)(b, n); }, 16, 1 << 20);
  EXPECT_EQ(readAll(r), (std::vector<std::string>{"a", "", "b", longLine, "last"}));
}

TEST(LineReaderTest, ALineBeyondTheLimitIsAnError) {
  auto src = std::make_shared<ChunkSource>(ChunkSource{"ok\n" + std::string(100, 'x') + "\nafter\n", 64});
  LineReader r([src](char* b, std::size_t n) { return (*src)(b, n); }, 8, 64);
  tavix::Error err;
  // The line before the long one is still delivered. The error then ends the reading, so "after"
  // is not seen.
  EXPECT_EQ(readAll(r, &err), std::vector<std::string>{"ok"});
  EXPECT_EQ(err.Message(), "line longer than 64 bytes");
  // Exactly at the limit, newline included, still fits.
  auto fits = std::make_shared<ChunkSource>(ChunkSource{std::string(63, 'y') + "\n", 64});
  LineReader r2([fits](char* b, std::size_t n) { return (*fits)(b, n); }, 8, 64);
  EXPECT_EQ(readAll(r2), std::vector<std::string>{std::string(63, 'y')});
}

TEST(LineReaderTest, AHugeLineCostsFewReads) {
  // Growth doubles the buffer, so a 9 MiB line from a fast source needs a handful of
  // reads past the first buffer, not one per kilobyte.
  auto src = std::make_shared<ChunkSource>(ChunkSource{std::string(9 << 20, 'z') + "\n", std::size_t(-1)});
  LineReader r([src](char* b, std::size_t n) { return (*src)(b, n); }, kStreamLineInitialBuffer, kStreamLineMaxBytes);
  auto lines = readAll(r);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), std::size_t(9) << 20);
  EXPECT_LE(src->calls, 8u);
}

// A run starts with a small buffer, and a source that keeps filling it gets the room
// it was meant to have: 8 MiB of short lines from a fast source take about one read
// per MiB, not one per first buffer; and every line still lies in the reader's
// buffer (so with its padding), wherever the buffer's growth moved it.
TEST(LineReaderTest, AFastSourceOfShortLinesGetsTheFullRoom) {
  std::string data;
  const std::string line = R"({"type":"assistant","message":{"content":[{"type":"text","text":"a line"}]}})";
  while (data.size() < (std::size_t{8} << 20)) data += line + "\n";
  // The data is built from whole lines, newline included, and may run slightly past 8 MiB; that
  // makes the division in the line count below exact.
  auto src = std::make_shared<ChunkSource>(ChunkSource{data, std::size_t(-1)});
  LineReader r([src](char* b, std::size_t n) { return (*src)(b, n); }, kStreamLineInitialBuffer, kStreamLineMaxBytes);
  std::size_t lines = 0;
  for (;;) {
    auto next = r.Next();
    // These checks are ASSERTs so that the first bad line ends the test, instead of one failure
    // being printed for each of the many lines after it.
    ASSERT_TRUE(next) << next.error().Message();
    if (!*next) break;
    ASSERT_EQ(**next, line);
    ASSERT_TRUE(r.Holds(**next));
    ++lines;
  }
  EXPECT_EQ(lines, data.size() / (line.size() + 1));
  EXPECT_LE(src->calls, data.size() / kStreamLineInitialBuffer + 4);
}

}  // namespace
}  // namespace tavix::agent
