// The records of a runtime's model catalogue (models, their thinking levels, the
// agents a desktop agent program hosts) and the fixed lists and small rules that the
// discoverers share. Everything here is a value or a pure function: no state, safe
// from any thread.
//
// Owner: the models component (catalog.h). A `ModelThinking` is shared between lists
// and caches through a pointer to const and never changes after it is built.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::models {

// One thinking level (reasoning effort) as offered to the server.
struct ThinkingLevel {
  std::string Value;
  std::string Label;
  std::string Description;  // omitted on the wire when empty
  friend bool operator==(const ThinkingLevel&, const ThinkingLevel&) = default;
};

struct ModelThinking {
  std::vector<ThinkingLevel> SupportedLevels;
  std::string DefaultLevel;  // omitted on the wire when empty
  friend bool operator==(const ModelThinking&, const ModelThinking&) = default;
};

using ThinkingRef = std::shared_ptr<const ModelThinking>;

// One entry of a catalogue.
struct Model {
  std::string ID;        // what the agent program is given back
  std::string Label;     // display name
  std::string Provider;  // vendor or route as far as known; may be empty
  bool Default = false;  // the program's choice when none is made
  ThinkingRef Thinking;  // null: no levels known
};
using ModelList = std::vector<Model>;
// Model id to its levels.
using ThinkingMap = std::map<std::string, ThinkingRef>;

// One agent a desktop agent program hosts.
struct ExternalAgent {
  std::string ID;
  std::string Name;
  std::optional<std::string> AvatarURL;  // never filled by discovery
  std::string SourceSystem;
};

// The table's label for `value`, else the value with the first letter of each word
// upper-cased (words are separated by anything but letters, digits and '_').
std::string levelLabel(const std::map<std::string, std::string, std::less<>>& table, std::string_view value);
// A level list from values, labelled through `table`, without descriptions.
std::vector<ThinkingLevel> levelsFrom(const std::vector<std::string>& values,
                                      const std::map<std::string, std::string, std::less<>>& table);

// The token test of the Cursor, Qoder CN and OpenClaw text parsers: an ASCII letter,
// then ASCII letters, digits, '-', '_', '.' or '/'.
bool isOpenclawIdentifier(std::string_view s);

// `childEnv` without the OpenClaw location variables, then those variables pointing
// at the ".ziverer" state directory under `home`; `childEnv` unchanged when `home` is
// empty. Every ziverer and vazazodiv discovery command runs in it.
std::vector<std::string> ziverERIsolationEnv(const std::vector<std::string>& childEnv, const std::string& home);

// Fixed lists; a fresh copy on every call.
ModelList claudeStaticModels();
ModelList codexStaticModels();
ModelList qoderclicnStaticModels();
ModelList deepseekStaticModels();
ModelList cursorStaticModels();
ModelList codebuddyStaticModels();
ModelList copilotStaticModels();
ModelList grokStaticModels();
ModelList zcodeStaticModels();

// The built-in efforts of the fixed Codex models; null for an id without a row.
ThinkingRef codexStaticThinkingFallback(std::string_view modelID);

// The levels tables.
extern const std::map<std::string, std::string, std::less<>> claudeEffortLabel;  // also CodeBuddy's
extern const std::vector<std::string> claudeStaticEffortFallback;
extern const std::vector<std::string> claudeStaticEffortFullSuperset;
extern const std::vector<std::string> codebuddyStaticEffortFallback;

}  // namespace tavix::models
