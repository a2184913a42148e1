/*
 * Turns the JSON lines of Claude Code transcripts into reporter messages and token totals.
 * ObserveSessionHook registers a transcript, and Sync, run by the poller and after each accepted
 * hook, reads appended lines and sends each through handleLineLocked, which drops duplicates and
 * history before mapLineLocked picks a handler by type. The handlers share state across lines:
 * tool names and questions wait for their results, and currentTurnReply_ with the last assistant
 * text decides when a turn's final message is posted. Methods ending in Locked expect mu_ to be
 * held already.
 */
#include "localrun/providers/claude_transcript.h"

#include <fcntl.h>

#include <charconv>
#include <cmath>
#include <filesystem>

#include "base/fs.h"
#include "base/int_bounds.h"
#include "base/strings.h"
#include "localrun/filters.h"
#include "localrun/message.h"
#include "localrun/reporter.h"

namespace tavix::localrun {
namespace {

// Accepts the boolean true and the string "true" in any letter case. Absent values, numbers and
// other types count as false.
bool truthy(const Json* v) {
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) return EqualFold(v->get_ref<const std::string&>(), "true");
  return false;
}

std::string claudeStopReason(const Json& message) { return firstString(message, {"stop_reason", "stopReason"}); }

// The path with its links resolved as far as it exists; the rest appended as given.
std::string resolvedPath(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(std::filesystem::path(path), ec);
  // An empty result means the path could not be resolved, and allowedPath treats that as a
  // refusal.
  return ec ? std::string() : p.string();
}

}  // namespace

// Reduces a token count of unknown JSON type to an integer, with 0 for whatever cannot be read.
std::int64_t int64Value(const Json& v) {
  if (std::optional<std::int64_t> n = HeldInteger(v)) return *n;
  if (v.is_number_float()) {
    double d = v.get<double>();
    // NaN and infinity have no integer value, so they are turned away before the conversion.
    if (!std::isfinite(d)) return 0;
    return TruncToInt64(d);
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    std::int64_t out = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole string must be a number: "12" gives 12, while "12 ", "12.5" and a value beyond 64
    // bits give 0.
    return ec == std::errc() && p == s.data() + s.size() ? out : 0;
  }
  return 0;
}

SysTime claudeLineTimestamp(const Json& line) {
  std::string text = firstString(line, {"timestamp", "created_at", "createdAt"});
  if (text.empty()) return {};
  auto t = ParseRFC3339(text);
  // The zero time tells shouldSkipHistoricalLine to judge the line by its number instead.
  return t ? *t : SysTime{};
}

