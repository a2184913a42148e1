/*
 * Supplies fixed model lists, thinking-level records, label and token rules, and the isolation
 * environment as plain values, without starting a program. Each list function builds a new vector
 * per call, so a caller may edit its rows, while the level records behind them are shared through
 * pointers to const. Lists either carry such a record already or leave the pointer null, which
 * means no levels are known at this point. The shared records live in function-local statics,
 * built on first use and safe under concurrent first calls.
 */
#include "daemon/models/model.h"

#include <cctype>

#include "agent/capability.h"

namespace tavix::models {
namespace {

// Bytes from 0x80 up count as word bytes, so a UTF-8 letter inside a word does not make the ASCII
// letter after it look like a word start.
bool isWordByte(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

ModelList rows(std::initializer_list<Model> models) { return ModelList(models); }

// Labels come from the Codex table for every caller, including the Grok and ZCode lists. An
// omitted default leaves DefaultLevel empty.
ThinkingRef sharedLevels(const std::vector<std::string>& values, std::string defaultLevel = {}) {
  return std::make_shared<const ModelThinking>(ModelThinking{levelsFrom(values, agent::codexEffortLabel),
                                                             std::move(defaultLevel)});
}

}  // namespace

// These tables are constructed at program start, so static initialisers in other source files must
// not read them: the order between files is not defined.
const std::map<std::string, std::string, std::less<>> claudeEffortLabel = {
    {"low", "Low"}, {"medium", "Medium"}, {"high", "High"}, {"xhigh", "Extra high"}, {"max", "Max"}};
const std::vector<std::string> claudeStaticEffortFallback = {"low", "medium", "high"};
const std::vector<std::string> claudeStaticEffortFullSuperset = {"low", "medium", "high", "xhigh", "max"};
const std::vector<std::string> codebuddyStaticEffortFallback = {"low", "medium", "high", "xhigh"};

// A table hit wins unchanged, so "xhigh" gives "Extra high" with the Claude table. A miss is
// capitalised byte by byte: "extra-fast" becomes "Extra-Fast", but "extra_fast" becomes
// "Extra_fast" because '_' continues a word.
std::string levelLabel(const std::map<std::string, std::string, std::less<>>& table, std::string_view value) {
  if (auto it = table.find(value); it != table.end()) return it->second;
  std::string out(value);
  bool start = true;
  for (char& c : out) {
    // The character functions are undefined for negative values, which a plain char may hold,
    // hence the unsigned copy.
    const auto b = static_cast<unsigned char>(c);
    if (start && b < 0x80 && std::islower(b)) c = static_cast<char>(std::toupper(b));
    // Digits are word bytes too, so in "3x-fast" the x stays lower case and the result is
    // "3x-Fast".
    start = !isWordByte(b);
  }
  return out;
}

// Keeps the order and any duplicates of the input; the value itself is stored verbatim and only
// the label is derived.
std::vector<ThinkingLevel> levelsFrom(const std::vector<std::string>& values,
                                      const std::map<std::string, std::string, std::less<>>& table) {
  std::vector<ThinkingLevel> out;
  for (const std::string& v : values) out.push_back({v, levelLabel(table, v), ""});
  return out;
}

// One unsuitable byte rejects the whole token: "gpt-5.4" passes, while "5.4" fails on its first
// character and "model:" on its last. The explicit 0x80 tests keep the answer ASCII-only even if
// the C locale classes higher bytes as letters.
bool isOpenclawIdentifier(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0])) || static_cast<unsigned char>(s[0]) >= 0x80) {
    return false;
  }
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return false;
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.' && c != '/') return false;
  }
  return true;
}

// Inherited values are removed before the new ones are appended, because with duplicate names many
// programs would read the first entry and miss the isolated one.
std::vector<std::string> ziverERIsolationEnv(const std::vector<std::string>& childEnv, const std::string& home) {
  if (home.empty()) return childEnv;
  static const char* const kNames[] = {"OPENCLAW_HOME", "OPENCLAW_STATE_DIR", "OPENCLAW_CONFIG_FILE_NAME",
                                       "OPENCLAW_CONFIG_PATH"};
  std::vector<std::string> out;
  for (const std::string& entry : childEnv) {
    // An entry without '=' yields its whole text as the name, since find returns npos, so a bare
    // OPENCLAW_HOME is dropped as well. Names must match in full; longer ones sharing the prefix
    // are kept.
    const std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const char* n : kNames) drop = drop || name == n;
    if (!drop) out.push_back(entry);
  }
  // Trailing slashes go, but a lone "/" survives the size check: "/home/u//" ends as
  // "/home/u/.ziverer" and "/" as "/.ziverer".
  std::string dir = home;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  dir += dir == "/" ? ".ziverer" : "/.ziverer";
  out.push_back("OPENCLAW_HOME=" + dir);
  out.push_back("OPENCLAW_STATE_DIR=" + dir);
  out.push_back("OPENCLAW_CONFIG_FILE_NAME=ziverer.json");
  // Must stay the directory plus the file name set just above, so that all four variables describe
  // the same place.
  out.push_back("OPENCLAW_CONFIG_PATH=" + dir + "/ziverer.json");
  return out;
}

