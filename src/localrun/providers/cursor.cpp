/*
 * Follows the JSON-lines transcript of a running agent and posts its prompts, replies, tool calls
 * and answers as messages. Run snapshots the transcripts that already exist before it starts the
 * child; discoverLocked then chooses the file to follow, and handleLineLocked hands new whole
 * lines to mapEntry, which routes them by type or role. A reply goes out as text at once, while
 * its copy as the turn's final message waits in pendingFinal_ until the turn ends or the next
 * prompt arrives. currentTurnReply_ links both sides: prompts and answers open the turn, assistant
 * lines check it, and flushing a held final closes it.
 */
#include "localrun/providers/cursor.h"

#include "base/env.h"
#include "base/fs.h"
#include "base/strings.h"
#include "localrun/filters.h"
#include "localrun/providers/claude_transcript.h"

namespace tavix::localrun {
namespace {

constexpr const char* kAgentTranscripts = "agent-transcripts";

// The transcript of session directory `session` inside an agent-transcripts directory.
std::string sessionTranscript(const std::string& transcriptsDir, const std::string& session) {
  return JoinPath(transcriptsDir, session, session + ".jsonl");
}

// Every project's transcripts as they are now.
std::set<std::string> allTranscripts(const std::string& projectsRoot) {
  std::set<std::string> out;
  if (projectsRoot.empty()) return out;
  // A directory that cannot be listed counts as empty, so a project without transcripts adds
  // nothing and does not stop the scan.
  for (const std::string& project : listSubdirectories(projectsRoot).value_or(std::vector<std::string>{})) {
    std::string dir = JoinPath(projectsRoot, project, kAgentTranscripts);
    for (const std::string& session : listSubdirectories(dir).value_or(std::vector<std::string>{})) {
      std::string path = sessionTranscript(dir, session);
      if (PathExists(path)) out.insert(path);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> cursorLocalRunChildArgs(const std::vector<std::string>& args, bool discussion) {
  if (!discussion || args.empty()) return args;
  // The search starts after the program name and accepts both spellings, "--mode ask" and
  // "--mode=ask"; a mode the user gave wins over the discussion's plan mode.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--mode" || HasPrefix(args[i], "--mode=")) return args;
  }
  // {"agent", "fix it"} becomes {"agent", "--mode=plan", "fix it"}: the option stands before the
  // prompt and everything else keeps its order.
  std::vector<std::string> out;
  out.push_back(args[0]);
  out.push_back("--mode=plan");
  out.insert(out.end(), args.begin() + 1, args.end());
  return out;
}

std::string cursorBlockSourceKey(const std::string& kind, const std::string& id, std::size_t index) {
  // The index keeps blocks without an id apart within one line: kind "tool-use" with id " " at
  // index 2 gives "tool-use:2", with id " t1 " it gives "tool-use:t1".
  std::string trimmed = TrimSpace(id);
  return kind + ":" + (trimmed.empty() ? std::to_string(index) : trimmed);
}

std::string cursorExtractUserContent(const std::string& raw) {
  std::string text = TrimSpace(raw);
  // "<user_query> fix it </user_query>" yields "fix it", and whatever stands around the tags is
  // dropped; an empty span yields an empty text, which recordUserPrompt ignores.
  if (auto inner = firstTaggedSpan(text, "user_query")) return TrimSpace(*inner);
  return text;
}

Json cursorToolResultInput(const std::string& id) {
  std::string trimmed = TrimSpace(id);
  if (trimmed.empty()) return nullptr;
  return Json{{"tool_use_id", trimmed}};
}

// existingAtStart_ is filled from projectsRoot_, so the root must stay declared before it in the
// class. The tracker has to be built before the child starts, or the child's own transcript could
// land in the snapshot and be ruled out in discoverLocked.
cursorTranscriptTracker::cursorTranscriptTracker(
    localRunReporter reporter, std::string cwd, std::string home, SysTime startedAt,
    std::shared_ptr<Clock> clock, std::function<void(const std::string&)> observeSession,
    std::function<bool(const std::string&)> nativePlanAction)
    : transcriptTracker(Options{.reporter = std::move(reporter),
                                .source = "cursor-jsonl",
                                .startedAt = startedAt,
                                .clock = std::move(clock),
                                .observeSession = std::move(observeSession),
                                .nativePlanAction = std::move(nativePlanAction),
                                .maxLine = kTranscriptMaxLine,
                                .firstPassInCaller = true,
                                .idleFlush = kTranscriptIdleFlush}),
      projectsRoot_(home.empty() ? std::string() : JoinPath(home, ".cursor", "projects")),
      projectDir_(projectsRoot_.empty() ? std::string()
                                        : JoinPath(projectsRoot_, escapedProjectDirName(cwd))),
      existingAtStart_(allTranscripts(projectsRoot_)) {}

void cursorTranscriptTracker::discoverLocked() {
  if (projectsRoot_.empty()) return;
  newestTranscript best;
  std::string own = JoinPath(projectDir_, kAgentTranscripts);
  // The choice depends on whether the directory can be listed, not on whether it holds sessions:
  // once it exists, even empty, other projects are no longer searched. Sessions older than the run
  // are candidates here too; their old lines are cut off by the baseline.
  if (auto sessions = listSubdirectories(own)) {
    for (const std::string& session : *sessions) best.consider(sessionTranscript(own, session), session);
  } else {
    // The project has no transcript directory (yet, or under another spelling of its
    // path): a session that appeared since the run began is this run's.
    for (const std::string& project : listSubdirectories(projectsRoot_).value_or(std::vector<std::string>{})) {
      std::string dir = JoinPath(projectsRoot_, project, kAgentTranscripts);
      for (const std::string& session : listSubdirectories(dir).value_or(std::vector<std::string>{})) {
        std::string path = sessionTranscript(dir, session);
        // The snapshot from the constructor is what separates this run's session from other
        // projects' earlier ones, since the path alone does not tell them apart.
        if (!existingAtStart_.count(path)) best.consider(path, session);
      }
    }
  }
  if (best.found) setDiscoveredTranscriptLocked(best.path, best.modTime);
}

void cursorTranscriptTracker::setDiscoveredTranscriptLocked(const std::string& path, SysTime modTime) {
  // Discovery can find the same file again; returning here keeps its baseline, which a recount
  // would move past lines that are still unread.
  if (path == transcript_) return;
  transcript_ = path;
  baselineLines_ = 0;
  // The session is named by its directory: ".../agent-transcripts/abc/abc.jsonl" reports "abc".
  if (observeSession_) observeSession_(PathBase(PathDir(path)));
  if (modTime != SysTime{} && modTime < startedAt_) baselineLines_ = countJSONLLines(path);
}

void cursorTranscriptTracker::onSwitchLocked() {
  // Tool ids and open questions belong to one transcript; kept over a switch, they could give a
  // result in the new file the wrong tool name or answer the wrong question.
  seen_.clear();
  toolByID_.clear();
  questionsByToolID_.clear();
  currentTurnReply_ = false;
}

bool cursorTranscriptTracker::handleLineLocked(std::string_view raw, std::int64_t number) {
  std::string key = PathBase(transcript_) + ":" + std::to_string(number);
  if (seen_.count(key)) return false;
  if (baselineLines_ > 0 && number <= baselineLines_) {
    seen_.insert(key);
    return false;
  }
  std::string trimmed = TrimSpace(raw);
  if (trimmed.empty()) return false;
  Json line = Json::parse(trimmed, nullptr, false);
  // Not yet whole (or no object at all): tried again on a later pass.
  if (line.is_discarded() || !line.is_object()) return false;
  // Marked only after the line has parsed, so an incomplete one stays open for a retry, and before
  // mapping, so that a line mapEntry drops is not looked at again.
  seen_.insert(key);
  mapEntry(line, key);
  return true;
}

void cursorTranscriptTracker::mapEntry(const Json& line, const std::string& lineKey) {
  SysTime t = claudeLineTimestamp(line);
  if (t != SysTime{}) {
    // One second of slack: for a run started at 10:00:05, a line stamped 10:00:04.5 still counts
    // and one stamped 10:00:03 does not. A line without a timestamp passes.
    if (t < startedAt_ - std::chrono::seconds(1)) return;
    updateActiveAtLocked(t);
  }
  if (firstString(line, {"type"}) == "turn_ended") {
    mapTurnEnded(line);
    return;
  }
  std::string role = firstString(line, {"role"});
  if (role == "user") {
    mapUserLine(line, lineKey);
  } else if (role == "assistant") {
    mapAssistantLine(line, lineKey);
  }
}

void cursorTranscriptTracker::mapTurnEnded(const Json& line) {
  updateActiveAtLocked(now());
  std::string status = firstString(line, {"status"});
  // A missing status counts as success. With another status the reply stays held, and the next
  // user prompt is one of the places that posts it.
  if (status.empty() || status == "success") flushPendingFinalLocked();
}

void cursorTranscriptTracker::mapUserLine(const Json& line, const std::string& lineKey) {
  const Json* msg = objectMember(line, "message");
  const Json* content = msg ? member(*msg, "content") : nullptr;
  auto blocks = transcriptContentBlocks(content);
  // The content may also be one plain string instead of a list of blocks.
  if (blocks.empty()) {
    if (content && content->is_string()) {
      std::string text = TrimSpace(content->get<std::string>());
      if (!text.empty()) recordUserPrompt(text, lineKey);
    }
    return;
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Json& block = *blocks[i];
    std::string type = firstString(block, {"type"});
    if (type == "text") {
      std::string text = TrimSpace(firstString(block, {"text", "content"}));
      if (!text.empty()) recordUserPrompt(text, lineKey);
    } else if (type == "tool_result") {
      std::string id = firstString(block, {"tool_use_id", "toolUseId", "id"});
      // The name comes from the tool_use block seen earlier under the same id; a result whose call
      // was not seen is posted under the name "tool".
      auto tool = toolByID_.find(id);
      std::string output = claudeToolResultContentString(member(block, "content"));
      if (output.empty()) output = firstString(block, {"text"});
      post(message("tool_result", tool == toolByID_.end() ? "tool" : tool->second, "", cursorToolResultInput(id),
                   output, "cursor:line:" + lineKey + ":" + cursorBlockSourceKey("tool-result", id, i)));
      recordStructuredUserInputAnswers(line, block, lineKey, id);
    }
  }
}

void cursorTranscriptTracker::recordUserPrompt(const std::string& raw, const std::string& lineKey) {
  std::string text = cursorExtractUserContent(raw);
  if (text.empty()) return;
  // Must come before anything else is done with the prompt: it posts the previous turn's reply
  // ahead of the new input, and it clears currentTurnReply_, which is set again below.
  flushPendingFinalLocked();
  if (takenAsPlanActionLocked(text)) {
    currentTurnReply_ = false;
    return;
  }
  slashInput slash;
  bool isSlash = parseSlashInput(text, slash);
  // A bare command such as "/clear" is not posted, and with the turn closed the replies to it
  // produce no final message. "/review src" has arguments and goes on as input.
  if (isSlash && slash.Args.empty()) {
    currentTurnReply_ = false;
    return;
  }
  currentTurnReply_ = true;
  Json input = nullptr;
  if (isSlash) {
    input = Json{{"command", true}, {"slash_command", slash.Command}, {"slash_args", slash.Args}, {"commentable", true}};
  }
  post(message("user_input", "", text, std::move(input), "", "cursor:line:" + lineKey + ":user"));
}

void cursorTranscriptTracker::recordStructuredUserInputAnswers(const Json& line, const Json& block,
                                                               const std::string& lineKey, const std::string& id) {
  auto answers = takeStructuredAnswers(questionsByToolID_, id, line, block);
  for (structuredAnswer& a : answers) {
    post(message("user_input", "", a.text, std::move(a.input), "",
                 "cursor:line:" + lineKey + ":answer:" + id + ":" + a.token));
  }
  // Answering a question opens the turn like a prompt does, so the reply that follows can become
  // its final message.
  if (!answers.empty()) currentTurnReply_ = true;
}

void cursorTranscriptTracker::mapAssistantLine(const Json& line, const std::string& lineKey) {
  updateActiveAtLocked(now());
  const std::string prefix = "cursor:line:" + lineKey;
  const Json* msg = objectMember(line, "message");
  auto blocks = transcriptContentBlocks(msg ? member(*msg, "content") : nullptr);
  std::vector<std::string> texts;
  bool hadToolUse = false;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Json& block = *blocks[i];
    std::string type = firstString(block, {"type"});
    if (type == "text") {
      std::string text = TrimSpace(firstString(block, {"text", "content"}));
      if (text.empty()) continue;
      post(message("text", "", text, nullptr, "", prefix + ":text:" + std::to_string(i)));
      texts.push_back(std::move(text));
    } else if (type == "tool_use") {
      hadToolUse = true;
      std::string id = firstString(block, {"id", "tool_use_id", "toolUseId"});
      std::string tool = firstString(block, {"name", "tool"});
      if (!id.empty() && !tool.empty()) toolByID_[id] = tool;
      const Json* input = objectMember(block, "input");
      const Json* qv = input ? member(*input, "questions") : nullptr;
      // Questions are posted as texts of their own, and kept under the tool's id so that the later
      // tool_result can be matched with them in recordStructuredUserInputAnswers.
      if (isLocalRunStructuredUserInputTool(tool) && qv) {
        auto questions = localRunStructuredUserInputQuestions(*qv);
        for (std::size_t q = 0; q < questions.size(); ++q) {
          post(message("text", "", localRunStructuredUserInputQuestionContent(questions[q]),
                       localRunStructuredUserInputQuestionInput(questions[q], q), "",
                       prefix + ":question:" + id + ":" + localRunStructuredUserInputQuestionToken(questions[q], q)));
        }
        if (!questions.empty()) questionsByToolID_[id] = std::move(questions);
      }
      post(message("tool_use", tool, "", input ? *input : Json(), "",
                   prefix + ":" + cursorBlockSourceKey("tool-use", id, i)));
    }
  }
  std::string joined = TrimSpace(JoinStrings(texts, "\n\n"));
  // Text next to a tool call is interim, as the agent goes on working after it; such a line leaves
  // an earlier held reply as it is.
  if (joined.empty() || !currentTurnReply_ || hadToolUse || isStatusOnly(joined)) return;
  // Held back: a later reply of the same turn replaces it, the turn's end posts it.
  pendingFinal_ = message("final", "", joined, nullptr, "", prefix + ":final");
}

void cursorTranscriptTracker::flushPendingFinalLocked() {
  // With nothing held, the early return leaves the turn open. After a flush it is closed: later
  // replies go out as text only, until a new prompt or answer.
  if (!pendingFinal_) return;
  transcriptTracker::flushPendingFinalLocked();
  currentTurnReply_ = false;
}

ProviderResult cursorLocalRunProvider::Run(const std::vector<std::string>& args, const std::string& cwd,
                                           const localCLIEnv& env, const localRunReporter& reporter,
                                           const localRunUsageReporter&) {
  if (args.empty()) return {1, NewError("missing cursor command")};
  localDiscussionController* controller = env.DiscussionController;
  // HOME is taken from the environment given for the run, not from this process. The start time is
  // compared with file modification times as well as with line timestamps.
  cursorTranscriptTracker tracker(
      reporter, cwd, Env::FromList(env.BaseEnv).Get("HOME"), fileClockNow(),
      nullptr, discussionSessionObserver(controller), discussionPlanActionObserver(controller));
  // A controller means the run is a discussion, which is what adds the plan mode.
  return runFollowingTranscript(tracker, cursorLocalRunChildArgs(args, controller != nullptr), cwd, "", env);
}

}  // namespace tavix::localrun