std::string claudeToolResultContentString(const Json* value) {
  if (!value || value->is_null()) return {};
  if (value->is_string()) return value->get<std::string>();
  // Arrays and objects become compact JSON text. The replace handler substitutes invalid UTF-8,
  // where the default one would throw.
  return value->dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string claudeProjectDir(const std::string& claudeRoot, const std::string& cwd) {
  return JoinPath(claudeRoot, "projects", escapedProjectDirName(cwd));
}

std::string claudeTaggedContent(const std::string& text, const std::string& tag) {
  return firstTaggedSpan(text, tag).value_or(std::string());
}

// The flag says whether the text was a local command. An empty text with true means ignore the
// line, a text with true is the command to record, and false leaves the caller to use the original
// text.
std::pair<std::string, bool> claudeLocalCommandUserContent(const std::string& text) {
  std::string t = TrimSpace(text);
  if (t.empty()) return {"", false};
  // Local command output, and the lines of the `!` shell mode (its command and what it
  // printed), are the terminal's own business, not a prompt.
  for (const char* tag : {"<local-command-caveat>", "<local-command-stdout>", "<local-command-stderr>",
                          "<bash-input>", "<bash-stdout>", "<bash-stderr>"}) {
    if (HasPrefix(t, tag)) return {"", true};
  }
  if (HasPrefix(t, "<command-name>")) {
    std::string name = TrimSpace(claudeTaggedContent(t, "command-name"));
    std::string args = TrimSpace(claudeTaggedContent(t, "command-args"));
    // A command without arguments is ignored. With the name "review" and the arguments "42" the
    // result is "/review 42", the slash being added only when the name lacks it.
    if (args.empty()) return {"", true};
    if (!HasPrefix(name, "/")) name = "/" + name;
    return {TrimSpace(name + " " + args), true};
  }
  return {"", false};
}

claudeTranscriptTracker::claudeTranscriptTracker(localRunReporter reporter, localRunUsageReporter usage,
                                                 std::string cwd, SysTime startedAt, std::string claudeRoot,
                                                 std::function<void(const std::string&)> observeSession)
    : reporter_(std::move(reporter)),
      usageReporter_(std::move(usage)),
      cwd_(std::move(cwd)),
      startedAt_(startedAt),
      claudeRoot_(claudeRoot),
      projectsDir_(claudeRoot.empty() ? std::string() : JoinPath(claudeRoot, "projects")),
      observeSession_(std::move(observeSession)) {}

// The poller's callback uses this object, so polling is stopped before the members go away.
claudeTranscriptTracker::~claudeTranscriptTracker() { poller_.Stop(false); }

void claudeTranscriptTracker::Start() {
  poller_.Start(tickerInterval_, [this] { Sync(); });
}

void claudeTranscriptTracker::Close() {
  std::call_once(closeOnce_, [&] {
    // Sync runs here only if Stop returns false. The active time is read afterwards, so durations
    // found in the last pass are included, and with no lock held, because TotalActiveMs takes mu_
    // itself.
    if (!poller_.Stop(true)) Sync();
    if (reporter_) reporter_.SetActiveMs(TotalActiveMs());
  });
}

bool claudeTranscriptTracker::allowedPath(const std::string& path) const {
  if (projectsDir_.empty()) return false;
  std::string root = resolvedPath(projectsDir_);
  std::string p = resolvedPath(path);
  // The added slash keeps out siblings: with the root /h/projects, the path
  // /h/projects-old/a.jsonl does not match. Both sides are resolved first, so a link below the
  // root that leads elsewhere is refused.
  return !root.empty() && !p.empty() && HasPrefix(p, root + "/");
}

void claudeTranscriptTracker::ObserveSessionHook(const claudeSessionHookPayload& payload) {
  std::string sessionID = TrimSpace(payload.SessionID);
  std::string path = TrimSpace(payload.TranscriptPath);
  // The session is announced even when the path turns out to be missing or refused below.
  if (!sessionID.empty() && observeSession_) observeSession_(sessionID);
  // Without a path in the payload, the file is looked for where the project directory and session
  // ID place it.
  if (path.empty() && !sessionID.empty() && !projectsDir_.empty()) {
    path = JoinPath(claudeProjectDir(claudeRoot_, cwd_), sessionID + ".jsonl");
  }
  if (path.empty()) return;
  if (!HasPrefix(path, "/")) path = JoinPath(payload.Cwd.empty() ? cwd_ : payload.Cwd, path);
  if (!allowedPath(path)) return;
  // Lines already in the file when the hook arrives form the baseline, which later marks lines
  // without a time as history. The count is made before mu_ is taken, so a long file does not hold
  // up a pass.
  std::int64_t baseline = countJSONLLines(path);
  {
    std::lock_guard lock(mu_);
    claudeTrackedSession s;
    s.sessionID = sessionID;
    s.path = path;
    s.baselineLines = baseline;
    // A repeated hook for the same path replaces the entry, read position included. Lines read
    // again are dropped through seen_.
    sessions_[path] = s;
  }
  // Called after the lock's scope has ended, because Sync locks mu_ again and the mutex is not
  // recursive.
  Sync();
}

void claudeTranscriptTracker::Sync() {
  std::lock_guard lock(mu_);
  for (auto& [path, s] : sessions_) syncSessionLocked(s);
}

std::int64_t claudeTranscriptTracker::TotalActiveMs() {
  std::lock_guard lock(mu_);
  return totalActiveMs_;
}

void claudeTranscriptTracker::syncSessionLocked(claudeTrackedSession& s) {
  // Opened without following a final link, and checked again where it leads now.
  if (!allowedPath(s.path)) return;
  // A file that cannot be opened is left for the next pass. The entry stays in sessions_, so a
  // transcript that does not exist yet is picked up once it appears.
  int fd = openTranscriptFile(s.path, /*followLink=*/false);
  if (fd < 0) return;
  readAppendedLines(fd, s.read, kClaudeTranscriptMaxLine,
                    [&](std::string_view l, std::int64_t n) { handleLineLocked(s, l, n); });
  ::close(fd);
}

void claudeTranscriptTracker::handleLineLocked(claudeTrackedSession& s, std::string_view raw, std::int64_t number) {
  std::string trimmed = TrimSpace(raw);
  if (trimmed.empty()) return;
  Json line = Json::parse(trimmed, nullptr, false);
  // Text that does not parse is discarded without an exception, so one bad line does not end the
  // pass.
  if (line.is_discarded() || !line.is_object()) return;
  // Finds an identity for the line: its own uuid, else the leaf uuid with any summary text added,
  // else file name and line number, such as "a.jsonl:12".
  std::string key = firstString(line, {"uuid", "message_uuid", "messageUuid"});
  if (key.empty()) {
    std::string leaf = firstString(line, {"leafUuid", "leaf_uuid"});
    if (!leaf.empty()) {
      key = leaf;
      std::string summary = firstString(line, {"summary"});
      if (!summary.empty()) key += ":summary:" + summary;
    } else {
      key = PathBase(s.path) + ":" + std::to_string(number);
    }
  }
  // seen_ is shared by all sessions, so a uuid that turns up in two transcripts is handled once.
  // The key is stored before the history check, so a skipped line is remembered as well.
  if (!seen_.insert(key).second) return;
  if (shouldSkipHistoricalLine(line, number, s.baselineLines)) return;
  mapLineLocked(s, line, key);
}

bool claudeTranscriptTracker::shouldSkipHistoricalLine(const Json& line, std::int64_t number,
                                                       std::int64_t baseline) const {
  SysTime t = claudeLineTimestamp(line);
  // A line's own time outranks its position. One second of slack is allowed: with a start at
  // 10:00:05, a line from 10:00:04.2 is kept and one from 10:00:03.9 is skipped.
  if (t != SysTime{}) return t < startedAt_ - std::chrono::seconds(1);
  return baseline > 0 && number <= baseline;
}

void claudeTranscriptTracker::mapLineLocked(const claudeTrackedSession& s, const Json& line, const std::string& key) {
  // Types other than these four produce nothing, though their keys stay in seen_.
  std::string type = firstString(line, {"type"});
  if (type == "user") {
    mapUserLineLocked(s, line, key);
  } else if (type == "assistant") {
    mapAssistantLineLocked(s, line, key);
  } else if (type == "system") {
    mapSystemLineLocked(line);
  } else if (type == "result") {
    mapResultLineLocked(s, line, key);
  }
}

void claudeTranscriptTracker::mapUserLineLocked(const claudeTrackedSession& s, const Json& line,
                                                const std::string& key) {
  if (truthy(member(line, "isMeta"))) return;
  const Json* message = objectMember(line, "message");
  const Json* content = message ? member(*message, "content") : nullptr;
  auto blocks = transcriptContentBlocks(content);
  if (blocks.empty()) {
    if (!content || !content->is_string()) return;
    std::string text = TrimSpace(content->get<std::string>());
    if (text.empty()) return;
    auto [local, handled] = claudeLocalCommandUserContent(text);
    // Ignored local commands return before currentTurnReply_ is touched, so they do not disturb a
    // turn in progress.
    if (handled && local.empty()) return;
    recordClaudeUserPromptLocked(s, handled ? local : text, key);
    return;
  }
  for (const Json* block : blocks) {
    if (firstString(*block, {"type"}) != "tool_result") continue;
    std::string id = firstString(*block, {"tool_use_id", "toolUseId", "id"});
    // The result names only the tool's ID. The name comes from the earlier tool_use line, with
    // "tool" standing in when that line was not mapped, for example because it was history.
    auto tool = toolByID_.find(id);
    std::string output = claudeToolResultContentString(member(*block, "content"));
    if (output.empty()) output = firstString(*block, {"text"});
    // The tool ID is part of the key, so several results in one line get different keys.
    post("tool_result", tool == toolByID_.end() ? "tool" : tool->second, "", Json{{"tool_use_id", id}}, output,
         sourceKey(s, key, "tool-result:" + id));
    recordClaudeUserInputAnswersLocked(s, line, *block, key, id);
  }
}

void claudeTranscriptTracker::recordClaudeUserPromptLocked(const claudeTrackedSession& s, const std::string& raw,
                                                           const std::string& key) {
  std::string text = TrimSpace(raw);
  slashInput slash;
  bool isSlash = parseSlashInput(text, slash);
  // A slash input without arguments is not posted and also clears currentTurnReply_, so text that
  // follows it does not become a final message.
  bool posted = !text.empty() && (!isSlash || !slash.Args.empty());
  currentTurnReply_ = posted;
  if (!posted) return;
  Json input{{"session_id", s.sessionID}};
  if (isSlash) {
    input["command"] = true;
    input["slash_command"] = slash.Command;
    input["slash_args"] = slash.Args;
    input["commentable"] = true;
  }
  post("user_input", "", text, std::move(input), "", sourceKey(s, key, "user"));
}

void claudeTranscriptTracker::recordClaudeUserInputAnswersLocked(const claudeTrackedSession& s, const Json& line,
                                                                 const Json& block, const std::string& key,
                                                                 const std::string& id) {
  // Matches the result to the questions stored under the same tool ID by mapAssistantLineLocked.
  auto answers = takeStructuredAnswers(questionsByToolID_, id, line, block);
  for (structuredAnswer& a : answers) {
    post("user_input", "", a.text, std::move(a.input), "", sourceKey(s, key, "answer:" + id + ":" + a.token));
  }
  // An answer counts as user input just like a prompt, so the assistant text after it can become a
  // final message.
  if (!answers.empty()) currentTurnReply_ = true;
}

void claudeTranscriptTracker::mapAssistantLineLocked(const claudeTrackedSession& s, const Json& line,
                                                     const std::string& key) {
  const Json* message = objectMember(line, "message");
  // Usage is recorded before the content is examined, so a line that holds only tool calls still
  // counts its tokens.
  if (message) recordClaudeUsageLocked(s, *message, key);
  std::vector<std::string> texts;
  auto blocks = transcriptContentBlocks(message ? member(*message, "content") : nullptr);
  for (std::size_t pos = 0; pos < blocks.size(); ++pos) {
    const Json& block = *blocks[pos];
    std::string type = firstString(block, {"type"});
    if (type == "text") {
      std::string t = TrimSpace(firstString(block, {"text", "content"}));
      if (!t.empty()) texts.push_back(std::move(t));
    } else if (type == "thinking") {
      std::string t = TrimSpace(firstString(block, {"text", "content", "thinking"}));
      // The block position keeps two thinking blocks of one line apart.
      if (!t.empty()) post("thinking", "", t, nullptr, "", sourceKey(s, key, "thinking:" + std::to_string(pos)));
    } else if (type == "tool_use") {
      std::string id = firstString(block, {"id", "tool_use_id", "toolUseId"});
      std::string tool = firstString(block, {"name", "tool"});
      // Remembered for the tool_result, which arrives in a later user line.
      if (!id.empty() && !tool.empty()) toolByID_[id] = tool;
      const Json* input = objectMember(block, "input");
      if (isLocalRunStructuredUserInputTool(tool) && input) {
        const Json* qv = member(*input, "questions");
        // The decltype expression gives an empty list of the right type when the input has no
        // questions.
        auto questions = qv ? localRunStructuredUserInputQuestions(*qv) : decltype(localRunStructuredUserInputQuestions(Json())){};
        if (!questions.empty()) {
          for (std::size_t i = 0; i < questions.size(); ++i) {
            post("text", "", localRunStructuredUserInputQuestionContent(questions[i]),
                 localRunStructuredUserInputQuestionInput(questions[i], i), "",
                 sourceKey(s, key, "question:" + id + ":" + localRunStructuredUserInputQuestionToken(questions[i], i)));
          }
          // Moved only after the loop has posted each question, since the vector is empty or
          // unspecified afterwards.
          questionsByToolID_[id] = std::move(questions);
        }
      }
      post("tool_use", tool, "", input ? *input : Json(), "", sourceKey(s, key, "tool-use:" + id));
    }
  }
  std::string joined = TrimSpace(JoinStrings(texts, "\n\n"));
  if (joined.empty()) return;
  post("text", "", joined, nullptr, "", sourceKey(s, key, "text"));
  // Kept even if no final is posted now, because a later turn_duration line may post it. The final
  // repeats the text under its own key, in addition to the "text" message.
  lastAssistantText_ = joined;
  lastAssistantFinalKey_ = sourceKey(s, key, "final");
  // A text becomes final at once only if user input is awaiting a reply, the model stopped with
  // end_turn and the text is more than a status.
  if (currentTurnReply_ && message && claudeStopReason(*message) == "end_turn" && !isStatusOnly(joined)) {
    postClaudeFinalLocked(lastAssistantText_, lastAssistantFinalKey_);
  }
}

void claudeTranscriptTracker::mapSystemLineLocked(const Json& line) {
  // The second route to a final message: currentTurnReply_ is still set here only if no assistant
  // line has closed the turn already.
  if (firstString(line, {"subtype"}) != "turn_duration" || !currentTurnReply_) return;
  if (truthy(member(line, "isMeta"))) return;
  if (const Json* d = member(line, "durationMs"); d && d->is_number()) {
    double ms = d->get<double>();
    if (ms > 0) totalActiveMs_ = AddHeld(totalActiveMs_, TruncToInt64(ms));
  }
  if (!lastAssistantText_.empty() && !isStatusOnly(lastAssistantText_)) {
    postClaudeFinalLocked(lastAssistantText_, lastAssistantFinalKey_);
  }
}

void claudeTranscriptTracker::mapResultLineLocked(const claudeTrackedSession& s, const Json& line,
                                                  const std::string& key) {
  const Json* flag = member(line, "is_error");
  if (!flag) flag = member(line, "isError");
  // Successful results post nothing, and isError is consulted only when is_error is absent.
  if (!truthy(flag)) return;
  std::string text = firstString(line, {"error", "message", "result"});
  post("error", "", text.empty() ? "claude turn failed" : text, nullptr, "", sourceKey(s, key, "error"));
}

void claudeTranscriptTracker::recordClaudeUsageLocked(const claudeTrackedSession& s, const Json& message,
                                                      const std::string& key) {
  if (!usageReporter_) return;
  const Json* usage = objectMember(message, "usage");
  if (!usage) usage = objectMember(message, "usage_metadata");
  if (!usage) usage = objectMember(message, "usageMetadata");
  if (!usage) return;
  std::string model = firstString(message, {"model", "model_name", "modelName"});
  if (model.empty()) model = firstString(*usage, {"model", "model_name", "modelName"});
  if (model.empty()) model = "unknown";
  auto count = [&](std::initializer_list<std::string_view> keys) -> std::int64_t {
    for (std::string_view k : keys) {
      const Json* v = member(*usage, k);
      // The first key present with a non-null value wins, even at zero: a null input_tokens falls
      // through to inputTokens, but a 0 does not.
      if (v && !v->is_null()) return int64Value(*v);
    }
    return 0;
  };
  std::int64_t in = count({"input_tokens", "inputTokens"});
  std::int64_t out = count({"output_tokens", "outputTokens"});
  std::int64_t cacheRead =
      count({"cache_read_input_tokens", "cacheReadInputTokens", "cache_read_tokens", "cacheReadTokens"});
  std::int64_t cacheWrite = count(
      {"cache_creation_input_tokens", "cacheCreationInputTokens", "cache_write_tokens", "cacheWriteTokens"});
  // Lines with no tokens leave before a key or a total is created for them.
  if (in == 0 && out == 0 && cacheRead == 0 && cacheWrite == 0) return;
  if (!usageSeen_.insert(sourceKey(s, key, "usage:" + model)).second) return;
  // The NUL character separates provider and model in the key.
  std::string totalsKey = std::string("claude") + '\0' + model;
  auto [it, fresh] = usageTotals_.try_emplace(totalsKey);
  localCLIUsage& total = it->second;
  if (fresh) {
    total.Provider = "claude";
    total.Model = model;
  }
  total.Tokens.Add(TokenUsage{in, out, cacheRead, cacheWrite});
  // Reports the running total for the model, not the increment: lines with 100 and then 50 input
  // tokens report 100 and then 150.
  usageReporter_.Report(total);
}

void claudeTranscriptTracker::postClaudeFinalLocked(const std::string& content, const std::string& key) {
  // The arguments are references to the very members cleared below, so both must be copied first.
  std::string text = content;
  std::string k = key;
  // Cleared so that a turn gets one final message. The next prompt or answer sets it again.
  currentTurnReply_ = false;
  lastAssistantText_.clear();
  lastAssistantFinalKey_.clear();
  post("final", "", text, nullptr, "", k);
}

void claudeTranscriptTracker::post(std::string type, std::string tool, std::string content, Json input,
                                   std::string output, std::string key) {
  postTranscriptMessage(reporter_, {std::move(type), std::move(tool), std::move(content), std::move(input),
                                    std::move(output), "claude-jsonl", std::move(key)});
}

std::string claudeTranscriptTracker::sourceKey(const claudeTrackedSession& s, const std::string& lineKey,
                                               const std::string& suffix) const {
  // The file name replaces a missing session ID. Session S1, line u7 and suffix "text" give
  // "claude:session:S1:line:u7:text", the same on each reading of the line.
  std::string session = s.sessionID.empty() ? PathBase(s.path) : s.sessionID;
  return "claude:session:" + session + ":line:" + lineKey + ":" + suffix;
}

}  // namespace tavix::localrun