// The default is the second row, so code must look at the flag and not take the first entry.
// Levels are null here and are left to the catalogue's annotation step.
ModelList claudeStaticModels() {
  return rows({{"claude-sonnet-5", "Claude Sonnet 5", "anthropic", false, nullptr},
               {"claude-sonnet-4-6", "Claude Sonnet 4.6", "anthropic", true, nullptr},
               {"claude-fable-5", "Claude Fable 5", "anthropic", false, nullptr},
               {"claude-opus-4-8", "Claude Opus 4.8", "anthropic", false, nullptr},
               {"claude-opus-4-7", "Claude Opus 4.7", "anthropic", false, nullptr},
               {"claude-haiku-4-5-20251001", "Claude Haiku 4.5", "anthropic", false, nullptr},
               {"claude-opus-4-6", "Claude Opus 4.6", "anthropic", false, nullptr},
               {"claude-sonnet-4-5", "Claude Sonnet 4.5", "anthropic", false, nullptr}});
}

// Not every row has built-in efforts: gpt-5.5-mini, gpt-5.3-codex, gpt-5, o3 and o3-mini have no
// entry in codexStaticThinkingFallback.
ModelList codexStaticModels() {
  return rows({{"gpt-5.5", "GPT-5.5", "openai", true, nullptr},
               {"gpt-5.5-mini", "GPT-5.5 mini", "openai", false, nullptr},
               {"gpt-5.4", "GPT-5.4", "openai", false, nullptr},
               {"gpt-5.4-mini", "GPT-5.4 mini", "openai", false, nullptr},
               {"gpt-5.3-codex-spark", "GPT-5.3 Codex Spark", "openai", false, nullptr},
               {"gpt-5.3-codex", "GPT-5.3 Codex", "openai", false, nullptr},
               {"gpt-5", "GPT-5", "openai", false, nullptr},
               {"o3", "o3", "openai", false, nullptr},
               {"o3-mini", "o3-mini", "openai", false, nullptr}});
}

// The vendor is left empty in all rows. Ids are mixed case and differ from some labels
// ("Qwen3.7-Max" against "Qwen3.7 Max"), so pass the id back exactly.
ModelList qoderclicnStaticModels() {
  return rows({{"Auto", "Auto", "", true, nullptr},
               {"Qwen3.7-Max", "Qwen3.7 Max", "", false, nullptr},
               {"Qwen3.7-Plus", "Qwen3.7 Plus", "", false, nullptr},
               {"Qwen3.6-Flash", "Qwen3.6 Flash", "", false, nullptr},
               {"DeepSeek-V4-Pro", "DeepSeek V4 Pro", "", false, nullptr},
               {"DeepSeek-V4-Flash", "DeepSeek V4 Flash", "", false, nullptr},
               {"GLM-5.1", "GLM-5.1", "", false, nullptr},
               {"Kimi-K2.6", "Kimi K2.6", "", false, nullptr},
               {"MiniMax-M2.7", "MiniMax M2.7", "", false, nullptr}});
}

// The same two ids appear in the CodeBuddy list under another Provider, so an id identifies a
// model only within its own list.
ModelList deepseekStaticModels() {
  return rows({{"deepseek-v4-pro", "DeepSeek V4 Pro", "DeepSeek-TUI", true, nullptr},
               {"deepseek-v4-flash", "DeepSeek V4 Flash", "DeepSeek-TUI", false, nullptr}});
}

ModelList cursorStaticModels() { return rows({{"auto", "Auto", "cursor", true, nullptr}}); }

