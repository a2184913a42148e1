/*
 * Checks how the backend for deepseek-tui builds its command line and how it turns one finished
 * run into messages and a result. The DeepseekArgs and DeepseekResult tests call the helpers
 * directly with literal options, JSON and text, and start no backend. The DeepseekRunTest cases
 * drive the whole path instead: a script tells the fake program what to do, the backend runs it,
 * and draining the run yields both the messages and the final result. The script has to be set
 * before the run starts.
 */
#include <gtest/gtest.h>

#include "agent/deepseek/deepseek.h"
#include "agent/opencode/family_harness.h"
#include "agent/diagnostics.h"
#include "base/strings.h"
#include "support/processes.h"

namespace tavix::agent {
namespace {

using namespace std::chrono_literals;

TEST(DeepseekArgs, CommandLineByOptions) {
  ExecOptions o;
  const tavix::Logger log = DefaultLogger();
  EXPECT_EQ(buildDeepseekExecArgs("p", log, o), (std::vector<std::string>{"exec", "--json", "--auto", "p"}));
  o.Cwd = "/w";
  o.Model = "deepseek-v9";
  o.SystemPrompt = "rules";
  o.ResumeSessionID = "ignored";
  // Of these eight words only --max-steps 4 reaches the command line. The others repeat what the
  // backend sets itself, and a dropped flag takes its value along, so "other" and "x" go too.
  o.CustomArgs = {"--model", "other", "-p", "x", "exec", "--json", "--max-steps", "4"};
  // The order is part of the check: --workspace stands before the exec subcommand, the model after
  // it, and the prompt comes last as one argument with the system prompt joined in front. The
  // resume id leaves no trace.
  EXPECT_EQ(buildDeepseekExecArgs("p", log, o),
            (std::vector<std::string>{"--workspace", "/w", "exec", "--json", "--auto", "--model", "deepseek-v9",
                                      "--max-steps", "4", "rules\n\n---\n\np"}));
}

TEST(DeepseekResult, StatusWords) {
  struct Case {
    std::string json, status;
  };
  // Status words are trimmed and compared without case. An unknown word leaves the decision to
  // success, where true wins even beside an error text. With neither to go by, a non-null error
  // means failed, and a null success counts as absent.
  const Case cases[] = {
      {R"({"status":" Succeeded "})", "completed"},   {R"({"status":"CANCELED"})", "aborted"},
      {R"({"status":"timed_out"})", "timeout"},        {R"({"status":"error"})", "failed"},
      {R"({"status":"weird","success":false})", "failed"}, {R"({"status":"weird","success":true,"error":"x"})", "completed"},
      {R"({"error":null})", "completed"},              {R"({"error":"boom"})", "failed"},
      {R"({"success":null,"error":{"code":1}})", "failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = parseDeepseekExecJSON(c.json);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(deepseekResultStatus(*r), c.status);
  }
}

TEST(DeepseekResult, ErrorTextsAndToolNames) {
  struct ErrCase {
    std::string json, text;
  };
  // Strings are trimmed, and an object yields the first usable text among its known keys: an empty
  // error is passed over and message 7 becomes "7". An object without such a key, or an array,
  // comes back as its JSON text.
  for (const ErrCase& c : {ErrCase{R"(null)", ""}, ErrCase{R"("  denied ")", "denied"},
                           ErrCase{R"({"code":42})", R"({"code":42})"}, ErrCase{R"({"message":"quota"})", "quota"},
                           ErrCase{R"({"detail":null})", "<nil>"}, ErrCase{R"({"error":"", "message":7})", "7"},
                           ErrCase{R"([1,2])", "[1,2]"}}) {
    EXPECT_EQ(deepseekErrorString(Json::parse(c.json)), c.text) << c.json;
  }
  struct NameCase {
    const char* in;
    const char* out;
  };
  // Names are trimmed and matched without case against the known tools. An unknown name is only
  // lowercased with its spaces turned into underscores, so "My Tool" becomes "my_tool".
  for (const NameCase& c : {NameCase{"Bash", "terminal"}, NameCase{" Read ", "read_file"},
                            NameCase{"Web Search", "web_search"}, NameCase{"GREP", "search_files"},
                            NameCase{"My Tool", "my_tool"}, NameCase{"  ", ""}}) {
    EXPECT_EQ(deepseekToolName(c.in), c.out) << c.in;
  }
}

// How the output, standard error and the exit become the outcome.
TEST(DeepseekResult, OutcomesOfOutputs) {
  const tavix::Error exit2 = exitErrorFor(ExitStatus{2, 0, false});
  struct Case {
    const char* name;
    std::string out, err;
    bool failedExit;
    std::string status, output, error;
    std::map<std::string, TokenUsage> usage;
  };
  // A decoded object decides the status whatever the exit was. The error text of a failed run
  // comes from standard error first and from the exit second. For plain text the exit decides
  // between completed and failed, and the text stays the output either way.
  const Case cases[] = {
      {"log lines around the object", "starting\n{\"output\":\"done \",\"usage\":{\"input_tokens\":3,\"output_tokens\":2}}\nbye\n",
       "", false, "completed", "done ", "", {{"unknown", {3, 2, 0, 0}}}},
      {"usage under the model; the exit does not change a decoded status",
       R"({"model":" m1 ","output":"x","status":"ok","usage":{"input_tokens":1}})", "", true, "completed", "x", "",
       {{"m1", {1, 0, 0, 0}}}},
      {"all-zero usage gives none", R"({"output":"x","usage":{"input_tokens":0}})", "", false, "completed", "x", "", {}},
      {"failed without a text takes standard error", R"({"status":"failed"})", " oops \n", false, "failed", "", "oops",
       {}},
      {"then the exit", R"({"status":"failed"})", "", true, "failed", "", "deepseek-tui exited with error: exit status 2",
       {}},
      {"plain text with warnings on a clean exit", "Just text\n", "warning: slow\n", false, "completed", "Just text",
       "warning: slow", {}},
      {"plain text after a failed exit", "Just text\n", "", true, "failed", "Just text",
       "deepseek-tui exited with error: exit status 2", {}},
      {"no output", "  \n", "", false, "failed", "", "deepseek-tui returned no output", {}},
      {"unparseable", "{not json}", "", false, "completed", "{not json}",
       "deepseek-tui returned unparseable JSON output: ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deepseekParsedResult p = parseDeepseekExecResult(c.out, c.err, c.failedExit ? exit2 : tavix::Error());
    EXPECT_EQ(p.Status, c.status);
    EXPECT_EQ(p.Output, c.output);
    // An expected error ending in ": " is compared as a prefix, because the parser's own wording
    // follows it.
    if (HasSuffix(c.error, ": ")) {
      EXPECT_TRUE(HasPrefix(p.Error, c.error)) << p.Error;
    } else {
      EXPECT_EQ(p.Error, c.error);
    }
    EXPECT_EQ(p.Usage, c.usage);
  }
}

class DeepseekRunTest : public FamilyFixture {
 protected:
  DeepseekRunTest() : FamilyFixture("deepseek-tui") {}
};

TEST_F(DeepseekRunTest, ToolAndTextMessagesFollowTheFinishedRun) {
  fake.Script(
      "@stderr loading model\n"
      R"({"mode":"exec","model":"ds-1","output":"All done","status":"success","usage":{"input_tokens":9,"output_tokens":4},)"
      R"("tools":[{"name":"Bash","success":true,"output":" ls \n"},{"name":" Read ","output":"","error":"denied"},)"
      R"({"name":"","output":"skipped"},{"name":"Web Search","output":"r"}]})" "\n");
  deepseekBackend backend(config());
  FamilyRun r = drainFamilyRun(backend, "go", {});
  ASSERT_FALSE(r.startErr) << r.startErr.Message();
  EXPECT_EQ(r.result.Status, "completed");
  EXPECT_EQ(r.result.Output, "All done");
  EXPECT_EQ(r.result.SessionID, "");
  EXPECT_EQ(r.result.Usage, (std::map<std::string, TokenUsage>{{"ds-1", {9, 4, 0, 0}}}));
  // Flattens each message to type, tool, call id and text, so one comparison covers order and
  // content. A text message has no tool or id, hence the three spaces in "text   All done".
  std::vector<std::string> seen;
  for (const Message& m : r.messages) seen.push_back(m.Type + " " + m.Tool + " " + m.CallID + " " + m.Output + m.Content);
  // Call ids follow the position in the tools list. The nameless third entry sends nothing but
  // still uses up its number, so Web Search is deepseek-tool-4. An empty output lets the error
  // "denied" stand as the result.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "tool-use terminal deepseek-tool-1 ", "tool-result terminal deepseek-tool-1 ls",
                      "tool-use read_file deepseek-tool-2 ", "tool-result read_file deepseek-tool-2 denied",
                      "tool-use web_search deepseek-tool-4 ", "tool-result web_search deepseek-tool-4 r",
                      "text   All done"}));
}

TEST_F(DeepseekRunTest, TheRunAlwaysHasALimit) {
  // A zero or negative timeout means the default limit, never none.
  for (Duration t : {Duration(0), Duration(-1s)}) EXPECT_EQ(deepseekRunLimit(t), 20min);
  EXPECT_EQ(deepseekRunLimit(5s), 5s);
  EXPECT_EQ(compactDuration(deepseekRunLimit(Duration(0))), "20m0s");

  // A passed deadline stops the whole group at once.
  fake.Script("@spawn-sleeper\n@hang\n");
  ExecOptions opts;
  opts.Timeout = 1s;
  // Clears what earlier runs recorded, so that the pid read below belongs to this one.
  fake.ClearRecords();
  deepseekBackend backend(config());
  FamilyRun r = drainFamilyRun(backend, "go", opts);
  EXPECT_EQ(r.result.Status, "timeout");
  EXPECT_EQ(r.result.Error, "deepseek-tui timed out after 1s");
  // The group is looked up by the fake's pid. An empty list means the sleeper it spawned is gone
  // too, not just the fake itself.
  const pid_t pid = static_cast<pid_t>(std::stol(fake.Record("pid")));
  EXPECT_TRUE(testsupport::LiveGroupMembers(pid).empty());
}

}  // namespace
}  // namespace tavix::agent
