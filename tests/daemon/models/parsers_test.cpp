/*
 * Feeds fixed text to the parsers that turn a program's output into models, thinking levels and
 * agents. The helpers brief() and values() flatten a result into strings, so one comparison covers
 * content and order. Claude levels are tested in two steps: the help text gives a superset of
 * levels, and projectClaudeLevels() cuts it down per model. The other tests cover line listings,
 * JSON listings and agent lists, with repeated entries, broken blocks and text that does not
 * parse.
 */
#include "daemon/models/parsers.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace tavix::models {
namespace {

// "id|label|provider|default" per model, so a whole list compares in one line.
std::vector<std::string> brief(const ModelList& models) {
  std::vector<std::string> out;
  for (const Model& m : models) out.push_back(m.ID + "|" + m.Label + "|" + m.Provider + "|" + (m.Default ? "d" : ""));
  return out;
}

// A null reference gives an empty vector, so a test that must prove that there is no record
// compares with nullptr instead.
std::vector<std::string> values(const ThinkingRef& t) {
  std::vector<std::string> out;
  if (!t) return out;
  for (const ThinkingLevel& l : t->SupportedLevels) out.push_back(l.Value + ":" + l.Label);
  return out;
}

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ModelRecordsTest, LabelRuleIdentifierTestAndIsolationEnvironment) {
  // A value found in the table takes the table's text. Otherwise the first letter of each word is
  // raised, where a space or a hyphen starts a word and an underscore does not: "very-deep_think
  // it" becomes "Very-Deep_think It".
  EXPECT_EQ(levelLabel(claudeEffortLabel, "xhigh"), "Extra high");
  EXPECT_EQ(levelLabel(claudeEffortLabel, "ultra"), "Ultra");
  EXPECT_EQ(levelLabel({}, "very-deep_think it"), "Very-Deep_think It");

  // The rejected texts show one rule each: a colon, a leading digit, a leading hyphen, a space, no
  // text at all, and bytes outside ASCII.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"gpt-5.1", true}, {"openai/gpt-4o", true}, {"Auto", true}, {"Models:", false},
               {"5-mini", false}, {"-x", false},           {"a b", false},  {"", false},
               {"caf\xc3\xa9", false}};
  for (const Case& c : cases) EXPECT_EQ(isOpenclawIdentifier(c.text), c.ok) << c.text;

  // Entries for the names being set are taken out and the new ones appended at the end. Names are
  // compared whole, so OPENCLAW_HOMEX stays although it begins like one of them.
  std::vector<std::string> env = ziverERIsolationEnv(
      {"PATH=/bin", "OPENCLAW_HOME=/elsewhere", "OPENCLAW_CONFIG_PATH=/x.json", "OPENCLAW_HOMEX=kept"}, "/home/u");
  EXPECT_THAT(env, ElementsAre("PATH=/bin", "OPENCLAW_HOMEX=kept", "OPENCLAW_HOME=/home/u/.ziverer",
                               "OPENCLAW_STATE_DIR=/home/u/.ziverer", "OPENCLAW_CONFIG_FILE_NAME=ziverer.json",
                               "OPENCLAW_CONFIG_PATH=/home/u/.ziverer/ziverer.json"));
  // Without a home there is no folder to point to, and the environment comes back unchanged.
  EXPECT_THAT(ziverERIsolationEnv({"OPENCLAW_HOME=/elsewhere"}, ""), ElementsAre("OPENCLAW_HOME=/elsewhere"));
}

