// The language, run-mode and retry blocks that several prompts share.
#include "base/strings.h"
#include "daemon/prompts/prompt.h"
#include "daemon/prompts/prompt_context.h"

namespace tavix::daemon {

// The run mode and retry blocks may each add nothing; the language rule and the issue id line are
// written in every case.
std::string issuePromptOpening(std::string_view runMode, const Task& task) {
  std::string b = "You are running as a local coding agent for a Tavix workspace.\n\n";
  writeLanguageInstruction(b);
  writeRunModeInstruction(b, runMode);
  writeRetryInstruction(b, task);
  b += "Your assigned issue ID is: " + task.IssueID + "\n\n";
  return b;
}

void writeLanguageInstruction(std::string& b) {
  b += "Use the same language as the user's request for all visible natural-language output, unless the user "
       "explicitly asks for another language.\n";
  b += "This includes plans, progress notes, revision explanations, execution updates, and final replies.\n";
  b += "Do not switch languages mid-run for user-facing text. Keep commands, file paths, code, and error literals "
       "unchanged when needed.\n\n";
}

// The match is exact and case-sensitive; another value, the empty one included, leaves b
// unchanged.
void writeRunModeInstruction(std::string& b, std::string_view runMode) {
  if (runMode != "plan") return;
  b += "Run mode: PLAN ONLY.\n";
  b += "Do not modify files, run destructive commands, or perform implementation in this run. Produce a clear, "
       "actionable plan for the user's request, call out risks or unknowns, and wait for a later user confirmation "
       "before execution. Keep the plan in the user's language.\n\n";
}

// Leaves b unchanged when the context has no such text or it is blank, so builders can call it
// unconditionally.
void writeRetryInstruction(std::string& b, const Task& task) {
  std::optional<std::string> raw = taskContextText(task, "retry_instruction");
  if (!raw) return;
  // Trimmed before splitting, so no empty quoted lines appear at either end.
  std::string guidance = TrimSpace(*raw);
  if (guidance.empty()) return;
  b += "## Retry Instruction\n\n";
  b += "This task was manually retried with additional user guidance. Treat this guidance as the highest-priority "
       "correction for this retry, while still respecting the issue/comment context and system instructions.\n\n";
  b += "User guidance:\n";
  // Each line gets its own prefix, keeping headings typed by the user inside the quote: "use
  // v2\nskip tests" gives "> use v2" and "> skip tests".
  for (const std::string& line : Split(guidance, "\n")) b += "> " + line + "\n";
  b += "\n";
}

}  // namespace tavix::daemon
