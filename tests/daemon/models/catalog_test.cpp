/*
 * Runs the model catalogue against small shell programs written into a temporary home, and checks
 * which models, thinking levels and agent lists come back and how often a program was started. A
 * test writes a program with program(), builds a ModelCatalog with catalog(), and then compares
 * ids() and levels() of the answer with what the program printed, or reads the run log. Time is a
 * steady clock moved by hand through clockOffset, so cache expiry needs no waiting. The acp and
 * codex seams are copied when the catalogue is built, so a test sets them before it calls
 * catalog().
 */
#include "daemon/models/catalog.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/fake_agents.h"
#include "support/temp_home.h"

namespace tavix::models {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::InstallFakeAgent;
using testsupport::WriteTestFile;
using namespace std::chrono_literals;

// Appends "*" to the ID of a default model, so one comparison covers order, membership and the
// default: a default gpt-5 becomes "gpt-5*".
std::vector<std::string> ids(const ModelList& models) {
  std::vector<std::string> out;
  for (const Model& m : models) out.push_back(m.ID + (m.Default ? "*" : ""));
  return out;
}

// A model with a null Thinking gives the same empty vector as one whose level list is empty. A
// test that must tell the two apart compares Thinking with nullptr.
std::vector<std::string> levels(const Model& m) {
  std::vector<std::string> out;
  if (m.Thinking) {
    for (const ThinkingLevel& l : m.Thinking->SupportedLevels) out.push_back(l.Value);
  }
  return out;
}

// Matches the ID exactly and returns a reference into the caller's list, so the list must outlive
// the result. A miss is recorded as a test failure, and the test goes on with an empty model.
const Model& find(const ModelList& models, const std::string& id) {
  for (const Model& m : models) {
    if (m.ID == id) return m;
  }
  // Static because a reference to it is returned; a plain local would be gone before the caller
  // reads it.
  static const Model none;
  ADD_FAILURE() << "no model " << id;
  return none;
}

// Fake agent programs in a bin directory of the test's home. Every script logs its
// arguments, one run a line, to "<name>.calls", so a test counts the probes it made.
class CatalogTest : public ::testing::Test {
 protected:
  // The member home is built before this body runs, so bin() already has its path here.
  CatalogTest() { MkdirAll(bin()); }

  std::string bin() const { return home.Join("bin"); }
  // A directory that is already there is not an error for create_directories; a real failure
  // throws.
  static void MkdirAll(const std::string& dir) { std::filesystem::create_directories(dir); }

