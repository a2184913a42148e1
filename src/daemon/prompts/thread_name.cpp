/*
 * Builds a one-line thread name from the first of a task's texts that is not blank once white
 * space is collapsed.
 */
#include "daemon/prompts/thread_name.h"

#include "base/strings.h"

namespace tavix::daemon {

namespace {

// The first n code points of s (an invalid byte counts as one).
std::string firstRunes(std::string_view s, std::size_t n) {
  // Adding whole decoded widths keeps the cut between code points; a shorter s comes back whole.
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < n && bytes < s.size(); ++i) bytes += DecodeRuneInString(s.substr(bytes)).width;
  return std::string(s.substr(0, bytes));
}

}  // namespace

std::string normalizeThreadName(std::string_view text, int maxRunes) {
  std::string joined = JoinStrings(Fields(text), " ");
  if (joined.empty()) return "";
  if (maxRunes > 0 && RuneCount(joined) > static_cast<std::size_t>(maxRunes)) {
    // With maxRunes 120, a text of 130 code points keeps 117 and gains three dots; at 3 or less
    // there is no room for them.
    if (maxRunes > 3) return firstRunes(joined, static_cast<std::size_t>(maxRunes - 3)) + "...";
    return firstRunes(joined, static_cast<std::size_t>(maxRunes));
  }
  return joined;
}

std::string deriveTaskThreadName(const Task& task) {
  for (const std::string* candidate : {&task.ThreadName, &task.AutopilotTitle, &task.QuickCreatePrompt,
                                       &task.ChatMessage, &task.TriggerCommentContent}) {
    std::string name = normalizeThreadName(*candidate, 120);
    if (!name.empty()) return name;
  }
  return "";
}

}  // namespace tavix::daemon
