// The protocol discoveries against the scripted stand-ins: the Agent Client Protocol
// agent (fake-acp-agent) and the Codex app-server (the replaying fake-claude), each
// with a good answer, an error answer, a hang and an exit before the answer.
#include "daemon/models/protocol_discovery.h"

#include <gmock/gmock.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/fs.h"
#include "base/strings.h"
#include "daemon/models/catalog.h"
#include "support/captured_log.h"
#include "support/replay_agent.h"
#include "support/temp_home.h"

namespace tavix::models {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Writes "ID|label|provider", then "|default", then the levels as value=label pairs that each end
// in a comma, and last "*" with the default level if one is set. A default GLM-5 with one level
// becomes "GLM-5|GLM-5|bigmodel|default|low=Low,".
std::vector<std::string> describe(const ModelList& models) {
  std::vector<std::string> out;
  for (const Model& m : models) {
    std::string s = m.ID + "|" + m.Label + "|" + m.Provider + (m.Default ? "|default" : "");
    if (m.Thinking) {
      s += "|";
      for (const ThinkingLevel& l : m.Thinking->SupportedLevels) s += l.Value + "=" + l.Label + ",";
      if (!m.Thinking->DefaultLevel.empty()) s += "*" + m.Thinking->DefaultLevel;
    }
    out.push_back(s);
  }
  return out;
}

std::vector<Json> frames(const testsupport::ReplayAgent& fake) {
  std::vector<Json> out;
  for (const std::string& line : fake.StdinLines()) {
    if (auto j = ParseJSON(line)) out.push_back(*j);
  }
  return out;
}

// Signal 0 is not delivered; kill() only reports whether the process exists. A child that has
// ended but was not waited for still exists, so this also checks that the discovery collected it.
// An empty pid record counts as gone.
bool processGone(const testsupport::ReplayAgent& fake) {
  const std::string pid = TrimSpace(fake.Record("pid"));
  if (pid.empty()) return true;
  return ::kill(static_cast<pid_t>(std::stol(pid)), 0) != 0;
}

class ProtocolDiscoveryTest : public ::testing::Test {
 protected:
  // The discoveries' temporary folders go to a folder of this test's own, so what the
  // test finds left there is its own and not a parallel test's.
  void SetUp() override {
    // The value is copied because the setenv below may invalidate the pointer. nullopt records
    // that the variable was not set, which is different from set but empty.
    const char* old = std::getenv("TMPDIR");
    oldTmp_ = old ? std::optional<std::string>(old) : std::nullopt;
    // The returned error is true on failure. oldTmp_ is filled in before this assertion, since
    // TearDown runs even when SetUp ends here.
    ASSERT_FALSE(MkdirAll(home.Join("tmp"), 0700));
    ::setenv("TMPDIR", home.Join("tmp").c_str(), 1);
  }
  void TearDown() override {
    // The environment belongs to the whole process, so a later test would otherwise get a
    // temporary directory inside a home that is already gone.
    if (oldTmp_) ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  std::optional<std::string> oldTmp_;
  // The stand-in for `command`, replaying `script` (one per command; a later call
  // rescripts it and forgets its records).
  testsupport::ReplayAgent& agent(const std::string& command, const std::string& fake, const std::string& script) {
    // `fake` counts only on the first call for a command. Later calls give back the same object,
    // so a reference taken earlier then sees the new script and the cleared records.
    auto& slot = fakes[command];
    if (!slot) slot = std::make_unique<testsupport::ReplayAgent>(home, command, fake);
    // Cleared before the next run, so that arguments, input and pid of the previous run cannot be
    // taken for those of the new one.
    slot->ClearRecords();
    slot->Script(script);
    return *slot;
  }
  ProtocolDiscoveryOptions options(const testsupport::ReplayAgent& fake, std::vector<std::string> extra = {}) {
    ProtocolDiscoveryOptions o;
    o.childEnv = {"PATH=/usr/bin:/bin", "HOME=" + home.Path()};
    for (const auto& [k, v] : fake.Env()) o.childEnv.push_back(k + "=" + v);
    // Appended last, because the last entry wins where a name occurs twice; a test can so override
    // what stands before it.
    o.childEnv.insert(o.childEnv.end(), extra.begin(), extra.end());
    o.logger = log.logger;
    // Copied at this moment, so a test that changes limitCap must do it before it calls options().
    o.limitCap = limitCap;
    return o;
  }
  // Entries left in the temporary directory the discoveries use.
  std::vector<std::string> tempLeftovers() const {
    // temp_directory_path() reads TMPDIR, which SetUp has pointed at this test's own folder. If
    // the folder cannot be opened, the error code makes the iterator an end iterator and the list
    // stays empty.
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ec)) {
      const std::string name = e.path().filename().string();
      // Requires the name to begin with "tavix-" and to contain "-discovery-", so other temporary
      // files are not reported.
      if (name.find("-discovery-") != std::string::npos && name.find("tavix-") == 0) out.push_back(name);
    }
    return out;
  }