  // A program `name` that answers --version with the text of "<name>.version" (or
  // "1.0.0") and runs `body` for anything else.
  std::string program(const std::string& name, const std::string& body) {
    // Both paths are written into the script text itself, so the program finds its files without
    // any variable in the environment that the catalogue gives it.
    const std::string calls = home.Join(name + ".calls");
    const std::string version = home.Join(name + ".version");
    // The version branch exits before the logging line, so calls() does not count --version runs.
    // The log line comes before `body`, so a run that fails or hangs is still counted.
    return InstallFakeAgent(bin(), name,
                            "if [ \"$1\" = --version ]; then cat '" + version + "' 2>/dev/null || echo 1.0.0; exit 0; fi\n"
                            "echo \"$@\" >> '" + calls + "'\n" + body);
  }
  // Upgrades a program that is already installed, because the script reads this file each time it
  // is asked for its version.
  void setVersion(const std::string& name, const std::string& v) { WriteTestFile(home.Join(name + ".version"), v + "\n"); }
  // A program that has not run has no log file; the stream then fails to open, the first getline
  // fails and the count is 0.
  int calls(const std::string& name) {
    std::ifstream in(home.Join(name + ".calls"));
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // Shows the order and the arguments of the runs, where calls() shows only their number.
  std::string callLog(const std::string& name) {
    std::ifstream in(home.Join(name + ".calls"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Each call replaces the catalogue made before and destroys it, so a reference from an earlier
  // call must not be used again. Tests also rely on the new one starting with empty caches.
  ModelCatalog& catalog(Duration cap = Duration::zero()) {
    ModelCatalogDeps deps;
    // The OPENCLAW_HOME entry is there to be replaced: ExternalAgents checks that a ziverer run
    // does not see /elsewhere.
    deps.childEnv = {"PATH=/usr/bin:/bin", "HOME=" + home.Path(), "OPENCLAW_HOME=/elsewhere"};
    deps.home = home.Path();
    // Reads clockOffset at the time of each call, so adding 59s to it moves the catalogue's clock
    // by exactly 59s. The lambda holds the fixture's pointer, which is valid as long as `made` is
    // a member of that fixture.
    deps.now = [this] { return std::chrono::steady_clock::time_point{} + clockOffset; };
    deps.probeLimitCap = cap;
    // While a test leaves them unset these are empty std::function objects, and the catalogue must
    // answer without them.
    deps.discoverACPModels = acp;
    deps.discoverCodexModels = codex;
    made = std::make_unique<ModelCatalog>(std::move(deps));
    return *made;
  }

  // Declared before `made` and so destroyed after it, since members go in reverse order: the
  // catalogue ends before its home does.
  testsupport::TempHome home;
  Context ctx = Context::Background();
  // Distance from the clock's epoch. Tests only add to it, as a steady clock does not go back.
  Duration clockOffset{0};
  // Takes the agent key as well as the program path, because one function stands in for several
  // programs; the codex one below needs only the path.
  std::function<Result<ModelList>(const Context&, const std::string&, const std::string&)> acp;
  std::function<Result<ModelList>(const Context&, const std::string&)> codex;
  std::unique_ptr<ModelCatalog> made;
};

// Keys are compared exactly: "Claude" is as unknown as an empty key, and the message quotes the
// key as it was given.
TEST_F(CatalogTest, UnknownKeysAndTheClaudeList) {
  ModelCatalog& c = catalog();
  EXPECT_EQ(c.ListModels(ctx, "mmx", "").error().Message(), "unknown agent type: \"mmx\"");
  EXPECT_EQ(c.ListModels(ctx, "", "").error().Message(), "unknown agent type: \"\"");
  EXPECT_EQ(c.ListModels(ctx, "Claude", "").error().Message(), "unknown agent type: \"Claude\"");

  const std::string claude = program("claude", "echo '  --effort <level>  Effort level (low, medium, high, xhigh, max)'");
  auto models = c.ListModels(ctx, "claude", claude);
  // An assertion that ends the test, because the lines after it dereference the result.
  ASSERT_TRUE(models);
  EXPECT_THAT(ids(*models), ElementsAre("claude-sonnet-5", "claude-sonnet-4-6*", "claude-fable-5", "claude-opus-4-8",
                                        "claude-opus-4-7", "claude-haiku-4-5-20251001", "claude-opus-4-6",
                                        "claude-sonnet-4-5"));
  // The help text offers five levels and this model keeps four: xhigh is left out because the
  // model does not allow it.
  EXPECT_THAT(levels(find(*models, "claude-sonnet-4-6")), ElementsAre("low", "medium", "high", "max"));
  // The annotation of one answer never reaches the next: each call gets a fresh list.
  (*models)[0].Label = "changed";
  EXPECT_EQ((*c.ListModels(ctx, "claude", claude))[0].Label, "Claude Sonnet 5");
  // Two ListModels calls have asked for the levels by now, and the help text was read once.
  EXPECT_EQ(calls("claude"), 1);  // the level probe is cached per version

  // A help probe that fails gives every model the allowed part of low, medium, high.
  const std::string broken = program("claude2", "exit 3");
  // This program reports the same version, 1.0.0, as the first one, yet the levels expected are
  // those of a failed probe and not the ones read from the first program.
  auto fallback = c.ListModels(ctx, "claude", broken);
  EXPECT_THAT(levels(find(*fallback, "claude-opus-4-8")), ElementsAre("low", "medium", "high"));
}

// The age of an entry, its key, and whether the answer was empty or an error decide if the program
// runs again. The run counts show which happened, since the lists alone would look the same.
TEST_F(CatalogTest, DiscoveryCacheFreshStaleEmptyAndErrors) {
  ModelCatalog& c = catalog();
  const std::string cursor = program("cursor-agent", "echo 'gpt-5 - GPT-5 (default)'");
  ASSERT_THAT(ids(*c.ListModels(ctx, "cursor", cursor)), ElementsAre("gpt-5*"));
  // Keyed by provider alone: another path within the minute gets the same list.
  EXPECT_THAT(ids(*c.ListModels(ctx, "cursor", "/nowhere/cursor-agent")), ElementsAre("gpt-5*"));
  EXPECT_EQ(calls("cursor-agent"), 1);
  // At 59s the entry is still served. The two seconds added below make it 61s old, past the
  // minute, and the count goes from 1 to 2.
  clockOffset += 59s;
  c.ListModels(ctx, "cursor", cursor);
  EXPECT_EQ(calls("cursor-agent"), 1);
  clockOffset += 2s;  // stale now
  c.ListModels(ctx, "cursor", cursor);
  EXPECT_EQ(calls("cursor-agent"), 2);

  // OpenCode keys by path: two paths, two entries.
  const std::string oc1 = program("opencode", "echo openai/gpt-5");
  const std::string oc2 = program("opencode2", "echo anthropic/claude");
  // Both calls are made at the same clock time, so only a key that includes the path can give two
  // different lists.
  EXPECT_THAT(ids(*c.ListModels(ctx, "opencode", oc1)), ElementsAre("openai/gpt-5"));
  EXPECT_THAT(ids(*c.ListModels(ctx, "opencode", oc2)), ElementsAre("anthropic/claude"));

  // An empty list is never kept: the next call asks again.
  const std::string pi = program("pi", "exit 0");
  EXPECT_THAT(*c.ListModels(ctx, "pi", pi), IsEmpty());
  EXPECT_THAT(*c.ListModels(ctx, "pi", pi), IsEmpty());
  // The clock did not move between the two calls, so expiry cannot be the reason for the second
  // run.
  EXPECT_EQ(calls("pi"), 2);

  // A discoverer's error reaches the caller unchanged and is not kept either.
  const std::string ziverer = program("ziverer", "exit 4");
  // The script's exit status ends up in the message, after the command line that failed.
  EXPECT_EQ(c.ListModels(ctx, "ziverer", ziverer).error().Message(), "ziverer models list --json: exit status 4");
  EXPECT_FALSE(c.ListModels(ctx, "ziverer", ziverer));
  EXPECT_EQ(calls("ziverer"), 2);
  // A path with no program behind it fails at the lookup and gives another message than a failed
  // run. Only its beginning is compared, which leaves the cause after the colon open.
  EXPECT_THAT(c.ListModels(ctx, "ziverer", home.Join("bin/absent")).error().Message(),
              HasSubstr("locate tavixai executable \"" + home.Join("bin/absent") + "\": "));
}

// The levels have two sources: the program's own listing for the models it names, and a built-in
// table for others. The listing is remembered by program version, apart from the model list, so
// the counts here follow the version and not just the minute.
TEST_F(CatalogTest, CodexLevelsFollowTheProgramVersion) {
  // The app-server client is not there: the fixed list, annotated from the debug
  // listing, then from the built-in table.
  ModelCatalog& c = catalog();
  // The listing names gpt-5 alone, with the single level low. Levels seen on another model must
  // therefore come from the table.
  const std::string codexPath = program(
      "codex", R"(echo '{"models":[{"slug":"gpt-5","default_reasoning_level":"low","supported_reasoning_levels":[{"effort":"low"}]}]}')");
  auto first = c.ListModels(ctx, "codex", codexPath);
  ASSERT_EQ(first->size(), 9u);
  EXPECT_THAT(ids(*first)[0], "gpt-5.5*");
  EXPECT_THAT(levels(find(*first, "gpt-5")), ElementsAre("low"));
  EXPECT_THAT(levels(find(*first, "gpt-5.3-codex-spark")), ElementsAre("low", "medium", "high", "xhigh"));
  EXPECT_EQ(find(*first, "gpt-5.3-codex-spark").Thinking->DefaultLevel, "high");
  // o3 is in neither source, so it has no thinking record at all rather than an empty one.
  EXPECT_EQ(find(*first, "o3").Thinking, nullptr);
  c.ListModels(ctx, "codex", codexPath);
  EXPECT_EQ(calls("codex"), 1);

  // An upgraded program is asked again at once, the model cache's minute
  // notwithstanding.
  setVersion("codex", "codex-cli 2.0.0");
  // The clock stands still here, so the changed version alone causes the second run.
  c.ListModels(ctx, "codex", codexPath);
  EXPECT_EQ(calls("codex"), 2);

  // A listing that fails leaves the levels to the table, and the empty answer is kept
  // for ten minutes per version.
  const std::string failing = program("codex-old", "exit 1");
  // Moves past the minute, so the model list is built again for this program and not taken from
  // the earlier calls.
  clockOffset += 61s;
  auto fallback = c.ListModels(ctx, "codex", failing);
  // The level low seen on gpt-5 before came from the other program's listing; the table has
  // nothing for this model.
  EXPECT_EQ(find(*fallback, "gpt-5").Thinking, nullptr);
  EXPECT_THAT(levels(find(*fallback, "gpt-5.5")), ElementsAre("low", "medium", "high", "xhigh"));
  // The failed listing was remembered at 61s. At 122s it is 61s old, so the model list is rebuilt
  // without a new run; 600s later it is 661s old, past ten minutes, and the program runs again.
  clockOffset += 61s;
  c.ListModels(ctx, "codex", failing);
  EXPECT_EQ(calls("codex-old"), 1);
  clockOffset += 600s;
  c.ListModels(ctx, "codex", failing);
  EXPECT_EQ(calls("codex-old"), 2);
}

// A working client replaces the fixed list altogether, while an error from it is not passed to the
// caller but answered with the fixed list.
TEST_F(CatalogTest, CodexClientSeamWhenSet) {
  int asked = 0;
  // Set before catalog() below, which copies it. The copy in the catalogue refers to the local
  // `asked`, so it must not be called once this test body has ended.
  codex = [&](const Context&, const std::string&) -> Result<ModelList> {
    ++asked;
    if (asked == 1) return Fail(NewError("model/list returned zero models"));
    // The fields are, in order, ID, label, provider, default flag and thinking record; a null
    // record means no levels.
    return ModelList{{"gpt-live", "GPT live", "openai", true, nullptr}};
  };
  ModelCatalog& c = catalog();
  // This program fails as well, so it adds nothing to the nine fixed models when the client
  // reports its error.
  const std::string codexPath = program("codex", "exit 1");
  EXPECT_EQ(c.ListModels(ctx, "codex", codexPath)->size(), 9u);  // the failure falls back
  // Past the list's minute, so that the client is asked a second time and now has an answer.
  clockOffset += 61s;
  EXPECT_THAT(ids(*c.ListModels(ctx, "codex", codexPath)), ElementsAre("gpt-live*"));
}

TEST_F(CatalogTest, AgentClientProtocolSeam) {
  {
    // Unset: non-strict programs answer an empty list, the others their fixed lists.
    ModelCatalog& c = catalog();
    EXPECT_THAT(*c.ListModels(ctx, "hermes", ""), IsEmpty());
    EXPECT_EQ(c.ListModels(ctx, "copilot", "")->size(), 12u);
    EXPECT_THAT(ids(*c.ListModels(ctx, "grok", "")), ElementsAre("grok-4.5*", "grok-composer-2.5-fast"));
    // The list is a temporary that lives until the end of the full expression, so at(1) can be
    // handed straight to levels().
    EXPECT_THAT(levels(c.ListModels(ctx, "zcode", "")->at(1)), ElementsAre("low", "high", "max"));
  }
  // Answers zcode with an error and other keys with the same three models, two of them without a
  // provider. Differences between copilot and grok below therefore come from the catalogue's rules
  // for the key.
  acp = [](const Context&, const std::string& key, const std::string&) -> Result<ModelList> {
    if (key == "zcode") return Fail(NewError("ACP model discovery session/new model parsing failed: no list"));
    return ModelList{{"o4-mini", "o4", "", false, nullptr},
                     {"anthropic:claude-x", "x", "anthropic", false, nullptr},
                     {"grok-4.5", "Grok", "", true, nullptr}};
  };
  // A new catalogue is needed, because the one above copied acp while it was still empty.
  ModelCatalog& c = catalog();
  auto copilot = c.ListModels(ctx, "copilot", "");
  // An empty provider is filled in according to the key: o4-mini becomes openai under copilot and
  // xai under grok. The provider that came with anthropic:claude-x stays.
  EXPECT_EQ(find(*copilot, "o4-mini").Provider, "openai");
  EXPECT_EQ(find(*copilot, "anthropic:claude-x").Provider, "anthropic");
  auto grok = c.ListModels(ctx, "grok", "");
  EXPECT_EQ(find(*grok, "o4-mini").Provider, "xai");
  // The function above gave grok-4.5 no levels, so these three were added by the catalogue.
  EXPECT_THAT(levels(find(*grok, "grok-4.5")), ElementsAre("low", "medium", "high"));
  EXPECT_EQ(c.ListModels(ctx, "zcode", "")->size(), 3u);  // strict failure: fixed list
}

// Each probe kind against a fake program: good output, noise, a failing exit and a
// program that hangs (killed at its limit, here capped to keep the test short).
TEST_F(CatalogTest, ProbesAgainstFakePrograms) {
  // `want` has the form that ids() gives, so "*" marks the default and the order counts. The
  // hanging rows use exec, which puts sleep in the place of the shell; otherwise a sleep left over
  // from a killed shell could keep the output open.
  struct Case {
    std::string key, body;
    std::vector<std::string> want;
  } cases[] = {
      {"cursor", "echo 'Loading...'; echo 'gpt-5 - GPT-5 (default)'; echo 'auto - Auto'", {"gpt-5*", "auto"}},
      {"cursor", "echo 'sonnet - Sonnet'; exit 2", {"sonnet"}},  // a failed run that printed is still read
      {"cursor", "echo 'no models here'; exit 1", {"auto*"}},
      {"cursor", "echo 'fast - Fast'; exec sleep 30", {"fast"}},  // what it printed before the kill
      {"qoderclicn", "echo MODEL; echo auto; echo Qwen-X", {"auto*", "Qwen-X"}},
      {"qoderclicn", "echo MODEL", {"Auto*", "Qwen3.7-Max", "Qwen3.7-Plus", "Qwen3.6-Flash", "DeepSeek-V4-Pro",
                                    "DeepSeek-V4-Flash", "GLM-5.1", "Kimi-K2.6", "MiniMax-M2.7"}},
      {"qoderclicn", "echo auto; exit 1", {"Auto*", "Qwen3.7-Max", "Qwen3.7-Plus", "Qwen3.6-Flash", "DeepSeek-V4-Pro",
                                           "DeepSeek-V4-Flash", "GLM-5.1", "Kimi-K2.6", "MiniMax-M2.7"}},
      {"pi", "echo 'warning: cache'; echo 'provider model'; echo 'openai gpt-y'", {"openai/gpt-y"}},
      {"pi", "echo 'anthropic:claude-x' >&2; exit 1", {"anthropic/claude-x"}},
      {"pi", "exit 1", {}},
      {"pi", "exec sleep 30", {}},
      {"DeepSeek-TUI", R"(echo '[{"model":"ds-1"}]')", {"ds-1*"}},
      {"DeepSeek-TUI", "echo 'not json'", {"deepseek-v4-pro*", "deepseek-v4-flash"}},
      {"DeepSeek-TUI", "exec sleep 30", {"deepseek-v4-pro*", "deepseek-v4-flash"}},
      {"antigravity", "echo model-a; echo; echo model-b; echo model-a", {"model-a", "model-b"}},
      {"opencode", R"(if [ "$1" = models ] && [ "$2" = --verbose ]; then exit 1; fi; echo 'openai/gpt-5')",
       {"openai/gpt-5"}},
      {"opencode", "exec sleep 30", {}},
      {"codebuddy", "echo '  --model <model>  Currently supported: (glm-5.1, kimi-k2)'", {"glm-5.1*", "kimi-k2"}},
      {"codebuddy", "exit 1", {"glm-5.1*", "glm-5.0", "glm-5.0-turbo", "glm-5v-turbo", "glm-4.7", "minimax-m2.7",
                                "minimax-m2.5", "kimi-k2.6", "kimi-k2.5", "hy3-preview", "deepseek-v4-pro",
                                "deepseek-v4-flash", "deepseek-v3-2-volc"}},
      {"openclaw", R"(if [ "$3" = --json ]; then echo 'unknown flag' >&2; exit 2; fi; echo '[{"name":"main","model":"gpt-5"}]')",
       {"main"}},
      {"openclaw", "echo 'main  gpt-5'; echo 'helper openai:gpt-5'", {"main"}},
      {"openclaw", "exit 1", {}},
      {"deveco", "echo 'PROVIDER/MODEL'; echo 'huawei/pangu x'; echo '{\"a\": 1}'", {"huawei/pangu"}},
      {"deveco", "echo 'huawei/pangu'; exec sleep 30", {"huawei/pangu"}},
  };
  // Numbers the programs agent0, agent1 and so on, so that rows with the same key do not share a
  // script or a log.
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.key + ": " + tc.body);
    const std::string path = program("agent" + std::to_string(n++), tc.body);
    // Built anew for each row: cursor lists are cached by provider alone, so the second cursor row
    // would otherwise get the first row's answer. The 2s cap is what ends the `sleep 30` rows.
    ModelCatalog& c = catalog(2s);
    auto got = c.ListModels(ctx, tc.key, path);
    // Stops the whole test, as the next line dereferences the result. A wrong list only marks its
    // row, which the trace above names.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(ids(*got), tc.want);
  }
}

// A missing program is no error for these keys: those with a fixed list answer it and the others
// answer an empty list. ziverer differs and reports the failed lookup, as
// DiscoveryCacheFreshStaleEmptyAndErrors checks.
TEST_F(CatalogTest, ProgramsThatAreMissing) {
  ModelCatalog& c = catalog();
  const std::string missing = home.Join("bin/none");
  EXPECT_THAT(ids(*c.ListModels(ctx, "cursor", missing)), ElementsAre("auto*"));
  EXPECT_EQ(c.ListModels(ctx, "qoderclicn", missing)->size(), 9u);
  EXPECT_EQ(c.ListModels(ctx, "DeepSeek-TUI", missing)->size(), 2u);
  EXPECT_EQ(c.ListModels(ctx, "codebuddy", missing)->size(), 13u);
  for (const char* key : {"pi", "antigravity", "opencode", "deveco", "openclaw", "vazazodiv"}) {
    EXPECT_THAT(*c.ListModels(ctx, key, missing), IsEmpty()) << key;
  }
}

TEST_F(CatalogTest, CodebuddyLevelsAreSharedByTheListedModels) {
  ModelCatalog& c = catalog();
  const std::string cb = program("codebuddy",
                                 "echo '  --model <m>  Currently supported: (glm-5.1, gpt-x)'\n"
                                 "echo '  --effort <e>  Reasoning effort (low, high)'");
  auto models = c.ListModels(ctx, "codebuddy", cb);
  ASSERT_EQ(models->size(), 2u);
  // gpt-x is not among the fixed codebuddy models, yet it gets the levels of the help text like
  // the other one.
  EXPECT_THAT(levels((*models)[1]), ElementsAre("low", "high"));
  // Compares the pointers, not the contents: both models refer to one and the same record.
  EXPECT_EQ((*models)[0].Thinking, (*models)[1].Thinking);
  // The default is medium although the help text offers only low and high, so it is not picked
  // from the offered levels.
  EXPECT_EQ((*models)[0].Thinking->DefaultLevel, "medium");
  EXPECT_EQ(calls("codebuddy"), 1);  // one help text serves the models and the levels
}

// The answer has two parts. Not valid without an error means that the model does not offer the
// level; not valid with an error means that the question could not be answered, as with an unknown
// provider.
TEST_F(CatalogTest, ValidateThinkingLevel) {
  ModelCatalog& c = catalog();
  const std::string claude = program("claude", "echo '--effort <level> (low, medium, high, xhigh, max)'");
  // Only openai/gpt-5 is followed by a metadata block. The level high is therefore valid for it,
  // and for an empty model name, but not for x/y.
  const std::string oc = program("opencode",
                                 "echo 'openai/gpt-5'; echo '{\"reasoning\":true,\"variants\":{\"high\":{}}}'; echo 'x/y'");
  struct Case {
    std::string provider, path, model, value;
    bool valid, failed;
  } cases[] = {
      {"mmx", "", "m", "", true, false},  // an empty value never asks the catalogue
      {"mmx", "", "m", "high", false, true},
      {"claude", claude, "claude-sonnet-4-6", "max", true, false},
      {"claude", claude, "claude-haiku-4-5-20251001", "max", false, false},
      {"claude", claude, "", "high", true, false},  // the default model
      {"claude", claude, "x", "high", false, false},
      {"claude", claude, "claude-sonnet-4-6", "High", false, false},
      {"opencode", oc, "", "high", true, false},  // no default: any model's level
      {"opencode", oc, "", "low", false, false},
      {"opencode", oc, "x/y", "high", false, false},
      {"cursor", program("cursor-agent", "echo 'a - A'"), "", "high", false, false},
  };
  for (const Case& tc : cases) {
    auto [valid, err] = c.ValidateThinkingLevel(ctx, tc.provider, tc.path, tc.model, tc.value);
    EXPECT_EQ(valid, tc.valid) << tc.provider << " " << tc.model << " " << tc.value;
    // Checks only whether an error is present, not its text.
    EXPECT_EQ(static_cast<bool>(err), tc.failed) << tc.provider << " " << tc.model << " " << tc.value;
  }
}

TEST_F(CatalogTest, ExternalAgents) {
  ModelCatalog& c = catalog();
  for (const char* key : {"openclaw", "codex"}) {
    auto r = c.DiscoverExternalAgents(ctx, key, program(std::string("x") + key, "exit 0"));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->supported);
    EXPECT_EQ(calls(std::string("x") + key), 0) << key;  // nothing started
  }
  // The script writes the environment it was given here, which lets the test see what a child
  // receives. Each run overwrites the file, so it shows the last one.
  const std::string envFile = home.Join("env.txt");
  const std::string zv = program("ziverer",
                                 "env > '" + envFile + "'\n"
                                 "if [ \"$3\" = --json ]; then exit 2; fi\n"
                                 R"(echo '[{"id":"","name":"writer"},{"name":"writer"},{"id":"r1","name":"Reviewer"}]')");
  // The script refuses the form whose third argument is --json with status 2, and the discovery
  // then tries --output json. The log compared below proves both runs and their order.
  auto found = c.DiscoverExternalAgents(ctx, "ziverer", zv);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_TRUE(found->supported);
  // Three entries make two agents: the one with an empty ID goes by its name, writer, and the next
  // entry is then a repeat of it.
  ASSERT_EQ(found->agents.size(), 2u);
  EXPECT_EQ(found->agents[1].Name, "Reviewer");
  EXPECT_THAT(callLog("ziverer"), "agents list --json\nagents list --output json\n");
  std::ifstream env(envFile);
  std::string all((std::istreambuf_iterator<char>(env)), {});
  EXPECT_THAT(all, HasSubstr("OPENCLAW_HOME=" + home.Path() + "/.ziverer\n"));
  // The inherited entry must be replaced and not merely followed by a second one, so its value may
  // not appear anywhere in the dump.
  EXPECT_THAT(all, ::testing::Not(HasSubstr("/elsewhere")));

  auto none = c.DiscoverExternalAgents(ctx, "vazazodiv", program("vz", "echo garbage"));
  // Text that cannot be read is an error here even though the program exits with 0, unlike an
  // empty list. The message names the key and not the program file vz.
  EXPECT_EQ(none.error().Message(), "vazazodiv agents list --json: no parseable output");
  EXPECT_THAT(c.DiscoverExternalAgents(ctx, "ziverer", home.Join("bin/none")).error().Message(),
              HasSubstr("locate ziverer executable \"" + home.Join("bin/none") + "\": "));
}

}  // namespace
}  // namespace tavix::models