TEST(ThinkingLevelsTest, ClaudeSupersetProjectedPerModel) {
  // One help text gives three different answers: claude-sonnet-4-6 drops xhigh, the haiku model
  // drops xhigh and max, and claude-sonnet-5 takes whatever is offered, even the unlisted ultra.
  struct Case {
    const char* help;
    std::vector<std::string> sonnet46, haiku, sonnet5;
  } cases[] = {
      {"  --effort <level>  Effort level for the session (low, medium, high, xhigh, max)\n",
       {"low", "medium", "high", "max"}, {"low", "medium", "high"}, {"low", "medium", "high", "xhigh", "max"}},
      {"  --effort <level>  how hard to think\n",  // named without a list: the full superset
       {"low", "medium", "high", "max"}, {"low", "medium", "high"}, {"low", "medium", "high", "xhigh", "max"}},
      {"  --model <model>\n", {}, {}, {}},  // no --effort at all: no levels
      {"--effort (low, ultra)", {"low"}, {"low"}, {"low", "ultra"}},
  };
  for (const Case& c : cases) {
    ThinkingMap m = projectClaudeLevels(claudeEffortSupersetFromHelp(c.help));
    // A model that is absent from the map gives an empty vector, which is what the row without
    // --effort expects. The default is checked on the way and is medium even where the help offers
    // only low and ultra.
    auto levelsOf = [&](const char* id) {
      std::vector<std::string> out;
      if (auto it = m.find(id); it != m.end()) {
        EXPECT_EQ(it->second->DefaultLevel, "medium");
        for (const ThinkingLevel& l : it->second->SupportedLevels) out.push_back(l.Value);
      }
      return out;
    };
    EXPECT_EQ(levelsOf("claude-sonnet-4-6"), c.sonnet46) << c.help;
    EXPECT_EQ(levelsOf("claude-haiku-4-5-20251001"), c.haiku) << c.help;
    EXPECT_EQ(levelsOf("claude-sonnet-5"), c.sonnet5) << c.help;
  }
  EXPECT_THAT(values(projectClaudeLevels({"low", "ultra"})["claude-sonnet-5"]), ElementsAre("low:Low", "ultra:Ultra"));
}

TEST(ThinkingLevelsTest, CodexDebugListingAndCodebuddyHelp) {
  // One of the three entries survives: gpt-empty has no levels and the last entry has an empty
  // slug. Inside gpt-a the empty effort is skipped.
  ThinkingMap codex = parseCodexDebugModels(R"({"models":[
      {"slug":"gpt-a","default_reasoning_level":"turbo","supported_reasoning_levels":[
        {"effort":"low","description":"fast"},{"effort":""},{"effort":"xhigh","description":"deep"}]},
      {"slug":"gpt-empty","supported_reasoning_levels":[]},
      {"slug":"","supported_reasoning_levels":[{"effort":"low"}]}]})");
  ASSERT_EQ(codex.size(), 1u);
  EXPECT_THAT(values(codex["gpt-a"]), ElementsAre("low:Low", "xhigh:Extra high"));
  EXPECT_EQ(codex["gpt-a"]->DefaultLevel, "turbo");  // taken unchanged
  EXPECT_EQ(codex["gpt-a"]->SupportedLevels[0].Description, "fast");
  EXPECT_THAT(parseCodexDebugModels("not json"), IsEmpty());

  EXPECT_THAT(codebuddyEffortSupersetFromHelp("--effort <e> Reasoning (low, high, turbo)"),
              ElementsAre("low", "high", "turbo"));
  // No help text, or a list holding nothing but blanks and a comma, counts as no answer, and the
  // fixed levels are used.
  EXPECT_EQ(codebuddyEffortSupersetFromHelp(""), codebuddyStaticEffortFallback);
  EXPECT_EQ(codebuddyEffortSupersetFromHelp("--effort <e> ( , )"), codebuddyStaticEffortFallback);
}