  testsupport::TempHome home;
  testsupport::CapturedLog log;
  Context ctx = Context::Background();
  Duration limitCap = 20s;  // longer than any answer of a stand-in; the hang rows shorten it
  std::map<std::string, std::unique_ptr<testsupport::ReplayAgent>> fakes;  // by command
};

// Each entry after the first tests one rule, and the first, second and last survive. Blanks around
// IDs and names are trimmed, the name "Unknown" gives way to the ID, a repeat and a blank ID are
// dropped, and ":odd" has a colon with nothing before it.
constexpr const char* kSessionWithModels =
    R"({"sessionId":"s1","models":{"currentModelId":" openai:gpt-5 ","availableModels":[)"
    R"({"modelId":"openai:gpt-5","name":"Unknown"},{"modelId":"claude-x","name":" Claude X "},)"
    R"({"modelId":"openai:gpt-5","name":"again"},{"model_id":"  ","name":"blank"},{"modelId":":odd"}]}})";

TEST_F(ProtocolDiscoveryTest, ACPConversationReadsTheAnnouncedModels) {
  // Noise before each answer: a notification, answers with other ids and one with the
  // id as a string; none of them is the answer.
  const std::string wrong = R"({"models":{"availableModels":[{"modelId":"wrong"}]}})";
  // The answers carrying `wrong` must all be passed over: "$ID" in quotes is a string, 1 belongs
  // to the request already answered, and $ID.0 is 2.0 where 2 was sent. If one were accepted, the
  // model "wrong" would show in the result.
  auto& fake = agent("hermes", "fake-acp-agent",
                     "await initialize\n"
                     "send {\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{}}\n"
                     "send {\"jsonrpc\":\"2.0\",\"id\":99,\"result\":{}}\n"
                     "send {\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":{\"protocolVersion\":1}}\n"
                     "await session/new\n"
                     "send {\"jsonrpc\":\"2.0\",\"id\":\"$ID\",\"result\":" + wrong + "}\n"
                     "send {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":" + wrong + "}\n"
                     "send {\"jsonrpc\":\"2.0\",\"id\":$ID.0,\"result\":" + wrong + "}\n"
                     "send {\"jsonrpc\":\"2.0\",\"id\":$ID,\"result\":" + kSessionWithModels + "}\n");
  auto got = discoverACPModels(ctx, "hermes", fake.Path(), options(fake));
  ASSERT_TRUE(got) << got.error().Message();
  // The provider is the part of the ID before the colon. claude-x has no colon and :odd has
  // nothing before it, so both have an empty one.
  EXPECT_THAT(describe(*got), ElementsAre("openai:gpt-5|openai:gpt-5|openai|default", "claude-x|Claude X|", ":odd|:odd|"));

  EXPECT_THAT(fake.Args(), ElementsAre("acp"));
  EXPECT_EQ(fake.EnvValue("HERMES_YOLO_MODE"), "1");
  std::vector<Json> sent = frames(fake);
  // Two frames and no more: the noise made the discovery neither answer nor repeat a request.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["id"], 1);
  EXPECT_EQ(sent[0]["method"], "initialize");
  EXPECT_EQ(sent[0]["params"]["clientInfo"]["name"], "tavix-model-discovery");
  EXPECT_EQ(sent[0]["params"]["protocolVersion"], 1);
  EXPECT_EQ(sent[1]["id"], 2);
  // The list must be sent as an empty array; null or a missing field would fail this comparison.
  EXPECT_EQ(sent[1]["params"]["mcpServers"], Json::array());
  // The session ran in an empty directory of its own, gone once the discovery ended.
  const std::string cwd = sent[1]["params"]["cwd"].get<std::string>();
  EXPECT_THAT(cwd, HasSubstr("tavix-hermes-discovery-"));
  EXPECT_FALSE(std::filesystem::exists(cwd));
  EXPECT_TRUE(processGone(fake));
}

