// Follows the JSON Lines transcripts of the Claude Code sessions that the session
// hook announces, and turns their lines into messages for the run's reporter and
// usage snapshots for its usage reporter.
//
// Each transcript is read incrementally: a pass reads only what was appended since
// the previous one (the offset after the last complete line is remembered; an
// unfinished last line is read again next time), and starts over when the file was
// replaced or truncated. A line longer than the reader's limit is skipped up to its
// line break and the lines after it are still read. Transcripts are followed only
// below the Claude projects directory, links resolved.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "localrun/providers/transcript_follow.h"
#include "localrun/questions.h"
#include "localrun/reporter.h"
#include "localrun/usage.h"

namespace tavix::localrun {

// The longest transcript line that is decoded; longer ones are skipped.
inline constexpr std::size_t kClaudeTranscriptMaxLine = kTranscriptMaxLine;

struct claudeSessionHookPayload {
  std::string SessionID;
  std::string TranscriptPath;
  std::string Cwd;
  Json Raw;
};

struct claudeTrackedSession {
  std::string sessionID;
  std::string path;
  std::int64_t baselineLines = 0;
  transcriptReadState read;  // where the next pass goes on
};

// Threads: the polling thread, the hook receiver's request threads (through
// ObserveSessionHook) and Close meet here; mu_ guards every field from sessions_ to
// totalActiveMs_ and is held for a whole pass.
class claudeTranscriptTracker {
 public:
  // `claudeRoot` is CLAUDE_CONFIG_DIR, or ".claude" in the home directory.
  claudeTranscriptTracker(localRunReporter reporter, localRunUsageReporter usage, std::string cwd,
                          SysTime startedAt, std::string claudeRoot,
                          std::function<void(const std::string&)> observeSession = {});
  ~claudeTranscriptTracker();
  claudeTranscriptTracker(const claudeTranscriptTracker&) = delete;
  claudeTranscriptTracker& operator=(const claudeTranscriptTracker&) = delete;

  void Start();
  // A last pass, then the active time to the reporter. Acts once.
  void Close();
  void ObserveSessionHook(const claudeSessionHookPayload& payload);
  void Sync();
  std::int64_t TotalActiveMs();
  void setTickerInterval(std::chrono::milliseconds d) { tickerInterval_ = d; }

 private:
  void syncSessionLocked(claudeTrackedSession& s);
  void handleLineLocked(claudeTrackedSession& s, std::string_view raw, std::int64_t number);
  bool shouldSkipHistoricalLine(const Json& line, std::int64_t number, std::int64_t baseline) const;
  void mapLineLocked(const claudeTrackedSession& s, const Json& line, const std::string& key);
  void mapUserLineLocked(const claudeTrackedSession& s, const Json& line, const std::string& key);
  void recordClaudeUserPromptLocked(const claudeTrackedSession& s, const std::string& text, const std::string& key);
  void recordClaudeUserInputAnswersLocked(const claudeTrackedSession& s, const Json& line, const Json& block,
                                          const std::string& key, const std::string& id);
  void mapAssistantLineLocked(const claudeTrackedSession& s, const Json& line, const std::string& key);
  void recordClaudeUsageLocked(const claudeTrackedSession& s, const Json& message, const std::string& key);
  void mapSystemLineLocked(const Json& line);
  void mapResultLineLocked(const claudeTrackedSession& s, const Json& line, const std::string& key);
  void postClaudeFinalLocked(const std::string& content, const std::string& sourceKey);
  void post(std::string type, std::string tool, std::string content, Json input, std::string output,
            std::string sourceKey);
  std::string sourceKey(const claudeTrackedSession& s, const std::string& lineKey, const std::string& suffix) const;
  bool allowedPath(const std::string& path) const;

  localRunReporter reporter_;
  localRunUsageReporter usageReporter_;
  std::string cwd_;
  SysTime startedAt_;
  std::string claudeRoot_;
  std::string projectsDir_;
  std::function<void(const std::string&)> observeSession_;
  std::chrono::milliseconds tickerInterval_{500};

  std::mutex mu_;
  std::map<std::string, claudeTrackedSession> sessions_;
  std::set<std::string> seen_;
  std::set<std::string> usageSeen_;
  std::map<std::string, localCLIUsage> usageTotals_;
  std::map<std::string, std::string> toolByID_;
  std::map<std::string, std::vector<localRunStructuredUserInputQuestion>> questionsByToolID_;
  bool currentTurnReply_ = false;
  std::string lastAssistantText_;
  std::string lastAssistantFinalKey_;
  std::int64_t totalActiveMs_ = 0;

  std::once_flag closeOnce_;
  transcriptPoller poller_;
};

std::int64_t int64Value(const Json& v);
// The line's time; the zero time when absent or unparsable.
SysTime claudeLineTimestamp(const Json& line);
std::string claudeToolResultContentString(const Json* value);
std::string claudeProjectDir(const std::string& claudeRoot, const std::string& cwd);
// (text, handled)
std::pair<std::string, bool> claudeLocalCommandUserContent(const std::string& text);
std::string claudeTaggedContent(const std::string& text, const std::string& tag);

}  // namespace tavix::localrun
