// The built-in adapter for `kiro-cli chat`: the user's command line unchanged under the
// pseudo-terminal runner while the session files below ~/.kiro/sessions/cli of this
// working directory are followed. The conversation gives the messages and token usage;
// when it carries no token counts, the session's metered credits give an estimate.
//
// Token usage adds up per model over the run, as each part counts one exchange.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "localrun/dispatch.h"
#include "localrun/providers/transcript_tracker.h"
#include "localrun/usage.h"

namespace tavix::localrun {

// Kiro's conversation lines may be long (tool output is inlined).
inline constexpr std::size_t kKiroTranscriptMaxLine = std::size_t{10} << 20;

class kiroLocalRunProvider final : public localRunProvider {
 public:
  std::string Name() const override { return "kiro-cli"; }
  ProviderResult Run(const std::vector<std::string>& args, const std::string& cwd, const localCLIEnv& env,
                     const localRunReporter& reporter, const localRunUsageReporter& usage) override;
};

// `args` are the words after the program; the first must be "chat".
Error validateKiroLocalRunArgs(const std::vector<std::string>& args);
// "/plan\r" in a discussion, else empty.
std::string kiroLocalRunInitialStdin(bool discussion);

// Absolute, links resolved as far as they resolve; empty stays empty.
std::string canonicalKiroRunPath(const std::string& path);
struct kiroSessionMeta {
  std::string path;
  std::string cwd;
  SysTime updatedAt;
};
std::optional<kiroSessionMeta> readKiroSessionMeta(const std::string& path);
// The conversation files of `cwd`'s sessions (or of sessions without a cwd) and their
// non-blank line counts, below `sessionsDir`.
std::map<std::string, std::int64_t> snapshotKiroSessionLines(const std::string& sessionsDir, const std::string& cwd);
struct kiroMeteringUsage {
  std::string model;
  std::int64_t tokens = 0;
};
// Metered credits times 30000, rounded; none when the file does not parse or holds none.
std::optional<kiroMeteringUsage> readKiroMeteringUsage(const std::string& path);
// The platform's own context texts, which are not the user's words.
bool isKiroBootstrapPrompt(const std::string& text);
bool kiroHasToolUse(const Json& parts);
std::string kiroTextContent(const Json& parts);
std::string kiroToolResultOutput(const Json& parts);

class kiroTranscriptTracker final : public transcriptTracker {
 public:
  // `home` is the user's home directory; the line counts of this directory's sessions
  // are taken here, so the tracker is made before the program starts.
  kiroTranscriptTracker(localRunReporter reporter, localRunUsageReporter usage, std::string cwd,
                        std::string home, SysTime startedAt, std::shared_ptr<Clock> clock = nullptr,
                        std::function<void(const std::string&)> observeSession = {},
                        std::function<bool(const std::string&)> nativePlanAction = {});
  ~kiroTranscriptTracker() override { stopPolling(); }

 private:
  void discoverLocked() override;
  void onSwitchLocked() override;
  void beforeReadLocked() override;
  bool handleLineLocked(std::string_view raw, std::int64_t number) override;
  void flushPendingFinalLocked() override;

  void mapEntry(const Json& entry, std::int64_t number);
  void postKiroToolUses(const Json& parts, const std::string& prefix);
  void postKiroToolResults(const Json& parts, const std::string& prefix);
  void reportKiroUsage(const Json& parts);
  void reportModelLocked(const std::string& model);

  const localRunUsageReporter usageReporter_;
  const std::string sessionsDir_;  // empty without a home directory
  const std::string canonicalCwd_;
  const std::map<std::string, std::int64_t> initialLines_;

  // mu_
  SysTime lastUsageTime_{};
  std::int64_t baselineLines_ = 0;
  std::set<std::int64_t> seen_;
  bool hasUserInput_ = false;
  bool hasTokenUsage_ = false;
  // Token counts of the run per model, and the credit estimate of each conversation
  // (by path) that had no token counts; a model's snapshot is the sum of both.
  std::map<std::string, localCLIUsage> tokenTotals_;
  std::map<std::string, kiroMeteringUsage> estimates_;
};

}  // namespace tavix::localrun