TEST_F(ProtocolDiscoveryTest, ACPFailuresStrictAndLenient) {
  struct row {
    const char* name;
    const char* key;
    std::string script;
    bool hang;  // the limit ends it
    const char* strictError;  // empty: a lenient program, which answers an empty list
  };
  // Lets the first request succeed, so that the failure in a row falls on session/new.
  const std::string init = "reply initialize {\"protocolVersion\":1}\n";
  // grok and zcode are strict and report the stage that failed; kimi, traecli and qoder are
  // lenient and hide the same kinds of failure behind an empty list.
  const std::vector<row> rows = {
      {"error answer", "grok", "fail initialize {\"code\":-32000,\"message\":\"boom\",\"data\":{\"why\":1}}\n", false,
       "ACP model discovery initialize failed: initialize: boom (code=-32000, data={\"why\":1})"},
      {"error answer lenient", "kimi", init + "fail session/new {\"code\":-32001,\"message\":\"no\"}\n", false, ""},
      {"exit before answering", "zcode", "exit 0\n", false, "ACP model discovery initialize failed: unexpected EOF"},
      {"exit lenient", "traecli", init + "exit 2\n", false, ""},
      {"hang", "grok", "hang\n", true, "ACP model discovery initialize failed: context deadline exceeded"},
      {"hang lenient", "qoder", init + "hang\n", true, ""},
      {"no model option", "zcode",
       init + "reply session/new {\"configOptions\":[{\"id\":\"mode\",\"options\":[{\"value\":\"x\"}]}]}\n", false,
       "ACP model discovery session/new model parsing failed: response contained no model catalog"},
      {"api key only without a key", "grok",
       "reply initialize {\"authMethods\":[{\"id\":\"xai.api_key\"}]}\n", false,
       "ACP model discovery auth method selection failed: Grok advertised only API-key authentication, but "
       "XAI_API_KEY is not set"},
      {"neither result nor error", "grok",
       "await initialize\nsend {\"jsonrpc\":\"2.0\",\"id\":$ID}\n", false,
       "ACP model discovery initialize failed: response contained neither result nor error"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto& fake = agent(r.key, "fake-acp-agent", r.script);
    // Must come before options() copies it. 300ms ends the hanging rows soon, while 20s keeps a
    // slow machine from turning the other rows into timeouts.
    limitCap = r.hang ? 300ms : 20s;
    auto got = discoverACPModels(ctx, r.key, fake.Path(), options(fake));
    // The pointer is set in each row, so its first character tells whether the text is empty.
    if (*r.strictError) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), r.strictError);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_THAT(*got, IsEmpty());
    }
    // Holds for good and bad outcomes alike: even a program that hangs must be killed and
    // collected by the time the discovery returns.
    EXPECT_TRUE(processGone(fake));
  }
  // Checked once after the loop, so it covers the session directories of all rows, whether the run
  // failed, ended early or hung.
  EXPECT_THAT(tempLeftovers(), IsEmpty());
  // A program that is not there: lenient programs answer nothing, strict ones say so.
  ProtocolDiscoveryOptions o;
  EXPECT_THAT(*discoverACPModels(ctx, "kiro", home.Join("absent"), o), IsEmpty());
  EXPECT_THAT(discoverACPModels(ctx, "grok", home.Join("absent"), o).error().Message(),
              HasSubstr("ACP model discovery executable lookup failed: "));
}

