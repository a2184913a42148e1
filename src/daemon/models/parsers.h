// The parsers of what the agent programs print when asked for their models, their
// thinking levels or their hosted agents. Pure functions over the output text: no
// state, safe from any thread. The runners that start the programs are in catalog.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "daemon/models/model.h"

namespace tavix::models {

// --- thinking levels from help texts and listings ---

// The values listed in parentheses after Claude Code's --effort option; the full
// superset when the help names --effort without a usable list; empty without it.
std::vector<std::string> claudeEffortSupersetFromHelp(std::string_view help);
// The fixed Claude models that accept at least one value of `superset`, each with the
// allowed values in superset order and the default "medium".
ThinkingMap projectClaudeLevels(const std::vector<std::string>& superset);
// The levels of "codex debug models --bundled" by model slug; empty when the output
// does not decode.
ThinkingMap parseCodexDebugModels(std::string_view output);
// The values after CodeBuddy's --effort option; the static fallback when none.
std::vector<std::string> codebuddyEffortSupersetFromHelp(std::string_view help);

// --- model listings ---

Result<ModelList> parseZiverERModelsJSON(std::string_view output);
ModelList parseOpenCodeModels(std::string_view output);
ModelList parsePiModels(std::string_view output);
ModelList parseQoderclicnModels(std::string_view output);
// Nothing when the output decodes as neither shape.
std::optional<ModelList> parseDeepseekModelsJSON(std::string_view output);
ModelList parseCursorModels(std::string_view output);
ModelList parseCodebuddyModels(std::string_view help);
std::string codebuddyModelLabel(std::string_view id);
std::string codebuddyModelProvider(std::string_view id);

// --- the desktop agents' agent lists ---

std::optional<std::vector<ExternalAgent>> parseExternalAgentsJSON(std::string_view output);
std::optional<ModelList> parseOpenclawAgentsJSON(std::string_view output, std::string_view providerKey);
ModelList parseOpenclawAgents(std::string_view output, std::string_view providerKey);
// The trimmed key, or "openclaw" when it is blank.
std::string openclawProviderName(std::string_view providerKey);

// The lines of `output` as a line reader of at most 1 MiB per line gives them: a
// longer line ends the reading, keeping the lines before it.
std::vector<std::string> boundedLines(std::string_view output);

}  // namespace tavix::models
