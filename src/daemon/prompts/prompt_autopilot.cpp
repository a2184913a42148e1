// The prompt of a run-only autopilot run.
#include "base/strings.h"
#include "daemon/prompts/prompt.h"

namespace tavix::daemon {

// Built top down: the run's identity, the instructions, then the closing commands. AutopilotRunID
// is printed untested, since the dispatch comes here only when it is set.
std::string buildAutopilotPrompt(const Task& task) {
  std::string b = "You are running as a local coding agent for a Tavix workspace.\n\n";
  b += "This task was triggered by an Autopilot in run-only mode. There is no assigned Tavix issue for this run.\n\n";
  b += "Autopilot run ID: " + task.AutopilotRunID + "\n";
  if (!task.AutopilotID.empty()) b += "Autopilot ID: " + task.AutopilotID + "\n";
  if (!task.AutopilotTitle.empty()) b += "Autopilot title: " + task.AutopilotTitle + "\n";
  if (!task.AutopilotSource.empty()) b += "Trigger source: " + task.AutopilotSource + "\n";
  // Tested and printed in trimmed form, so a payload of blanks and newlines leaves no empty
  // heading.
  if (std::string payload = TrimSpace(task.AutopilotTriggerPayload); !payload.empty()) {
    b += "Trigger payload:\n" + payload + "\n";
  }
  b += "\nAutopilot instructions:\n";
  // The trim serves only the test; the description is appended as written. With a blank
  // description the title stands in as the instruction, so it then appears twice in the prompt.
  if (!TrimSpace(task.AutopilotDescription).empty()) {
    b += task.AutopilotDescription + "\n\n";
  } else if (!task.AutopilotTitle.empty()) {
    b += task.AutopilotTitle + "\n\n";
  } else {
    b += "No additional autopilot instructions were provided. Inspect the autopilot configuration before "
         "proceeding.\n\n";
  }
  // The lookup command needs an id to be runnable.
  if (!task.AutopilotID.empty()) {
    b += "Start by running `tavix autopilot get " + task.AutopilotID +
         " --output json` if you need the full autopilot configuration, then complete the instructions above.\n";
  } else {
    b += "Complete the instructions above.\n";
  }
  b += "Do not run `tavix issue get`; this run does not have an issue ID.\n";
  return b;
}

}  // namespace tavix::daemon