TEST_F(ProtocolDiscoveryTest, ACPProgramsOwnCommandLinesAuthAndParsers) {
  // Grok with a key and both methods offered authenticates with the key, headless.
  auto& grok = agent("grok", "fake-acp-agent",
                     "reply initialize {\"authMethods\":[{\"id\":\"cached_token\"},{\"id\":\"xai.api_key\"}]}\n"
                     "reply authenticate {}\n"
                     "reply session/new {\"models\":{\"available_models\":[{\"model_id\":\"grok-4.5\"}]}}\n");
  // The key is given twice, first empty and then as " k ". The last entry decides and is not
  // blank, so the key method is taken although cached_token is offered first.
  auto got = discoverACPModels(ctx, "grok", grok.Path(), options(grok, {"XAI_API_KEY=", "XAI_API_KEY= k "}));
  ASSERT_TRUE(got) << got.error().Message();
  // The snake-case names available_models and model_id are read like the camel-case ones. There is
  // no provider at this point, since the catalogue fills in xai later.
  EXPECT_THAT(describe(*got), ElementsAre("grok-4.5|grok-4.5|"));
  EXPECT_THAT(grok.Args(), ElementsAre("--no-auto-update", "agent", "--always-approve", "stdio"));
  std::vector<Json> sent = frames(grok);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1]["method"], "authenticate");
  EXPECT_EQ(sent[1]["params"], Json::parse(R"({"methodId":"xai.api_key","_meta":{"headless":true}})"));

  // ZCode: no arguments at all, models and levels from its configuration options.
  auto& zcode = agent("zcode-acp-server", "fake-acp-agent",
                      "reply initialize {}\n"
                      "reply session/new {\"configOptions\":["
                      "{\"id\":\"thought\",\"options\":[{\"value\":\"low\"},{\"value\":\" \"},{\"value\":\"max\",\"name\":\"Max!\"}]},"
                      "{\"id\":\"m\",\"category\":\"model\",\"currentValue\":\"GLM-5 \",\"options\":"
                      "[{\"value\":\"GLM-5\"},{\"value\":\"zai\\\\glm\",\"name\":\"Z\"},{\"value\":\"GLM-5\"}]}]}\n");
  got = discoverACPModels(ctx, "zcode", zcode.Path(), options(zcode));
  ASSERT_TRUE(got) << got.error().Message();
  // The levels belong to the session, so both models get them; the blank value is dropped, and
  // low, which has no name, is labelled Low. The provider is the part before the backslash, zai,
  // and an ID without one gets bigmodel. The repeated GLM-5 is dropped.
  EXPECT_THAT(describe(*got), ElementsAre("GLM-5|GLM-5|bigmodel|default|low=Low,max=Max!,", "zai\\glm|Z|zai|low=Low,max=Max!,"));
  EXPECT_THAT(zcode.Args(), IsEmpty());

  // Copilot and Qoder get their own flags; a session without models is an empty list.
  for (auto [key, command, args] : std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>{
           {"copilot", "copilot", {"--acp"}}, {"qoder", "qodercli", {"--yolo", "--acp"}},
           {"traecli", "traecli", {"acp", "serve", "--yolo"}}}) {
    SCOPED_TRACE(key);
    // The session answer has an ID but no models field, which is read as a program without models
    // and not as a malformed answer.
    auto& fake = agent(command, "fake-acp-agent", "reply initialize {}\nreply session/new {\"sessionId\":\"s\"}\n");
    auto none = discoverACPModels(ctx, key, fake.Path(), options(fake));
    ASSERT_TRUE(none);
    EXPECT_THAT(*none, IsEmpty());
    EXPECT_EQ(fake.Args(), args);
  }
}