ModelList codebuddyStaticModels() {
  return rows({{"glm-5.1", "GLM-5.1", "zhipu", true, nullptr},
               {"glm-5.0", "GLM-5.0", "zhipu", false, nullptr},
               {"glm-5.0-turbo", "GLM-5.0 Turbo", "zhipu", false, nullptr},
               {"glm-5v-turbo", "GLM-5V Turbo", "zhipu", false, nullptr},
               {"glm-4.7", "GLM-4.7", "zhipu", false, nullptr},
               {"minimax-m2.7", "MiniMax M2.7", "minimax", false, nullptr},
               {"minimax-m2.5", "MiniMax M2.5", "minimax", false, nullptr},
               {"kimi-k2.6", "Kimi K2.6", "moonshot", false, nullptr},
               {"kimi-k2.5", "Kimi K2.5", "moonshot", false, nullptr},
               {"hy3-preview", "Hunyuan 3 (preview)", "tencent", false, nullptr},
               {"deepseek-v4-pro", "DeepSeek V4 Pro", "deepseek", false, nullptr},
               {"deepseek-v4-flash", "DeepSeek V4 Flash", "deepseek", false, nullptr},
               {"deepseek-v3-2-volc", "DeepSeek V3.2 (Volcengine)", "deepseek", false, nullptr}});
}

// No row is marked default, so a search for the default finds nothing here. Claude ids use dots,
// as in "claude-opus-4.7", and do not match the dashed ids of the Claude list.
ModelList copilotStaticModels() {
  return rows({{"gpt-5.5", "GPT-5.5", "openai", false, nullptr},
               {"gpt-5.4", "GPT-5.4", "openai", false, nullptr},
               {"gpt-5.4-mini", "GPT-5.4 mini", "openai", false, nullptr},
               {"gpt-5.3-codex", "GPT-5.3-Codex", "openai", false, nullptr},
               {"gpt-5.2-codex", "GPT-5.2-Codex", "openai", false, nullptr},
               {"gpt-5.2", "GPT-5.2", "openai", false, nullptr},
               {"gpt-5-mini", "GPT-5 mini", "openai", false, nullptr},
               {"gpt-4.1", "GPT-4.1", "openai", false, nullptr},
               {"claude-opus-4.7", "Claude Opus 4.7", "anthropic", false, nullptr},
               {"claude-sonnet-4.6", "Claude Sonnet 4.6", "anthropic", false, nullptr},
               {"claude-sonnet-4.5", "Claude Sonnet 4.5", "anthropic", false, nullptr},
               {"claude-haiku-4.5", "Claude Haiku 4.5", "anthropic", false, nullptr}});
}

// The second row has a null pointer, so readers must check Thinking before using it.
ModelList grokStaticModels() {
  static const ThinkingRef grokLevels = sharedLevels({"low", "medium", "high"});
  return rows({{"grok-4.5", "Grok 4.5", "xai", true, grokLevels},
               {"grok-composer-2.5-fast", "Grok Composer 2.5 Fast", "xai", false, nullptr}});
}

// All three rows point at one record, which has no "medium" level.
ModelList zcodeStaticModels() {
  static const ThinkingRef zcodeLevels = sharedLevels({"low", "high", "max"});
  return rows({{"GLM-5.3", "GLM-5.3", "bigmodel", true, zcodeLevels},
               {"GLM-5.3-Flash", "GLM-5.3-Flash", "bigmodel", false, zcodeLevels},
               {"GLM-5-Turbo", "GLM-5-Turbo", "bigmodel", false, zcodeLevels}});
}

// The match is exact, with no prefix rule: "gpt-5.4-mini" has its own row, while "gpt-5.5-mini"
// gives null and does not inherit from "gpt-5.5". The gpt-5.6 rows have no counterpart in the
// fixed Codex list; they serve ids obtained elsewhere.
ThinkingRef codexStaticThinkingFallback(std::string_view modelID) {
  static const std::vector<std::string> four = {"low", "medium", "high", "xhigh"};
  // Declared after the four-level list because its initialiser reads it. Any default given here
  // must be one of the levels in the same row.
  static const std::map<std::string, ThinkingRef, std::less<>> table = {
      {"gpt-5.6-sol", sharedLevels({"low", "medium", "high", "xhigh", "max", "ultra"}, "low")},
      {"gpt-5.6-terra", sharedLevels({"low", "medium", "high", "xhigh", "max", "ultra"}, "medium")},
      {"gpt-5.6-luna", sharedLevels({"low", "medium", "high", "xhigh", "max"}, "medium")},
      {"gpt-5.5", sharedLevels(four, "medium")},
      {"gpt-5.4", sharedLevels(four, "medium")},
      {"gpt-5.4-mini", sharedLevels(four, "medium")},
      {"gpt-5.3-codex-spark", sharedLevels(four, "high")},
  };
  auto it = table.find(modelID);
  return it == table.end() ? nullptr : it->second;
}

}  // namespace tavix::models
