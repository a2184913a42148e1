// The discussion's own commands, typed into the provider's input line: the table,
// and how a typed line matches, completes and names them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::discuss {

enum class localDiscussionCommandAction : std::uint8_t { createIssue = 1 };

struct localDiscussionCommand {
  std::string Name;
  std::string Trigger;
  std::string Description;
  localDiscussionCommandAction Action{};
};

const std::vector<localDiscussionCommand>& localDiscussionCommandRegistry();

// Commands whose name the line (ignoring case, nothing trimmed) begins, once the line
// is at least as long as the trigger.
std::vector<localDiscussionCommand> matchingLocalDiscussionCommands(std::string_view line);
// The matches whose trigger is the whole line: what the menu offers.
std::vector<localDiscussionCommand> localDiscussionCommandMenuCandidates(std::string_view line);
// The command the trimmed line names, ignoring case.
std::optional<localDiscussionCommand> localDiscussionCommandForLine(std::string_view line);
// The longest common lower-case name prefix of the matches, when at least as long as
// the line.
std::optional<std::string> completeLocalDiscussionCommand(std::string_view line);
// Control-U, then the name.
std::string localDiscussionCommandReplacementInput(std::string_view name);
// The rest of the target when the line is a byte prefix of it, else Control-U and the
// whole target.
std::string localDiscussionCommandCompletionInput(std::string_view line, std::string_view target);

// The menu's lines: one per candidate (the selected one in bright blue), then the
// hint. Names and descriptions are drawn without control characters. With a `width`
// (the terminal's columns) each line is cut to fit in it, so none wraps onto the row
// below; 0 cuts nothing.
std::vector<std::string> localDiscussionCommandMenuLines(const std::vector<localDiscussionCommand>& candidates,
                                                         std::size_t selected, int width = 0);

}  // namespace tavix::discuss