TEST_F(ProtocolDiscoveryTest, ParsersAndGrokAuthChoice) {
  // nullopt means that the answer could not be read as a catalogue, and an empty list that it was
  // read and names no models. A wrong type or a numeric ID gives the first, a missing models field
  // the second.
  EXPECT_EQ(parseACPSessionNewModels(Json::parse("[1]")), std::nullopt);
  EXPECT_EQ(parseACPSessionNewModels(Json::parse(R"({"models":"x"})")), std::nullopt);
  EXPECT_EQ(parseACPSessionNewModels(Json::parse(R"({"models":{"availableModels":[{"modelId":5}]}})")), std::nullopt);
  EXPECT_THAT(*parseACPSessionNewModels(Json::parse(R"({"sessionId":"s"})")), IsEmpty());
  EXPECT_EQ(parseZcodeConfigOptionModels(Json::parse(R"({"configOptions":{}})")), std::nullopt);
  // A name that says "unknown", in any case and with blanks around it, counts as no name, and the
  // ID takes its place.
  EXPECT_EQ(acpModelLabel(" UNKNOWN ", "m"), "m");

  struct row {
    std::vector<std::string> offered;
    bool key;
    std::string want;  // a method id, or "!" and the start of the error
  };
  // With a key the API-key method is preferred when it is offered, and without one cached_token is
  // taken. The message about unsupported methods drops blank entries and sorts the rest, so
  // "oauth", " ", "device" reads "[device oauth]".
  for (const row& r : std::vector<row>{
           {{"xai.api_key", "cached_token"}, true, "xai.api_key"},
           {{"xai.api_key", "cached_token"}, false, "cached_token"},
           {{"cached_token"}, true, "cached_token"},
           {{"xai.api_key"}, false, "!Grok advertised only API-key authentication"},
           {{"oauth", " ", "device"}, true,
            "!Grok advertised unsupported authentication methods \"[device oauth]\"; update Tavix"},
           {{}, true, "!Grok advertised no usable authentication methods; set XAI_API_KEY or run `grok login`"}}) {
    auto got = selectGrokDiscoveryAuth(r.offered, r.key);
    if (r.want[0] == '!') {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Message(), ::testing::StartsWith(r.want.substr(1)));
    } else {
      EXPECT_EQ(*got, r.want);
    }
  }
  // The last entry of a name decides, even when it is blank and an earlier one is not. The name
  // must match as a whole, so XAI_API_KEYS does not count.
  EXPECT_FALSE(envEntryNonBlank({"XAI_API_KEY=k", "XAI_API_KEY=  "}, "XAI_API_KEY"));
  EXPECT_TRUE(envEntryNonBlank({"XAI_API_KEY=", "XAI_API_KEY=k"}, "XAI_API_KEY"));
  EXPECT_FALSE(envEntryNonBlank({"XAI_API_KEYS=k"}, "XAI_API_KEY"));
}

// --- Codex ---

constexpr const char* kCodexInit = "@expect initialize\n{\"id\":$ID,\"result\":{}}\n@expect initialized\n";