TEST(ModelParsersTest, OpenCodeHeadersMetadataAndBrokenBlocks) {
  // A model line may be followed by a JSON block on one or several lines, which belongs to that
  // model. The header is skipped although it contains a slash, and the second openai/gpt-5 adds
  // nothing.
  ModelList m = parseOpenCodeModels(
      "MODEL/ID PROVIDER\n"
      "openai/gpt-5\n"
      "\n"
      "{\n  \"reasoning\": true,\n  \"variants\": {\"high\": {}, \"low\": {}, \"fast\": {}, \"off\": {\"disabled\": true}}\n}\n"
      "anthropic/claude\n"
      "{ \"reasoning\": false, \"variants\": {\"custom-mode\": {}}\n"
      "google/gemini-x\n"
      "{\"reasoning\": false, \"variants\": {\"deep-dive\": {\"reasoningEffort\": \"high\"}}}\n"
      "openai/gpt-5\n");
  EXPECT_THAT(brief(m), ElementsAre("openai/gpt-5|openai/gpt-5|openai|", "anthropic/claude|anthropic/claude|anthropic|",
                                    "google/gemini-x|google/gemini-x|google|"));
  // The variant marked disabled is left out, and low comes before high although the block names
  // high first.
  EXPECT_THAT(values(m[0].Thinking), ElementsAre("low:Low", "high:High", "fast:Fast"));
  EXPECT_EQ(m[0].Thinking->DefaultLevel, "");
  EXPECT_EQ(m[1].Thinking, nullptr);  // its block never became JSON before the next model
  // The variant counts although reasoning is false, and its key, deep-dive, becomes the level
  // rather than the reasoningEffort value inside it.
  EXPECT_THAT(values(m[2].Thinking), ElementsAre("deep-dive:Deep Dive"));
}

TEST(ModelParsersTest, LineListings) {
  // Two words and a colon pair both become provider/model. The header, the warning, the single
  // word, the path-like line, the repeat and the error line are dropped.
  EXPECT_THAT(brief(parsePiModels("provider model\nanthropic claude-x\nopenai:gpt-y\nwarning: slow\nlonely\n"
                                  "/bad\nanthropic claude-x\nError: No models match pattern\n")),
              ElementsAre("anthropic/claude-x|anthropic/claude-x|anthropic|", "openai/gpt-y|openai/gpt-y|openai|"));
  // Only the first word of a line is the ID, so "extra" is ignored, and the indented auto is
  // trimmed. It becomes the default; bad:id is dropped for its colon.
  EXPECT_THAT(brief(parseQoderclicnModels("MODEL\n  auto  \nQwen-Max extra\nbad:id\nQwen-Max\n")),
              ElementsAre("auto|Auto||d", "Qwen-Max|Qwen Max||"));
  // The mark "(default)" sets the flag and is cut from the label, while "(thinking)" stays as
  // label text. A line without an ID, an ID with a space and a repeated ID are dropped, so the
  // first label of gpt-5 stands.
  EXPECT_THAT(brief(parseCursorModels("Available models\n\ngpt-5 - GPT-5 (default)\nauto - Auto\n- x - y\n"
                                      "bad id - Nope\ngpt-5 - again\nsonnet - (thinking)\n")),
              ElementsAre("gpt-5|GPT-5|cursor|d", "auto|Auto|cursor|", "sonnet|(thinking)|cursor|"));
  // A line longer than the reader's limit ends the reading; what came before stays.
  EXPECT_THAT(brief(parseCursorModels("a - A\n" + std::string(2 << 20, 'x') + "\nb - B\n")),
              ElementsAre("a|A|cursor|"));
}

