// The built-in adapter for Antigravity's `agy`: the program started interactively under
// the pseudo-terminal runner while the step transcript it writes below
// ~/.gemini/antigravity-cli/brain is followed. An agy run reports no token usage.
//
// The transcripts do not say which working directory a session belongs to, so only a
// session that appeared after the run began is followed: a session of another project
// that happens to be the newest is never posted to this run.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "localrun/dispatch.h"
#include "localrun/providers/transcript_tracker.h"

namespace tavix::localrun {

class agyLocalRunProvider final : public localRunProvider {
 public:
  std::string Name() const override { return "agy"; }
  ProviderResult Run(const std::vector<std::string>& args, const std::string& cwd, const localCLIEnv& env,
                     const localRunReporter& reporter, const localRunUsageReporter& usage) override;
};

// `args` are the words after the program; the run starts agy interactively itself.
Error validateAgyLocalRunArgs(const std::vector<std::string>& args);
// In a discussion "--mode=plan" goes right after the program unless a --mode is given.
std::vector<std::string> agyLocalRunChildArgs(const std::vector<std::string>& args, bool discussion);
// The request between the first <USER_REQUEST> tags, else the text without the lines of
// the metadata and settings tags; trimmed.
std::string agyExtractUserContent(const std::string& raw);

class agyTranscriptTracker final : public transcriptTracker {
 public:
  // `home` is the user's home directory; the sessions that exist now are noted here, so
  // the tracker is made before the program starts.
  agyTranscriptTracker(localRunReporter reporter, std::string home, SysTime startedAt,
                       std::shared_ptr<Clock> clock = nullptr,
                       std::function<void(const std::string&)> observeSession = {},
                       std::function<bool(const std::string&)> nativePlanAction = {});
  ~agyTranscriptTracker() override { stopPolling(); }

 private:
  void discoverLocked() override;
  void onSwitchLocked() override;
  bool handleLineLocked(std::string_view raw, std::int64_t number) override;

  void mapEntry(const Json& entry);
  void mapUserInput(const Json& entry, std::int64_t step);
  void mapModelResponse(const Json& entry, std::int64_t step);

  const std::string brainDir_;  // empty without a home directory
  const std::set<std::string> sessionsAtStart_;

  std::set<std::int64_t> seen_;  // mu_
};

}  // namespace tavix::localrun