TEST_F(ProtocolDiscoveryTest, CodexPagesThroughTheCatalogue) {
  // The first page carries its id as a string, which this client accepts although the ACP one
  // passes such an answer over. The message without an id is skipped, and "error":null on the
  // second page does not count as an error.
  auto& fake = agent("codex", "fake-claude",
                     std::string(kCodexInit) +
                         "@expect model/list\n"
                         "{\"method\":\"note\"}\n"
                         "{\"id\":\"$ID\",\"result\":{\"data\":[{\"id\":\"gpt-a\",\"displayName\":\" A \",\"isDefault\":true,"
                         "\"supportedReasoningEfforts\":[{\"reasoningEffort\":\"ultra\",\"description\":\"most\"},"
                         "{\"reasoningEffort\":\"\"},{\"reasoningEffort\":\"turbo\"}],\"defaultReasoningEffort\":\"turbo\"}],"
                         "\"nextCursor\":\"c2\"}}\n"
                         "@expect model/list\n"
                         "{\"id\":$ID,\"error\":null,\"result\":{\"data\":[{\"id\":\"\",\"model\":\" gpt-x \"},"
                         "{\"id\":\"gpt-b\",\"isDefault\":true,\"supportedReasoningEfforts\":[]}],\"nextCursor\":\"\"}}\n"
                         "@eof\n");
  auto got = discoverCodexModels(ctx, fake.Path(), options(fake));
  ASSERT_TRUE(got) << got.error().Message();
  // Both gpt-a and gpt-b claim to be the default, and only the first keeps it. gpt-x takes its ID
  // from the model field because its id is empty, and the empty effort of gpt-a is dropped.
  EXPECT_THAT(describe(*got), ElementsAre("gpt-a|A|openai|default|ultra=Ultra,turbo=Turbo,*turbo", "gpt-x|gpt-x|openai",
                                          "gpt-b|gpt-b|openai"));
  EXPECT_EQ((*got)[0].Thinking->SupportedLevels[0].Description, "most");
  EXPECT_THAT(fake.Args(), ElementsAre("app-server", "--listen", "stdio://"));
  std::vector<Json> sent = frames(fake);
  // The frames are initialize, the initialized notification and two page requests. The
  // notification has no id and uses up no number, so the pages are requests 2 and 3.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]["params"], Json::parse(R"({"clientInfo":{"name":"tavix-model-discovery","version":"0.1.0"},"capabilities":{}})"));
  EXPECT_EQ(sent[1], Json::parse(R"({"jsonrpc":"2.0","method":"initialized"})"));
  EXPECT_EQ(sent[2]["id"], 2);
  EXPECT_EQ(sent[2]["params"], Json::parse(R"({"includeHidden":false})"));
  EXPECT_EQ(sent[3]["id"], 3);
  // The cursor of the first page is sent back to get the second. The empty nextCursor there ends
  // the paging; otherwise a fifth frame would have been sent.
  EXPECT_EQ(sent[3]["params"], Json::parse(R"({"includeHidden":false,"cursor":"c2"})"));
  EXPECT_TRUE(processGone(fake));
}

TEST_F(ProtocolDiscoveryTest, CodexFailures) {
  struct row {
    const char* name;
    std::string script;
    bool hang;
    const char* error;
  };
  // The last two rows differ in the data field: an empty array is a readable page that leaves no
  // models, while an object in its place cannot be parsed. Both are errors.
  const std::vector<row> rows = {
      {"error answer", "@expect initialize\n{\"id\":$ID,\"error\":{\"code\":-32600,\"message\":\"nope\"}}\n", false,
       "initialize response: rpc 1: code -32600: nope"},
      {"exit before answering", "@stderr-bytes 5000\n@exit 0\n", false, "initialize response: EOF"},
      {"hang", "@hang\n", true, "initialize response: context deadline exceeded"},
      {"zero models", std::string(kCodexInit) + "@expect model/list\n{\"id\":$ID,\"result\":{\"data\":[]}}\n@eof\n",
       false, "model/list returned zero models"},
      {"page of another shape", std::string(kCodexInit) + "@expect model/list\n{\"id\":$ID,\"result\":{\"data\":{}}}\n@eof\n",
       false, "model/list parse: "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto& fake = agent("codex", "fake-claude", r.script);
    // Set before options() copies it, as in the ACP test: short for the row that hangs and long
    // for the others.
    limitCap = r.hang ? 300ms : 20s;
    auto got = discoverCodexModels(ctx, fake.Path(), options(fake));
    ASSERT_FALSE(got);
    // Only the beginning is compared, because the last row states just the start of its message.
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith(r.error));
    EXPECT_TRUE(processGone(fake));
  }
  // Every failure is logged once, with the program's standard error cut at 4096 bytes.
  std::vector<std::string> failures;
  for (const std::string& line : log.Lines()) {
    if (line.find("codex model discovery failed") != std::string::npos) failures.push_back(line);
  }
  // One log line per row, in the order of the rows, which is why index 1 below is the program that
  // exits early.
  ASSERT_EQ(failures.size(), rows.size());
  const std::string& exited = failures[1];
  EXPECT_THAT(exited, HasSubstr("0123456789"));
  const auto digits = std::count_if(exited.begin(), exited.end(), [](char c) { return c >= '0' && c <= '9'; });
  EXPECT_GE(digits, 4096);
  EXPECT_LT(digits, 4200);  // the 5000 bytes were cut, whatever else the line holds

  ProtocolDiscoveryOptions o;
  EXPECT_THAT(discoverCodexModels(ctx, home.Join("absent"), o).error().Message(), HasSubstr("codex not on PATH: "));
}

