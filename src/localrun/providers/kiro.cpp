/*
 * Runs a Kiro chat and follows the session files it keeps: a metadata file "<id>.json" and, beside
 * it, the conversation "<id>.jsonl". The tracker first records how long the existing conversations
 * of this directory are; discoverLocked then takes the most recently updated session, and
 * handleLineLocked passes lines beyond the recorded length to mapEntry, which posts prompts,
 * replies, tool calls and results. Usage has two sources that meet in reportModelLocked: token
 * counts in the conversation, and an estimate from metered credits in the metadata, read until
 * token counts appear. hasUserInput_ decides whether a held reply may be posted as a final
 * message.
 */
#include "localrun/providers/kiro.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "base/env.h"
#include "base/fs.h"
#include "base/fs_read.h"
#include "base/int_bounds.h"
#include "base/strings.h"
#include "localrun/filters.h"
#include "localrun/questions.h"

namespace tavix::localrun {
namespace {

constexpr const char* kChatHint = "tavix run supports Kiro through `kiro-cli chat`; pass `kiro-cli chat` after --";

// The non-directory "*.json" entries of the sessions directory in name order.
std::vector<std::string> metadataFiles(const std::string& dir) {
  std::vector<std::string> out;
  if (dir.empty()) return out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // A directory that is missing or unreadable gives an empty list, so a first run without any
  // sessions is no error.
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code dec;
    std::string name = it->path().filename().string();
    // The suffix test leaves out the "*.jsonl" conversations, which lie in the same directory.
    if (!it->is_directory(dec) && HasSuffix(name, ".json")) out.push_back(JoinPath(dir, name));
  }
  // Directory order is unspecified; with sorted names, discoverLocked settles a tie between equal
  // update times the same way on each pass.
  std::sort(out.begin(), out.end());
  return out;
}

std::string conversationPath(const std::string& metaPath) {
  // The path must end in ".json", as those from metadataFiles do; a shorter one would make the
  // length wrap around. "/s/abc.json" becomes "/s/abc.jsonl".
  return metaPath.substr(0, metaPath.size() - std::string_view(".json").size()) + ".jsonl";
}

// Whether the session belongs to another working directory than `canonicalCwd`.
bool otherDirectory(const kiroSessionMeta& meta, const std::string& canonicalCwd) {
  // A session that names no directory is not ruled out; only a known, different one is.
  if (meta.cwd.empty()) return false;
  std::string c = canonicalKiroRunPath(meta.cwd);
  return !c.empty() && c != canonicalCwd;
}

// The member as a signed count when it is absent, null or a whole number; false when it
// is of another kind (the part then does not parse).
bool countMember(const Json& object, std::string_view key, std::int64_t& out) {
  // Cleared first, so an absent or null member reads as 0 and the caller can treat it as not
  // given.
  out = 0;
  const Json* v = member(object, key);
  if (!v || v->is_null()) return true;
  const std::optional<std::int64_t> n = HeldInteger(*v);
  if (!n) return false;
  out = *n;
  return true;
}

bool stringMembers(const Json& object, std::initializer_list<std::string_view> keys) {
  // Absent and null members pass; one of another kind, such as a number for "name", makes the
  // caller reject the whole object.
  for (std::string_view k : keys) {
    const Json* v = member(object, k);
    if (v && !v->is_null() && !v->is_string()) return false;
  }
  return true;
}

std::string stringOf(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

const Json* partsOf(const Json& entry) {
  const Json* data = objectMember(entry, "data");
  const Json* parts = data ? member(*data, "content") : nullptr;
  // The result points into the entry and lives only as long as it does; null stands for a missing
  // or malformed list.
  return parts && parts->is_array() ? parts : nullptr;
}

// A part's kind and data; false for an element that is no part.
bool partOf(const Json& part, std::string& kind, const Json*& data) {
  if (!part.is_object()) return false;
  kind = stringOf(part, "kind");
  // May be null even when the part is accepted, so callers check it before use.
  data = member(part, "data");
  return true;
}

// The data of a "toolUse" or "toolResult" part when it parses.
const Json* toolData(const Json* data) {
  if (!data || !data->is_object() || !stringMembers(*data, {"toolUseId", "name", "status"})) return nullptr;
  return data;
}

}  // namespace

Error validateKiroLocalRunArgs(const std::vector<std::string>& args) {
  // The arguments come without the program name, and "chat" must be the first of them: {"chat",
  // "fix"} passes, while {"--verbose", "chat"} is refused with the hint.
  if (args.empty() || args[0] != "chat") return NewError(kChatHint);
  return {};
}

// The carriage return is what the Enter key sends in a terminal, so the command is submitted and
// not just typed.
std::string kiroLocalRunInitialStdin(bool discussion) { return discussion ? "/plan\r" : ""; }

std::string canonicalKiroRunPath(const std::string& raw) {
  std::string path = TrimSpace(raw);
  if (path.empty()) return path;
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  std::string a = ec ? CleanPath(path) : CleanPath(abs.string());
  // Resolving symbolic links lets a linked directory and its target compare equal. This fails for
  // a path that does not exist, and then the cleaned absolute path is used.
  auto resolved = std::filesystem::canonical(a, ec);
  return ec ? a : resolved.string();
}

std::optional<kiroSessionMeta> readKiroSessionMeta(const std::string& path) {
  auto data = ReadRegularFile(path);
  if (!data) return std::nullopt;
  Json j = Json::parse(*data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto updated = ParseRFC3339(stringOf(j, "updated_at"));
  // The update time is required because discovery ranks sessions by it. A file caught half-written
  // fails to parse and is left out of this pass, and a later pass reads it again.
  if (!updated) return std::nullopt;
  return kiroSessionMeta{path, stringOf(j, "cwd"), *updated};
}

std::map<std::string, std::int64_t> snapshotKiroSessionLines(const std::string& sessionsDir, const std::string& cwd) {
  std::map<std::string, std::int64_t> out;
  std::string canonical = canonicalKiroRunPath(cwd);
  for (const std::string& metaPath : metadataFiles(sessionsDir)) {
    auto meta = readKiroSessionMeta(metaPath);
    if (!meta || otherDirectory(*meta, canonical)) continue;
    std::string conv = conversationPath(metaPath);
    if (!PathExists(conv)) continue;
    out[conv] = countJSONLLines(conv, kKiroTranscriptMaxLine);
  }
  return out;
}

std::optional<kiroMeteringUsage> readKiroMeteringUsage(const std::string& path) {
  auto data = ReadRegularFile(path);
  if (!data) return std::nullopt;
  Json j = Json::parse(*data, nullptr, false);
  const Json* state = j.is_discarded() ? nullptr : objectMember(j, "session_state");
  if (!state) return std::nullopt;
  double credits = 0;
  const Json* conv = objectMember(*state, "conversation_metadata");
  const Json* turns = conv ? member(*conv, "user_turn_metadatas") : nullptr;
  if (turns && turns->is_array()) {
    for (const Json& turn : *turns) {
      const Json* metering = turn.is_object() ? member(turn, "metering_usage") : nullptr;
      // Malformed turns and entries are passed over one by one, so the rest of the list still
      // counts.
      if (!metering || !metering->is_array()) continue;
      for (const Json& m : *metering) {
        const Json* value = m.is_object() ? member(m, "value") : nullptr;
        if (!value || !value->is_number()) continue;
        double v = value->get<double>();
        // Only positive amounts in credits are summed; the unit is compared without regard to case
        // or surrounding blanks, so " Credit " matches.
        if (ToLower(TrimSpace(stringOf(m, "unit"))) == "credit" && v > 0) credits += v;
      }
    }
  }
  // Credits of 0.02 and 0.03 add up to 0.05 and give 1500 tokens. A sum so small that it rounds to
  // 0, or no metering at all, yields no estimate.
  const std::int64_t tokens = TruncToInt64(std::round(credits * 30000));
  if (tokens <= 0) return std::nullopt;
  std::string model;
  const Json* rts = objectMember(*state, "rts_model_state");
  const Json* info = rts ? objectMember(*rts, "model_info") : nullptr;
  if (info) {
    model = TrimSpace(stringOf(*info, "model_id"));
    if (model.empty()) model = TrimSpace(stringOf(*info, "model_name"));
  }
  if (model.empty()) model = "unknown";
  return kiroMeteringUsage{model, tokens};
}

bool isKiroBootstrapPrompt(const std::string& raw) {
  std::string text = TrimSpace(raw);
  if (HasPrefix(text, "# Tavix Agent Runtime") || HasPrefix(text, "Tavix local run context:")) return true;
  auto has = [&](std::string_view s) { return text.find(s) != std::string::npos; };
  // The heading alone is not enough: one of the three further markers must be there too, so a
  // user's message that merely quotes the heading is still posted.
  return has("Fetched issue context:") &&
         (has("Issue details JSON:") || has("Issue comments JSON:") ||
          has("Read-only refresh commands if the user asks for fresher or deeper issue context:"));
}

bool kiroHasToolUse(const Json& parts) {
  if (!parts.is_array()) return false;
  for (const Json& p : parts) {
    // mapEntry asks this to tell an interim message, followed by more work, from the reply that
    // ends a turn.
    if (p.is_object() && stringOf(p, "kind") == "toolUse") return true;
  }
  return false;
}

std::string kiroTextContent(const Json& parts) {
  std::string out;
  if (!parts.is_array()) return out;
  for (const Json& p : parts) {
    std::string kind;
    const Json* data = nullptr;
    if (!partOf(p, kind, data) || kind != "text" || !data || !data->is_string()) continue;
    const std::string& text = data->get_ref<const std::string&>();
    if (text.empty()) continue;
    // The separator goes in only between non-empty parts: "a", "" and "b" give "a", a blank line
    // and "b".
    if (!out.empty()) out += "\n\n";
    out += text;
  }
  return out;
}

std::string kiroToolResultOutput(const Json& parts) {
  std::string text = TrimSpace(kiroTextContent(parts));
  // Text wins: JSON parts are used only when there is no text at all, one compact document per
  // line.
  if (!text.empty() || !parts.is_array()) return text;
  std::vector<std::string> out;
  for (const Json& p : parts) {
    std::string kind;
    const Json* data = nullptr;
    // The replace handler matters because dump throws on invalid UTF-8 by default, and tool output
    // may hold such bytes.
    if (partOf(p, kind, data) && kind == "json" && data) out.push_back(data->dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  return JoinStrings(out, "\n");
}

// initialLines_ is computed from sessionsDir_, so that member has to be declared before it. Build
// the tracker before the child starts, or the child's first lines would be counted as old ones.
kiroTranscriptTracker::kiroTranscriptTracker(
    localRunReporter reporter, localRunUsageReporter usage, std::string cwd, std::string home,
    SysTime startedAt, std::shared_ptr<Clock> clock,
    std::function<void(const std::string&)> observeSession,
    std::function<bool(const std::string&)> nativePlanAction)
    : transcriptTracker(Options{.reporter = std::move(reporter),
                                .source = "kiro-jsonl",
                                .startedAt = startedAt,
                                .clock = std::move(clock),
                                .observeSession = std::move(observeSession),
                                .nativePlanAction = std::move(nativePlanAction),
                                .maxLine = kKiroTranscriptMaxLine,
                                .firstPassInCaller = false,
                                .idleFlush = Duration::zero()}),
      usageReporter_(std::move(usage)),
      sessionsDir_(home.empty() ? std::string() : JoinPath(home, ".kiro", "sessions", "cli")),
      canonicalCwd_(canonicalKiroRunPath(cwd)),
      initialLines_(snapshotKiroSessionLines(sessionsDir_, cwd)) {}

void kiroTranscriptTracker::discoverLocked() {
  std::optional<kiroSessionMeta> best;
  for (const std::string& metaPath : metadataFiles(sessionsDir_)) {
    auto meta = readKiroSessionMeta(metaPath);
    if (!meta || otherDirectory(*meta, canonicalCwd_)) continue;
    // Two seconds of slack: for a start at 10:00:05, a session updated at 10:00:03 still qualifies
    // and one updated at 10:00:02 does not. This keeps idle older sessions of the same directory
    // out.
    if (meta->updatedAt < startedAt_ - std::chrono::seconds(2)) continue;
    if (!PathExists(conversationPath(metaPath))) continue;
    // The strict comparison keeps the first in name order when two update times are equal.
    if (!best || meta->updatedAt > best->updatedAt) best = std::move(meta);
  }
  if (!best) return;
  std::string conv = conversationPath(best->path);
  if (conv == transcript_) return;
  transcript_ = conv;
  // Forgetting the time makes beforeReadLocked read the new session's metadata even when that file
  // is older than the previous session's.
  lastUsageTime_ = {};
  auto initial = initialLines_.find(conv);
  baselineLines_ = initial == initialLines_.end() ? 0 : initial->second;
  if (observeSession_) {
    std::string name = PathBase(best->path);
    observeSession_(name.substr(0, name.size() - std::string_view(".json").size()));
  }
}

void kiroTranscriptTracker::onSwitchLocked() {
  // Line numbers start over in another file, so old entries would hide its lines. tokenTotals_ and
  // estimates_ are kept, because usage is added up over the whole run.
  seen_.clear();
  lastUsageTime_ = {};
  hasUserInput_ = false;
  hasTokenUsage_ = false;
}

void kiroTranscriptTracker::beforeReadLocked() {
  // Once the conversation has given real token counts, the credit estimate is no longer refreshed
  // for this transcript.
  if (!usageReporter_ || hasTokenUsage_ || transcript_.empty()) return;
  std::string metaPath = transcript_.substr(0, transcript_.size() - std::string_view(".jsonl").size()) + ".json";
  struct stat st {};
  if (::stat(metaPath.c_str(), &st) != 0) return;
  SysTime mod = transcriptModTime(st);
  // Metadata that has not changed since the last look is not parsed again.
  if (mod <= lastUsageTime_) return;
  lastUsageTime_ = mod;
  auto estimate = readKiroMeteringUsage(metaPath);
  if (!estimate) return;
  // Replaces the transcript's earlier estimate instead of adding to it, since the figure is summed
  // anew from the full list of turns each time.
  estimates_[transcript_] = *estimate;
  reportModelLocked(estimate->model);
}

bool kiroTranscriptTracker::handleLineLocked(std::string_view raw, std::int64_t number) {
  if (number <= baselineLines_ || seen_.count(number)) return false;
  std::string trimmed = TrimSpace(raw);
  if (trimmed.empty()) return false;
  Json entry = Json::parse(trimmed, nullptr, false);
  // Returning before the line is marked as seen leaves an incomplete or misshapen one open for
  // another try.
  if (entry.is_discarded() || !entry.is_object() || !stringMembers(entry, {"version", "kind"})) return false;
  const Json* data = member(entry, "data");
  if (data && !data->is_null() && !data->is_object()) return false;
  seen_.insert(number);
  mapEntry(entry, number);
  return true;
}

void kiroTranscriptTracker::mapEntry(const Json& entry, std::int64_t number) {
  const Json* data = objectMember(entry, "data");
  const Json* meta = data ? objectMember(*data, "meta") : nullptr;
  std::int64_t ts = 0;
  // A stamp that is missing or not a whole number leaves ts at 0, and the entry is then not
  // filtered by time.
  if (meta) (void)countMember(*meta, "timestamp", ts);
  // Compared in whole seconds: a stamp far ahead (the transcript is the agent's file)
  // would not fit the clock's nanoseconds. ts < start - 2s, for a whole ts.
  if (ts > 0 &&
      ts < std::chrono::ceil<std::chrono::seconds>(startedAt_ - std::chrono::seconds(2)).time_since_epoch().count()) {
    // For a start at 100.5 s the limit is 98.5 s, rounded up to 99: a stamp of 98 is dropped and
    // 99 is kept.
    return;
  }

  std::string id = data ? TrimSpace(stringOf(*data, "message_id")) : std::string();
  std::string prefix = !id.empty() ? "kiro-jsonl:" + id : "kiro-jsonl:" + PathBase(transcript_) + ":" + std::to_string(number);
  // Static, so that the reference below stays valid when the entry has no parts.
  static const Json kNoParts = Json::array();
  const Json* partsPtr = partsOf(entry);
  const Json& parts = partsPtr ? *partsPtr : kNoParts;
  std::string kind = stringOf(entry, "kind");

  if (kind == "ToolResults") {
    postKiroToolResults(parts, prefix);
  } else if (kind == "AssistantMessage") {
    std::string text = TrimSpace(kiroTextContent(parts));
    if (!text.empty()) {
      post(message("text", "", text, nullptr, "", prefix + ":text"));
      // A later reply of the same turn overwrites this one, so only the last is posted as final.
      pendingFinal_ = message("final", "", text, nullptr, "", prefix + ":final");
    }
    postKiroToolUses(parts, prefix);
    reportKiroUsage(parts);
    // The turn's last message carries no tool call, so its final goes out here, after the text
    // itself. With a tool call it stays held, and the next prompt posts it if no later reply does.
    if (!text.empty() && !kiroHasToolUse(parts)) flushPendingFinalLocked();
  } else if (kind == "Prompt") {
    // Comes first, while hasUserInput_ still speaks for the previous prompt. It also clears the
    // flag, so if this prompt is skipped below, the replies to it yield no final message.
    flushPendingFinalLocked();
    std::string text = TrimSpace(kiroTextContent(parts));
    if (takenAsPlanActionLocked(text)) return;
    slashInput slash;
    // Commands are left out with or without arguments, as are the context prompts recognised by
    // isKiroBootstrapPrompt.
    if (text.empty() || parseSlashInput(text, slash) || isKiroBootstrapPrompt(text)) return;
    if (!reporter_) return;
    post(message("user_input", "", normalizeCapturedUserText(text), nullptr, "", prefix + ":prompt"));
    hasUserInput_ = true;
  }
}

void kiroTranscriptTracker::postKiroToolUses(const Json& parts, const std::string& prefix) {
  if (!reporter_) return;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string kind;
    const Json* data = nullptr;
    // toolData replaces data within the condition, so past this line it is a non-null object whose
    // id, name and status have usable types.
    if (!partOf(parts[i], kind, data) || kind != "toolUse" || !(data = toolData(data))) continue;
    const Json* input = member(*data, "input");
    if (input && !input->is_null() && !input->is_object()) continue;
    std::string id = stringOf(*data, "toolUseId");
    // A call t1 has the key "kiro-jsonl:t1:tool_use" and its result "kiro-jsonl:t1:tool_result";
    // without an id, the part's index keeps several calls of one message apart.
    post(message("tool_use", stringOf(*data, "name"), "", input ? *input : Json(), "",
                 !id.empty() ? "kiro-jsonl:" + id + ":tool_use" : prefix + ":tool_use:" + std::to_string(i)));
  }
}

void kiroTranscriptTracker::postKiroToolResults(const Json& parts, const std::string& prefix) {
  if (!reporter_) return;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string kind;
    const Json* data = nullptr;
    if (!partOf(parts[i], kind, data) || kind != "toolResult" || !(data = toolData(data))) continue;
    const Json* content = member(*data, "content");
    if (content && !content->is_null() && !content->is_array()) continue;
    std::string id = stringOf(*data, "toolUseId");
    // The tool name is left empty, and a result without content is still posted, with empty
    // output.
    post(message("tool_result", "", "", nullptr, content ? kiroToolResultOutput(*content) : std::string(),
                 !id.empty() ? "kiro-jsonl:" + id + ":tool_result" : prefix + ":tool_result:" + std::to_string(i)));
  }
}

void kiroTranscriptTracker::reportKiroUsage(const Json& parts) {
  if (!usageReporter_) return;
  for (const Json& p : parts) {
    std::string kind;
    const Json* data = nullptr;
    if (!partOf(p, kind, data) || kind != "usage" || !data || !data->is_object()) continue;
    if (!stringMembers(*data, {"model", "modelId"})) continue;
    std::int64_t in, out, cacheRead, cacheWrite, prompt, completion, cacheReadAlt, cacheWriteAlt;
    // The chain stops at the first malformed count and leaves the later variables unset, so none
    // of them may be read until ok has been checked.
    bool ok = countMember(*data, "inputTokens", in) && countMember(*data, "outputTokens", out) &&
              countMember(*data, "cachedReadTokens", cacheRead) &&
              countMember(*data, "cacheCreationInputTokens", cacheWrite) &&
              countMember(*data, "prompt_tokens", prompt) && countMember(*data, "completion_tokens", completion) &&
              countMember(*data, "cache_read_input_tokens", cacheReadAlt) &&
              countMember(*data, "cache_creation_input_tokens", cacheWriteAlt);
    if (!ok) continue;
    // Each count can come under either of two names, and the second is used when the first is
    // absent or 0: prompt_tokens 120 and completion_tokens 30 alone give 120 in and 30 out.
    if (in == 0) in = prompt;
    if (out == 0) out = completion;
    if (cacheRead == 0) cacheRead = cacheReadAlt;
    if (cacheWrite == 0) cacheWrite = cacheWriteAlt;
    // A part whose counts add up to nothing is skipped before hasTokenUsage_ is set, so it does
    // not end the credit estimates.
    if (AddHeld(AddHeld(in, out), AddHeld(cacheRead, cacheWrite)) <= 0) continue;
    std::string model = stringOf(*data, "model");
    if (model.empty()) model = stringOf(*data, "modelId");
    model = TrimSpace(model);
    if (model.empty()) model = "unknown";
    hasTokenUsage_ = true;
    // Each part is one exchange's usage: the run's total for the model grows by it.
    localCLIUsage& total = tokenTotals_[model];
    total.Tokens.Add(TokenUsage{in, out, cacheRead, cacheWrite});
    reportModelLocked(model);
  }
}

void kiroTranscriptTracker::reportModelLocked(const std::string& model) {
  localCLIUsage snapshot;
  // Works on a copy, so the estimates added below do not get into tokenTotals_ and are not counted
  // again in the next report.
  if (auto it = tokenTotals_.find(model); it != tokenTotals_.end()) snapshot = it->second;
  for (const auto& [path, estimate] : estimates_) {
    // Estimates count as input tokens, summed over the transcripts with this model: 1500 and 600
    // add 2100. The report carries the run's total so far, not the increase.
    if (estimate.model == model) snapshot.Tokens.InputTokens = AddHeld(snapshot.Tokens.InputTokens, estimate.tokens);
  }
  snapshot.Provider = "kiro";
  snapshot.Model = model;
  usageReporter_.Report(snapshot);
}

void kiroTranscriptTracker::flushPendingFinalLocked() {
  // A reply without a posted prompt before it is dropped, not kept. Clearing the flag as well
  // limits each prompt to one final message.
  if (pendingFinal_ && reporter_ && hasUserInput_) post(std::move(*pendingFinal_));
  pendingFinal_.reset();
  hasUserInput_ = false;
}

ProviderResult kiroLocalRunProvider::Run(const std::vector<std::string>& args, const std::string& cwd,
                                         const localCLIEnv& env, const localRunReporter& reporter,
                                         const localRunUsageReporter& usage) {
  if (args.empty()) return {1, NewError("missing kiro-cli command")};
  // The program name is taken off first, as the check expects "chat" in front; a refused command
  // line ends with exit code 1 before any session file is read.
  if (Error err = validateKiroLocalRunArgs(std::vector<std::string>(args.begin() + 1, args.end()))) return {1, err};
  localDiscussionController* controller = env.DiscussionController;
  kiroTranscriptTracker tracker(reporter, usage, cwd, Env::FromList(env.BaseEnv).Get("HOME"),
                                std::chrono::system_clock::now(), nullptr,
                                discussionSessionObserver(controller),
                                discussionPlanActionObserver(controller));
  // A controller marks a discussion, and only then is the plan command sent as the first input.
  return runFollowingTranscript(tracker, args, cwd, kiroLocalRunInitialStdin(controller != nullptr), env);
}

}  // namespace tavix::localrun
