/*
 * Matches what the user has typed against a fixed table of slash commands, and builds the input
 * bytes and menu lines that follow from a match. Prefix matching is the base: the menu narrows its
 * result to exact triggers, and completion reduces it to a common prefix. Running a command
 * instead compares the whole trimmed line with the full name. The functions keep no state between
 * calls, and the table is built once on first use.
 */
#include "discuss/commands.h"

#include <algorithm>

#include "base/strings.h"
#include "tui/writer.h"

namespace tavix::discuss {

const std::vector<localDiscussionCommand>& localDiscussionCommandRegistry() {
  static const std::vector<localDiscussionCommand> registry = {
      {"/tavixcreateissue", "/tavix", "Create an Issue from this discussion", localDiscussionCommandAction::createIssue},
  };
  return registry;
}

std::vector<localDiscussionCommand> matchingLocalDiscussionCommands(std::string_view line) {
  std::vector<localDiscussionCommand> out;
  if (line.empty()) return out;
  std::string lower = ToLower(line);
  for (const auto& c : localDiscussionCommandRegistry()) {
    // The length test keeps short input from matching: "/tav" has 4 bytes against the trigger's 6,
    // so it finds nothing, while "/tavix" and "/TavixCr" both match.
    if (lower.size() >= c.Trigger.size() && HasPrefix(ToLower(c.Name), lower)) out.push_back(c);
  }
  return out;
}

std::vector<localDiscussionCommand> localDiscussionCommandMenuCandidates(std::string_view line) {
  std::vector<localDiscussionCommand> out;
  for (auto& c : matchingLocalDiscussionCommands(line)) {
    // Only the bare trigger opens the menu: "/tavixc" still matches for completion but is no
    // candidate here. Moving is fine because the matches are copies of the table's entries.
    if (EqualFold(c.Trigger, line)) out.push_back(std::move(c));
  }
  return out;
}

std::optional<localDiscussionCommand> localDiscussionCommandForLine(std::string_view line) {
  std::string trimmed = TrimSpace(line);
  for (const auto& c : localDiscussionCommandRegistry()) {
    if (EqualFold(c.Name, trimmed)) return c;
  }
  return std::nullopt;
}

std::optional<std::string> completeLocalDiscussionCommand(std::string_view line) {
  auto matches = matchingLocalDiscussionCommands(line);
  if (matches.empty()) return std::nullopt;
  std::string target = ToLower(matches[0].Name);
  // Each further match shortens the target to the part it shares; with a single match the whole
  // name is the completion.
  for (std::size_t i = 1; i < matches.size(); ++i) {
    std::string other = ToLower(matches[i].Name);
    std::size_t n = 0;
    while (n < target.size() && n < other.size() && target[n] == other[n]) ++n;
    target.resize(n);
  }
  if (target.size() < line.size()) return std::nullopt;
  return target;
}

std::string localDiscussionCommandReplacementInput(std::string_view name) { return "\x15" + std::string(name); }

std::string localDiscussionCommandCompletionInput(std::string_view line, std::string_view target) {
  // For "/tavixc" only "reateissue" is sent. "/TAVIXC" is no byte prefix of the lower-case target,
  // so the line is cleared and retyped in full.
  if (HasPrefix(target, line)) return std::string(target.substr(line.size()));
  return "\x15" + std::string(target);
}

std::vector<std::string> localDiscussionCommandMenuLines(const std::vector<localDiscussionCommand>& candidates,
                                                         std::size_t selected, int width) {
  // The last column stays free: a character written there leaves some terminals
  // waiting to wrap.
  auto fit = [width](std::string text) {
    // A width of 80 leaves 79 columns for text; the lower bound of 1 keeps very narrow terminals
    // from giving a zero or negative size.
    return width > 0 ? tui::truncateDisplay(text, static_cast<std::size_t>(std::max(1, width - 1))) : text;
  };
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    std::string entry = tui::sanitizeTerminalText(candidates[i].Name) + " \u2014 " +
                        tui::sanitizeTerminalText(candidates[i].Description);
    // The colour codes go on after the cut, so truncation can neither count them as columns nor
    // drop the closing reset.
    lines.push_back(i == selected ? "\x1b[94m" + fit("> " + entry) + "\x1b[39m" : fit("  " + entry));
  }
  lines.push_back(fit("  \u2191/\u2193 select  Enter run  Tab complete  Esc close"));
  return lines;
}

}  // namespace tavix::discuss
