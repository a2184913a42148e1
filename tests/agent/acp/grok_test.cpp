// Grok on the ACP run: its authentication choice, its environment reading, the quiet
// period after the reply, and the status it reports, against the scripted agent.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "agent/acp/gated.h"
#include "support/replay_agent.h"
#include "support/temp_home.h"

namespace tavix::agent {
namespace {

// Part of the tests call the selection, environment, argument and usage functions directly, with
// tables of cases; the rest drive a whole backend run against a fake agent. For those, run()
// writes the script, builds the backend through New, calls Execute, reads messages until their
// channel ends and then takes the single result. What the tests check comes from two places: the
// returned Out, and the arguments and input lines the fake recorded. The fake's records are
// cleared at the start of each run(), so they have to be checked before the next one.
TEST(GrokAuthTest, MethodChoice) {
  struct Case {
    const char* name;
    std::vector<std::string> offered;
    bool key;
    std::string want;  // the method, or the error
  };
  // With a key present the API-key method wins even when it is listed second, and its padded name
  // comes back trimmed. Blank names are dropped before the unsupported ones are reported, so
  // {"zeta", "", "alpha"} lists two names and {" ", ""} counts as nothing offered.
  const std::vector<Case> cases = {
      {"key offered and present", {"cached_token", " xai.api_key "}, true, "xai.api_key"},
      {"key absent: the cached token", {"xai.api_key", "cached_token"}, false, "cached_token"},
      {"cached token without key method", {"cached_token"}, true, "cached_token"},
      {"only the key, none present", {"xai.api_key"}, false,
       "Grok advertised only API-key authentication, but XAI_API_KEY is not set"},
      {"unsupported, sorted", {"zeta", "", "alpha"}, true,
       "Grok advertised unsupported authentication methods [\"alpha\" \"zeta\"]; update Tavix or authenticate with "
       "XAI_API_KEY / `grok login`"},
      {"nothing", {}, true, "Grok advertised no usable authentication methods; set XAI_API_KEY or run `grok login`"},
      {"only blanks", {" ", ""}, false,
       "Grok advertised no usable authentication methods; set XAI_API_KEY or run `grok login`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = selectGrokAuthMethod(c.offered, c.key);
    // The result holds either a method or an error, and both are compared as text, so a success
    // where an error was wanted shows up as a plain string mismatch.
    EXPECT_EQ(r ? *r : r.error().Message(), c.want);
  }
}

// The last entry for a name decides even when it is empty: k followed by an empty value is false,
// the reverse is true. A value of blanks counts as empty, and the name must match whole, so
// XAI_API_KEY_OLD does not stand in for XAI_API_KEY.
TEST(GrokAuthTest, EnvHasNonEmptyReadsTheLastEntry) {
  struct Case {
    std::vector<std::string> env;
    bool want;
  };
  const std::vector<Case> cases = {
      {{"XAI_API_KEY=k", "XAI_API_KEY="}, false},
      {{"XAI_API_KEY=", "XAI_API_KEY=k"}, true},
      {{"XAI_API_KEY=k", "XAI_API_KEY=  "}, false},
      {{"OTHER=x", "XAI_API_KEY_OLD=k"}, false},
      {{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(envHasNonEmpty(c.env, "XAI_API_KEY"), c.want) << ::testing::PrintToString(c.env);
}

class GrokRunTest : public ::testing::Test {
 protected:
  GrokRunTest() : fake(home, "grok", "fake-acp-agent") {}
  // When Execute itself fails, startErr is the one field set and the others keep their defaults,
  // so a test should look at startErr before it reads the result.
  struct Out {
    agent::Result result;
    std::vector<Message> messages;
    std::vector<std::string> display;  // "type:content"
    tavix::Error startErr;
  };
  // Entries in env are laid over the fake's own environment and replace those of the same name.
  // Expectations in here are non-fatal because the function returns a value, which the ASSERT
  // macros do not allow.
  Out run(const std::string& script, ExecOptions opts, std::map<std::string, std::string> env = {}) {
    fake.ClearRecords();
    fake.Script(script);
    Config cfg;
    cfg.ExecutablePath = fake.Path();
    cfg.Env = fake.Env();
    for (auto& [k, v] : env) cfg.Env[k] = v;
    auto b = New("grok", cfg);
    EXPECT_TRUE(b);
    Out out;
    // The callback leaves with the options that are moved into Execute, so it shares ownership of
    // the lock and the list. References to locals would dangle if an event arrived after run() had
    // returned.
    auto mu = std::make_shared<std::mutex>();
    auto display = std::make_shared<std::vector<std::string>>();
    opts.TraceCallback = [mu, display](const std::string& channel, const std::string& content, const std::string&) {
      if (channel != "display_event") return;
      auto j = ParseJSON(content);
      std::lock_guard lk(*mu);
      // An event such as {"type":"status","content":"running"} is kept as "status:running"; a
      // missing member reads as an empty string, and content that does not parse is dropped.
      if (j) display->push_back(j->value("type", "") + ":" + j->value("content", ""));
    };
    auto s = (*b)->Execute(Context::Background(), "TASK", std::move(opts));
    if (!s) {
      out.startErr = s.error();
      return out;
    }
    while (auto m = (*s)->Messages->Recv(Context::Background())) out.messages.push_back(*m);
    // The result is read after the message loop has ended, so out.messages already holds the whole
    // turn.
    auto r = (*s)->Result->Recv(Context::Background());
    EXPECT_TRUE(r);
    if (r) out.result = *r;
    // The list is copied under the callback's own lock, since an event may still be on its way.
    std::lock_guard lk(*mu);
    out.display = *display;
    return out;
  }
  // Lines without an id are notifications and are left out, so the size of the returned list is
  // the number of real requests for the method.
  std::vector<Json> requests(std::string_view method) const {
    std::vector<Json> out;
    for (const std::string& line : fake.StdinLines()) {
      auto j = ParseJSON(line);
      if (j && j->contains("id") && j->value("method", "") == method) out.push_back(*j);
    }
    return out;
  }
  // home must stay declared before fake: members are built in declaration order, and the
  // constructor hands home to fake.
  testsupport::TempHome home;
  testsupport::ReplayAgent fake;
};

// cached_token is offered first, so a run that authenticates with xai.api_key shows a preference
// and not just the first entry being taken. The closing newline lets further script steps be
// appended directly.
constexpr const char* kAuthOpen = R"(reply initialize {"protocolVersion":1,"authMethods":[{"id":"cached_token"},{"id":"xai.api_key"}]}
reply authenticate {}
reply session/new {"sessionId":"g-1"}
)";

// The text is pasted into the JSON without escaping, so it must hold no quotes, backslashes or
// control characters.
std::string chunk(const char* t) {
  return std::string(R"(update {"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")") + t + "\"}}\n";
}

TEST_F(GrokRunTest, AuthenticatesAndTakesTextAfterTheReply) {
  ExecOptions opts;
  opts.ThinkingLevel = "high";
  // Some of these must not reach the agent: --yolo, --model together with its value x, and -w
  // below. --keep and --also pass through, extra arguments before custom ones, and "stdio" still
  // comes last.
  opts.ExtraArgs = {"--yolo", "--model", "x", "--keep"};
  opts.CustomArgs = {"-w", "--also"};
  // The last chunk and a usage total come after the reply, as Grok sends them.
  Out o = run(std::string(kAuthOpen) + "await session/prompt\n" + chunk("Hello ") +
                  R"(send {"jsonrpc":"2.0","id":$ID,"result":{"stopReason":"end_turn","usage":{"input_tokens":80}}})" +
                  "\nsleep-ms 100\n" + chunk("world") +
                  R"(update {"sessionUpdate":"turn_end","usage":{"input_tokens":100}})" + "\n",
              opts, {{"XAI_API_KEY", "secret"}});
  ASSERT_FALSE(o.startErr) << o.startErr.Message();
  EXPECT_EQ(o.result.Status, "completed") << o.result.Error;
  EXPECT_EQ(o.result.Output, "Hello world");
  // The reply reported 80 and the later turn_end 100. The result is 100 and not 180, so the later
  // total replaces the earlier one.
  EXPECT_EQ(o.result.Usage["unknown"].InputTokens, 100);
  EXPECT_EQ(fake.Args(), (std::vector<std::string>{"--no-auto-update", "agent", "--always-approve", "--effort", "high",
                                                    "--keep", "--also", "stdio"}));
  auto auth = requests("authenticate");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0]["params"], (Json{{"methodId", "xai.api_key"}, {"_meta", {{"headless", true}}}}));
  ASSERT_FALSE(o.messages.empty());
  EXPECT_EQ(o.messages[0].Type, "status");
  EXPECT_EQ(o.messages[0].Status, "running");
  EXPECT_EQ(o.messages[0].SessionID, "g-1");
  EXPECT_EQ(o.display.front(), "status:running");
  EXPECT_EQ(o.display.back(), "status:completed");
}

TEST_F(GrokRunTest, QuietPeriodIsCappedWhileUpdatesKeepComing) {
  std::string script = std::string(kAuthOpen) + R"(reply session/prompt {"stopReason":"end_turn"})" + "\n";
  // A minute of updates, so the cap shows against it however slow the machine.
  for (int i = 0; i < 600; ++i) script += "sleep-ms 100\n" + chunk(".");
  // The agent does not leave by itself after the updates, so the run can end early only if the
  // backend stops it.
  script += "hang\n";
  const auto start = std::chrono::steady_clock::now();
  Out o = run(script, {});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(o.result.Status, "completed") << o.result.Error;
  EXPECT_LT(took, std::chrono::seconds(30)) << "2 s of listening and 2 s of shutdown, not the agent's 60 s of updates";
  // One dot arrives per 100 ms, so two seconds of listening gives about 20 bytes; 300 would mean
  // some 30 seconds of updates had been taken in.
  EXPECT_LT(o.result.Output.size(), 300u);
}

TEST_F(GrokRunTest, EarlyEndingsAndTransport) {
  {
    SCOPED_TRACE("no usable method");
    // The key is set but blank, which counts as not set. The run starts and then ends as a failed
    // result, before any authenticate request is written.
    Out o = run("reply initialize {\"authMethods\":[{\"id\":\"xai.api_key\"}]}\n", {}, {{"XAI_API_KEY", " "}});
    EXPECT_EQ(o.result.Status, "failed");
    EXPECT_EQ(o.result.Error,
              "grok authentication setup failed: Grok advertised only API-key authentication, but XAI_API_KEY is not "
              "set");
    EXPECT_TRUE(requests("authenticate").empty());
  }
  {
    SCOPED_TRACE("authenticate refused");
    Out o = run("reply initialize {\"authMethods\":[{\"id\":\"cached_token\"}]}\n"
                R"(fail authenticate {"code":-32000,"message":"login expired"})" "\n",
                {});
    EXPECT_EQ(o.result.Error, "grok authenticate (cached_token) failed: authenticate: login expired (code=-32000)");
  }
  {
    SCOPED_TRACE("initialize fails: the running event but no final one");
    Out o = run(R"(fail initialize {"code":-32603,"message":"boom"})" "\n", {});
    EXPECT_EQ(o.result.Status, "failed");
    EXPECT_EQ(o.display, (std::vector<std::string>{"status:running"}));
  }
  {
    SCOPED_TRACE("unknown transport");
    // The value is trimmed and lowercased before it is judged, which is why the message quotes
    // "pipes". The refusal comes from Execute itself, so the script can be empty.
    Out o = run("", {}, {{"TAVIX_GROK_TRANSPORT", " Pipes "}});
    ASSERT_TRUE(o.startErr);
    EXPECT_EQ(o.startErr.Message(),
              "grok: unsupported TAVIX_GROK_TRANSPORT value \"pipes\" (expected \"acp\" or \"streaming-json\")");
  }
}

// --- the streaming-JSON transport -----------------------------------------------------------

TEST(GrokStreamingTest, ArgumentsAndEndUsage) {
  ExecOptions all;
  all.Cwd = "/w";
  // The padded model goes to the command line as it is, whereas the usage cases below file their
  // counts under the trimmed "m".
  all.Model = " m ";
  all.MaxTurns = 3;
  all.SystemPrompt = "RULES";
  all.ResumeSessionID = "s-1";
  all.ThinkingLevel = "low";
  // Custom arguments cannot override what the options already set: --model loses its value too,
  // --max-turns=4 is recognised in its joined form, and --always-approve is not doubled. Of the
  // five words and flags here --keep alone is left.
  all.CustomArgs = {"--model", "x", "--always-approve", "--max-turns=4", "--keep"};
  ExecOptions none;
  none.ExtraArgs = {"-p", "y", "--extra"};
  const Logger log = DefaultLogger();
  EXPECT_EQ(buildGrokArgs("P", all, log),
            (std::vector<std::string>{"-p", "P", "--output-format", "streaming-json", "--always-approve", "--cwd", "/w",
                                      "--model", " m ", "--max-turns", "3", "--rules", "RULES", "--resume", "s-1",
                                      "--reasoning-effort", "low", "--keep"}));
  EXPECT_EQ(buildGrokArgs("P", none, log), (std::vector<std::string>{"-p", "P", "--output-format", "streaming-json",
                                                                       "--always-approve", "--extra"}));

  struct Case {
    const char* name;
    const char* end;
    std::string model;
    std::map<std::string, TokenUsage> want;
  };
  // The wanted counts are input, output and cache read, then a fourth that stays 0 here.
  // modelUsage takes precedence over usage, so the first case ignores the 1. In the second, input
  // stays 10 without subtracting the 4 cached tokens, and the 7 reasoning tokens are not added to
  // the output of 2.
  const std::vector<Case> cases = {
      {"per model, empty name left out",
       R"({"type":"end","usage":{"input_tokens":1},"modelUsage":{"g4":{"inputTokens":5,"outputTokens":2,"cacheReadInputTokens":1,"modelCalls":3},"":{"inputTokens":9}}})",
       "", {{"g4", {5, 2, 1, 0}}}},
      {"usage under grok", R"({"type":"end","usage":{"input_tokens":10,"cache_read_input_tokens":4,"output_tokens":2,"reasoning_tokens":7,"total_tokens":16}})",
       "", {{"grok", {10, 2, 4, 0}}}},
      {"usage under the trimmed model", R"({"type":"end","usage":{"input_tokens":1}})", " m ", {{"m", {1, 0, 0, 0}}}},
      {"none", R"({"type":"end","modelUsage":{}})", "m", {}},
      {"a count past int64 held at its bound, not wrapped negative",
       R"({"type":"end","usage":{"input_tokens":18446744073709551615,"output_tokens":9223372036854775808}})", "",
       {{"grok", {INT64_MAX, INT64_MAX, 0, 0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(grokResultUsage(*ParseJSON(c.end), c.model), c.want);
  }
}

TEST_F(GrokRunTest, StreamingJSONRuns) {
  const std::map<std::string, std::string> streaming = {{"TAVIX_GROK_TRANSPORT", "Streaming-JSON"}};
  struct Case {
    const char* name;
    std::string script;
    std::string wantStatus, wantError, wantOutput, wantSession;
    std::vector<std::string> wantTypes;
    bool wantUsage;
  };
  // In the first case the non-JSON line, the "tool" event and the empty text produce no message,
  // which leaves four types. In the second both error texts are blank, so a general sentence is
  // used with the stderr tail, and the exit status is not mentioned. In the third the text
  // received before the exit is kept as output although the run failed.
  const std::vector<Case> cases = {
      {"completed",
       "send not json\n" R"(send {"type":"tool","data":"x"})" "\n" R"(send {"type":"thought","data":"hmm"})" "\n"
       R"(send {"type":"text","data":"Hel"})" "\n" R"(send {"type":"text","data":""})" "\n"
       R"(send {"type":"text","data":"lo"})" "\n"
       R"(send {"type":"end","stopReason":"EndTurn","sessionId":"gs-1","usage":{"input_tokens":3}})" "\n",
       "completed", "", "Hello", "gs-1", {"status", "thinking", "text", "text"}, true},
      {"error event with the stderr tail",
       "stderr quota gone\n" R"(send {"type":"error","data":" ","message":""})" "\n" "exit 1\n",
       "failed", "grok reported an error; grok stderr: quota gone", "", "", {"status", "error"}, false},
      {"exit after text", R"(send {"type":"text","data":"partial"})" "\nexit 2\n", "failed",
       "grok exited with error: exit status 2", "partial", "", {"status", "text"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Out o = run(c.script, {}, streaming);
    ASSERT_FALSE(o.startErr) << o.startErr.Message();
    EXPECT_EQ(o.result.Status, c.wantStatus);
    EXPECT_EQ(o.result.Error, c.wantError);
    EXPECT_EQ(o.result.Output, c.wantOutput);
    EXPECT_EQ(o.result.SessionID, c.wantSession);
    EXPECT_EQ(o.result.Usage.empty(), !c.wantUsage);
    std::vector<std::string> types;
    for (const Message& m : o.messages) types.push_back(m.Type);
    EXPECT_EQ(types, c.wantTypes);
    // The first argument tells the transports apart: here it is -p, while the ACP run above starts
    // with --no-auto-update.
    EXPECT_EQ(fake.Args().at(0), "-p");
    EXPECT_TRUE(fake.StdinLines().empty()) << "nothing is written to its input";
    EXPECT_EQ(o.display.back(), "status:" + c.wantStatus);
  }
  {
    SCOPED_TRACE("timeout");
    ExecOptions opts;
    // The agent sends one text and then hangs, so nothing but this limit can end the run.
    opts.Timeout = std::chrono::seconds(1);
    Out o = run(R"(send {"type":"text","data":"a"})" "\nhang\n", opts, streaming);
    EXPECT_EQ(o.result.Status, "timeout");
    EXPECT_EQ(o.result.Error, "grok timed out after 1s");
  }
}

}  // namespace
}  // namespace tavix::agent