// --- through the catalogue ---

TEST_F(ProtocolDiscoveryTest, CatalogueAnswersWhatTheDiscoveriesFound) {
  auto& copilot = agent("copilot", "fake-acp-agent",
                        "reply initialize {}\n"
                        "reply session/new {\"models\":{\"currentModelId\":\"o4-mini\",\"availableModels\":"
                        "[{\"modelId\":\"o4-mini\"},{\"modelId\":\"anthropic:claude-x\"}]}}\n");
  auto& codex = agent("codex", "fake-claude",
                      std::string(kCodexInit) +
                          "@expect model/list\n{\"id\":$ID,\"result\":{\"data\":[{\"id\":\"gpt-live\",\"isDefault\":true}]}}\n"
                          "@eof\n");
  // The catalogue asks this program for its version in a run of its own, apart from the app-server
  // conversation, so that run needs its own answer.
  codex.SubcommandScript("--version", "codex-cli 9.9.9\n");
  ProtocolDiscoveryOptions acpOpts = options(copilot), codexOpts = options(codex);
  ModelCatalogDeps deps;
  // The catalogue's own runs use the codex environment; the copilot conversation gets its
  // environment from acpOpts instead.
  deps.childEnv = codexOpts.childEnv;
  deps.home = home.Path();
  // The options are captured by copy, so the function held by the catalogue does not depend on
  // this test's locals.
  deps.discoverACPModels = [acpOpts](const Context& c, const std::string& key, const std::string& path) {
    return discoverACPModels(c, key, path, acpOpts);
  };
  deps.discoverCodexModels = [codexOpts](const Context& c, const std::string& path) {
    return discoverCodexModels(c, path, codexOpts);
  };
  ModelCatalog catalog(std::move(deps));

  auto acp = catalog.ListModels(ctx, "copilot", copilot.Path());
  ASSERT_TRUE(acp) << acp.error().Message();
  // o4-mini has no prefix, so the discovery leaves its provider empty and the catalogue adds
  // openai. For anthropic:claude-x the provider comes from the prefix.
  EXPECT_THAT(describe(*acp), ElementsAre("o4-mini|o4-mini|openai|default", "anthropic:claude-x|anthropic:claude-x|anthropic"));

  auto live = catalog.ListModels(ctx, "codex", codex.Path());
  ASSERT_TRUE(live) << live.error().Message();
  // The live list is used in place of the fixed one and not merged with it, so its single model is
  // the whole answer. It has no levels because the program named none.
  EXPECT_THAT(describe(*live), ElementsAre("gpt-live|gpt-live|openai|default"));
}

}  // namespace
}  // namespace tavix::models
