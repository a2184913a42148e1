// The built-in adapter for Cursor's agent program: the user's command line under the
// pseudo-terminal runner while the transcript the program writes below
// ~/.cursor/projects is followed. A Cursor run reports no token usage.
//
// Only this project's transcripts are followed, old ones from their end (their earlier
// lines are the baseline); when the project has no transcript directory yet, a
// session of another project directory counts only when it appeared after the run
// began, so another project's conversation is never posted to this run.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "localrun/dispatch.h"
#include "localrun/providers/transcript_tracker.h"
#include "localrun/questions.h"

namespace tavix::localrun {

class cursorLocalRunProvider final : public localRunProvider {
 public:
  // The agent program is installed under either name.
  explicit cursorLocalRunProvider(std::string name = "cursor") : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  ProviderResult Run(const std::vector<std::string>& args, const std::string& cwd, const localCLIEnv& env,
                     const localRunReporter& reporter, const localRunUsageReporter& usage) override;

 private:
  std::string name_;
};

// In a discussion "--mode=plan" goes right after the program unless a --mode is given.
std::vector<std::string> cursorLocalRunChildArgs(const std::vector<std::string>& args, bool discussion);
// kind ":" trimmed id, else kind ":" index.
std::string cursorBlockSourceKey(const std::string& kind, const std::string& id, std::size_t index);
// The text between the first <user_query> and the </user_query> after it, else all of it; trimmed.
std::string cursorExtractUserContent(const std::string& raw);
// {"tool_use_id": id} for a non-blank id, else null.
Json cursorToolResultInput(const std::string& id);

class cursorTranscriptTracker final : public transcriptTracker {
 public:
  // `home` is the user's home directory (nothing is followed without one).
  cursorTranscriptTracker(localRunReporter reporter, std::string cwd, std::string home,
                          SysTime startedAt, std::shared_ptr<Clock> clock = nullptr,
                          std::function<void(const std::string&)> observeSession = {},
                          std::function<bool(const std::string&)> nativePlanAction = {});
  ~cursorTranscriptTracker() override { stopPolling(); }

 private:
  void discoverLocked() override;
  void onSwitchLocked() override;
  bool handleLineLocked(std::string_view raw, std::int64_t number) override;
  void flushPendingFinalLocked() override;

  void setDiscoveredTranscriptLocked(const std::string& path, SysTime modTime);
  void mapEntry(const Json& line, const std::string& lineKey);
  void mapTurnEnded(const Json& line);
  void mapUserLine(const Json& line, const std::string& lineKey);
  void recordUserPrompt(const std::string& text, const std::string& lineKey);
  void recordStructuredUserInputAnswers(const Json& line, const Json& block, const std::string& lineKey,
                                        const std::string& id);
  void mapAssistantLine(const Json& line, const std::string& lineKey);

  const std::string projectsRoot_;  // empty without a home directory
  const std::string projectDir_;
  // The transcripts of every project when the tracker was made: those of other
  // projects are never followed.
  std::set<std::string> existingAtStart_;

  // mu_
  std::int64_t baselineLines_ = 0;
  std::set<std::string> seen_;
  std::map<std::string, std::string> toolByID_;
  std::map<std::string, std::vector<localRunStructuredUserInputQuestion>> questionsByToolID_;
  bool currentTurnReply_ = false;
};

}  // namespace tavix::localrun
