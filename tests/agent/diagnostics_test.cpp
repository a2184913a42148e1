/*
 * Checks the helpers that agent backends share for explaining how a run went: keeping the end of
 * standard error, masking secrets, reading token counts, choosing the final status, recognising
 * the platform's own commands and emitting display events. Nearly all of it is tables of inputs
 * with the exact result expected, so a changed rule shows up as a named or printed row. Only the
 * exit code test starts real children, through /bin/sh. The tests share no state and need no
 * particular order.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include "agent/diagnostics.h"
#include "base/process.h"
#include "selfexec/selfexec.h"

namespace tavix::agent {
namespace {

using namespace std::chrono_literals;

// A sink whose every write fails, to show that the tail hands the error on to its caller.
class failingWriter final : public Writer {
 public:
  tavix::Error Write(std::string_view) override { return NewError("sink broke"); }
};

TEST(StderrTailTest, KeepsTheLastBytesAndCountsAll) {
  auto tail = newStderrTail(nullptr, 2048);
  std::string chunk(1000, 'a');
  ASSERT_FALSE(tail->Write(chunk));
  ASSERT_FALSE(tail->Write(std::string(1000, 'b')));
  ASSERT_FALSE(tail->Write(std::string(999, 'c') + "\n"));
  // The total counts the dropped bytes too: 1000 + 1000 + 999 + 1 = 3000.
  EXPECT_EQ(tail->TotalBytes(), 3000);
  std::string t = tail->Tail();
  EXPECT_EQ(t.size(), 2047u) << "2048 kept, the newline trimmed";
  // Keeping 2048 of 3000 bytes drops the first 952, so 48 of the "a" bytes are still in front of
  // the 1000 "b" and 999 "c".
  EXPECT_EQ(t.front(), 'a');
  EXPECT_EQ(t.substr(t.size() - 999), std::string(999, 'c'));

  // A cut inside a character drops its broken bytes.
  auto small = newStderrTail(nullptr, 3);
  ASSERT_FALSE(small->Write("\xc3\xa9\xc3\xa9"));  // "éé": the kept 3 bytes start mid-character
  EXPECT_EQ(small->Tail(), "\xc3\xa9");

  auto broken = newStderrTail(std::make_shared<failingWriter>(), 16);
  EXPECT_TRUE(broken->Write("lost"));
  // A write the sink refused is not counted.
  EXPECT_EQ(broken->TotalBytes(), 0);
}

TEST(WithAgentStderrTest, AppendsOnlyWhenBothArePresent) {
  EXPECT_EQ(withAgentStderr("boom", "claude", "trace"), "boom; claude stderr: trace");
  // Standard error only adds to an existing message. Without one the result stays empty, so noise
  // on that stream does not turn into an error by itself.
  EXPECT_EQ(withAgentStderr("", "claude", "trace"), "");
  EXPECT_EQ(withAgentStderr("boom", "claude", ""), "boom");
}

TEST(SanitizeAgentDiagnosticTest, MasksSecretsAndControlCharacters) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Tabs and newlines survive while other control characters go, the carriage return included. A
  // masked value ends where its syntax ends: the line for a bearer header, the semicolon after
  // "auth:", the closing quote in JSON. The escaped quote in the Password row does not end the
  // value, and key names match without case.
  for (const Case& c : {
           Case{"Authorization: Bearer abc.def\nnext", "Authorization: [REDACTED]\nnext"},
           Case{"a\tb\r\nc\x01", "a\tb\nc"},
           Case{R"({"api_key": "s3cr3t", "name": "x"})", R"({"api_key": "[REDACTED]", "name": "x"})"},
           Case{R"({"Password":"p\"w"})", R"({"Password":"[REDACTED]"})"},
           Case{"auth: abc123; next", "auth: [REDACTED]; next"},
           // The shared filter runs last and names a masked token as a credential.
           Case{"token=abc123, rest", "[REDACTED CREDENTIAL] rest"},
       }) {
    EXPECT_EQ(sanitizeAgentDiagnostic(c.in), c.out) << c.in;
  }
}

TEST(TokenUsageTest, ReadsTheShapesAgentsReport) {
  struct Case {
    const char* name;
    std::string raw;
    // The four numbers are input, output, cache read and cache write, as the camel case row shows.
    TokenUsage want;
  };
  // Several keys can name the same count, and the first one with a positive value wins, so a zero
  // input_tokens gives way to prompt_tokens 12. Reasoning tokens are added to the output: in the
  // details row, 1 + 3 = 4. Input that is no JSON object yields zero counts instead of an error.
  const Case cases[] = {
      {"zero values are passed over", R"({"usage":{"input_tokens":0,"prompt_tokens":12}})", {12, 0, 0, 0}},
      {"reasoning adds to output", R"({"output_tokens":10,"reasoning_tokens":5})", {0, 15, 0, 0}},
      {"text numbers", R"({"input_tokens":"42","output_tokens":" 7.9 "})", {42, 7, 0, 0}},
      {"floats truncate, booleans are zero", R"({"input_tokens":3.9,"output_tokens":true})", {3, 0, 0, 0}},
      {"negative numbers are passed over", R"({"input_tokens":-4,"input":6})", {6, 0, 0, 0}},
      {"details fill missing cache counts", R"({"input_tokens":5,"input_token_details":{"cached_tokens":2,"cache_write_tokens":1},"output_token_details":{"reasoning_tokens":3},"output":1})",
       {5, 4, 2, 1}},
      {"camel case keys", R"({"tokens":{"inputTokens":1,"outputTokens":2,"cacheReadInputTokens":3,"cacheCreationInputTokens":4}})",
       {1, 2, 3, 4}},
      {"null", "null", {}},
      {"not an object", "[1,2]", {}},
      {"not JSON", "{", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tokenUsageFromRawMessage(c.raw), c.want) << c.name;
  }
  // Merging takes the larger value of each field, not the sum, so a total that is reported twice
  // is not counted twice.
  EXPECT_EQ(mergeTokenUsageMax({1, 5, 0, 2}, {3, 1, 0, 0}), (TokenUsage{3, 5, 0, 2}));
  EXPECT_FALSE(tokenUsageHasTokens({}));
}

TEST(FinalizeStreamResultTest, EndStatesInOrder) {
  Error deadline = ErrDeadlineExceeded, canceled = ErrCanceled;
  Error exitErr = exitErrorFor(ExitStatus{2, 0, false});
  struct Case {
    const char* name;
    // An empty Error means that this step did not fail.
    Error run, write, exit;
    std::string session;
    // In the rows the fields are the last assistant text, the result text, whether a result
    // arrived, whether it was an error, and the read error.
    streamTerminalState st;
    std::string guard;
    streamOutcome want;
  };
  // Rows with two causes fix which one wins: an error result goes before a cancellation, and a
  // cancellation or a read error goes before the exit error. A write error counts only while there
  // is no session id. A guard text fails a run even when it has the good result "r", and its
  // output is dropped.
  const Case cases[] = {
      {"an error result beats a cancellation", canceled, {}, {}, "", {"", "bad key", true, true, {}}, "",
       {"failed", "", "bad key"}},
      {"an empty error result", {}, {}, {}, "", {"", "", true, true, {}}, "",
       {"failed", "", "claude returned an error result without details"}},
      {"deadline", deadline, {}, {}, "", {"", "", false, false, {}}, "", {"timeout", "", "claude timed out after 30m0s"}},
      {"cancellation", canceled, {}, exitErr, "", {}, "", {"aborted", "", "execution cancelled"}},
      {"read error", {}, {}, exitErr, "", {"", "", true, false, NewError("broken pipe")}, "",
       {"failed", "", "claude stdout read error: broken pipe"}},
      {"write error without a session", {}, NewError("EPIPE"), {}, "", {"", "r", true, false, {}}, "",
       {"failed", "", "write claude input: EPIPE"}},
      {"write error with a session is ignored", {}, NewError("EPIPE"), {}, "s", {"", "r", true, false, {}}, "",
       {"completed", "r", ""}},
      {"exit error", {}, {}, exitErr, "s", {"", "r", true, false, {}}, "",
       {"failed", "", "claude exited with error: exit status 2"}},
      {"no result", {}, {}, {}, "s", {"last", "", false, false, {}}, "",
       {"failed", "", "claude stream ended without terminal result"}},
      {"guard", {}, {}, {}, "s", {"", "r", true, false, {}}, "guarded", {"failed", "", "guarded"}},
      {"last assistant text stands in", {}, {}, {}, "s", {"last", "", true, false, {}}, "", {"completed", "last", ""}},
      {"fixed sentence", {}, {}, {}, "s", {"", "", true, false, {}}, "",
       {"completed", "The agent completed without a final response.", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 30 minutes serve the message "timed out after 30m0s". Nothing waits here, since the
    // run's error is passed in ready made.
    streamOutcome got = finalizeStreamResult("claude", 30min, c.run, c.write, c.exit, c.session, c.st, c.guard);
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.output, c.want.output);
    EXPECT_EQ(got.error, c.want.error);
  }
  // Leading zero units are left out, but the units after the first one shown stay even at zero, as
  // in 2h0m0s.
  EXPECT_EQ(compactDuration(90s), "1m30s");
  EXPECT_EQ(compactDuration(2h), "2h0m0s");
  EXPECT_EQ(compactDuration(45s), "45s");
}

TEST(StreamProcessExitCodeTest, RealChildren) {
  struct Case {
    const char* script;
    int want;
  };
  // In the last script $$ is the shell's own pid, so it dies by a signal and has no exit code to
  // report, which gives -1.
  for (const Case& c : {Case{"exit 0", 0}, Case{"exit 2", 2}, Case{"kill -9 $$", -1}}) {
    SubprocessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", c.script};
    spec.stdoutMode = Stdio::Null();
    spec.stderrMode = Stdio::Null();
    auto p = Subprocess::Start(spec);
    ASSERT_TRUE(p);
    auto st = p->Wait(Context::Background());
    ASSERT_TRUE(st);
    EXPECT_EQ(streamProcessExitCode(exitErrorFor(*st)), c.want) << c.script;
  }
  // An error that did not come from an exit also gives -1, so -1 alone does not prove a signal.
  EXPECT_EQ(streamProcessExitCode(NewError("not an exit")), -1);
}

TEST(TrustedPlatformCommandTest, OnlyPlainInvocationsOfThePlatformProgram) {
  // The running program's own full path is accepted as well as the bare name. Another path that
  // merely ends in the same name is refused, as the /tmp row shows.
  std::string self = *selfexec::Resolve();
  struct Case {
    std::string command;
    bool trusted;
  };
  // A command passes only as one plain invocation. Operators, redirections, substitutions, a
  // second line or a leading assignment refuse it, and a pipe sign does so even inside double
  // quotes. Double quotes within single quotes are plain text and pass.
  const Case cases[] = {
      {"tavix issue list --output json", true},
      {"  tavix issue comment add TAV-1 --content 'done, see \"notes\"'  ", true},
      {self + " issue get TAV-1", true},
      {"tavix issue list 2>&1", false},
      {"tavix issue list 2>/dev/null", false},
      {"tavix issue list | head", false},
      {"tavix issue list; rm -rf ~", false},
      {"tavix issue list & sleep 1", false},
      {"tavix issue list && echo ok", false},
      {"tavix issue get $(cat id)", false},
      {"tavix issue get `id`", false},
      {"tavix issue create --title \"a | b\"", false},
      {"tavix issue list < input", false},
      {"tavix issue list\nrm x", false},
      {"FOO=1 tavix issue list", false},
      {"./tavix issue list", false},
      {"/tmp/evil/tavix issue list", false},
      {"which tavix", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsTrustedPlatformCommand(c.command), c.trusted) << c.command;
}

TEST(TrustedPlatformCommandTest, CommandFromToolInput) {
  struct Case {
    const char* input;
    const char* want;
  };
  // The command may sit under command, cmd or script, directly or inside nested objects, and args
  // may hold an object encoded as text. A value that is not a string, such as 7, is passed over,
  // and a blank one counts as none.
  for (const Case& c : {
           Case{R"({"command":"  tavix x  "})", "tavix x"},
           Case{R"({"command":7,"cmd":"tavix y"})", "tavix y"},
           Case{R"({"args":"{\"command\":\"tavix z\"}"})", "tavix z"},
           Case{R"({"params":{"tool_input":{"script":"tavix w"}}})", "tavix w"},
           Case{R"({"command":"   ","args":"not json"})", ""},
           Case{R"({})", ""},
       }) {
    EXPECT_EQ(trustedPlatformCommandFromInput(*ParseJSON(c.input)), c.want) << c.input;
  }
}

TEST(ManagedMcpConfigTest, PresentUnlessBlankOrNull) {
  EXPECT_FALSE(hasManagedMcpConfig(" null "));
  EXPECT_FALSE(hasManagedMcpConfig("  \n"));
  // An empty object is still a given configuration, unlike blank text or null.
  EXPECT_TRUE(hasManagedMcpConfig("{}"));
}

TEST(DisplayEventTest, MetadataOnlyWhenGiven) {
  std::vector<std::string> got;
  TraceCallback trace = [&](const std::string& ch, const std::string& content, const std::string& raw) {
    EXPECT_EQ(ch, "display_event");
    EXPECT_EQ(raw, "");
    got.push_back(content);
  };
  emitDisplayEvent(trace, "status", "Claude", "running");
  emitDisplayEvent(trace, "tool_call", "Bash", "", Json{{"call_id", "c1"}});
  // A null callback has to be accepted quietly. The count of two below shows that this call added
  // nothing.
  emitDisplayEvent(nullptr, "status", "x", "y");
  ASSERT_EQ(got.size(), 2u);
  // The text is compared exactly, so the keys must come out in alphabetical order. Empty content
  // is still written, while metadata is left out when none was given.
  EXPECT_EQ(got[0], R"({"content":"running","title":"Claude","type":"status"})");
  EXPECT_EQ(got[1], R"({"content":"","metadata":{"call_id":"c1"},"title":"Bash","type":"tool_call"})");
}

}  // namespace
}  // namespace tavix::agent