TEST(ModelParsersTest, JsonListings) {
  // `parses` separates an answer that cannot be used from a list. If no entry is marked as the
  // default the first one becomes it, as with m1; in the second row b is marked, so a is not. That
  // row also shows an empty outer list giving way to the one under data.
  struct Deepseek {
    const char* out;
    std::vector<std::string> want;
    bool parses;
  } deepseek[] = {
      {R"([{"model":" m1 "}])", {"m1|m1|DeepSeek-TUI|d"}, true},
      {R"({"ok":true,"models":[],"data":{"models":[{"id":"a","label":"A","provider":"p"},{"name":"b","default":true}]}})",
       {"a|A|p|", "b|b|DeepSeek-TUI|d"}, true},
      {R"({"ok":true})", {}, false},
      {"garbage", {}, false},
  };
  for (const Deepseek& c : deepseek) {
    auto got = parseDeepseekModelsJSON(c.out);
    EXPECT_EQ(got.has_value(), c.parses) << c.out;
    if (got) {
      EXPECT_EQ(brief(*got), c.want) << c.out;
    }
  }

  // Four entries leave one model. The first a is unavailable and does not block the later a, b is
  // marked missing, and the last a is a repeat. Tags are trimmed and compared without regard to
  // case, and the wrong count of 3 does not matter.
  auto ziverer = parseZiverERModelsJSON(R"({"count":3,"models":[
      {"key":"a","available":false},{"key":" a ","name":" Alpha ","available":true,"tags":[" DEFAULT "]},
      {"key":"b","available":true,"missing":true},{"key":"a","available":true}]})");
  ASSERT_TRUE(ziverer);
  EXPECT_THAT(brief(*ziverer), ElementsAre("a|Alpha|ziverer|d"));
  // An empty array is a valid answer with no models, while a missing array is an error.
  EXPECT_THAT(*parseZiverERModelsJSON(R"({"models":[]})"), IsEmpty());
  EXPECT_EQ(parseZiverERModelsJSON("{}").error().Message(), "parse tavixai models list --json: missing models array");
  EXPECT_THAT(parseZiverERModelsJSON("nope").error().Message(), ::testing::StartsWith("parse tavixai models list --json: "));

  // The provider is derived from the ID, and an ID that matches no known family, such as "other",
  // is kept with an empty provider. The first model is the default.
  ModelList cb = parseCodebuddyModels("  --model <model>  Model to use. Currently supported: (glm-5.1, gpt-x-ioa, hy3, deepseek-v9, other)\n");
  EXPECT_THAT(brief(cb), ElementsAre("glm-5.1|GLM 5.1|zhipu|d", "gpt-x-ioa|GPT X IOA|openai|", "hy3|Hy3|hunyuan|",
                                     "deepseek-v9|Deepseek V9|deepseek|", "other|Other||"));
  // The list must stand in the help line of --model itself; on a line of its own it is not read.
  EXPECT_THAT(parseCodebuddyModels("  --model <model>  Model to use.\nCurrently supported: (glm-5.1)\n"), IsEmpty());
}

TEST(AgentListParsersTest, ShapesAndEntries) {
  struct Case {
    const char* out;
    bool parses;
    std::size_t n;
  } cases[] = {{R"({"agents":null})", false, 0}, {R"({"agents":[]})", true, 0}, {"[]", true, 0},
               {"null", true, 0},                {"", false, 0},                 {"{}", false, 0},
               {R"([{"id":"","name":"writer"},{"name":"writer"},{"id":"x"}])", true, 2}};
  // The count is compared only where the text parses. A bare null is read as an empty list, but
  // null in the place of the agents array is not.
  for (const Case& c : cases) {
    auto agents = parseExternalAgentsJSON(c.out);
    EXPECT_EQ(agents.has_value(), c.parses) << c.out;
    if (agents) {
      EXPECT_EQ(agents->size(), c.n) << c.out;
    }
  }
  // The empty ID is replaced by the name before repeats are looked for, so the two entries become
  // one agent.
  auto agents = parseExternalAgentsJSON(R"([{"id":"","name":"writer"},{"name":"writer"}])");
  ASSERT_EQ(agents->size(), 1u);
  EXPECT_EQ((*agents)[0].ID, "writer");
  EXPECT_EQ((*agents)[0].Name, "writer");
  EXPECT_EQ((*agents)[0].SourceSystem, "ziverer");

  // The provider passed here is blank, and the models come out with openclaw instead. The model
  // name goes into the label in brackets, and an agent without one is labelled by its name alone.
  auto claws = parseOpenclawAgentsJSON(R"({"agents":[{"id":"main","name":"Main","model":"gpt-5"},{"name":"bare"}]})", " ");
  ASSERT_TRUE(claws);
  EXPECT_THAT(brief(*claws), ElementsAre("main|Main (gpt-5)|openclaw|", "bare|bare|openclaw|"));
  // Heading, rule and the leading star are ignored. The line with openai:gpt-5 is dropped, since a
  // colon is not allowed in an identifier, and later lines for main do not change the first.
  EXPECT_THAT(brief(parseOpenclawAgents("Agents:\n----\n* main gpt-5\nmain gpt-5\nbad openai:gpt-5\nmain other\n", "openclaw")),
              ElementsAre("main|main (gpt-5)|openclaw|"));
}

}  // namespace
}  // namespace tavix::models
